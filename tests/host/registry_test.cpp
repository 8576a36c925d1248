/*
 * Checks how OpenLibrary finds a base by name and how CloseLibrary gives it back. The system
 * libraries share one base with an open count, while the socket service makes a new instance per
 * open. Openers registered by a test come before the built-in names, and a name can also be hidden
 * so that opening it fails. Registrations outlive the call that made them, so tests take theirs
 * back before the record they point to goes away.
 */
#include <gtest/gtest.h>

#include "skiff/host/exec.h"
#include "skiff/host/socket.h"
#include "skiff/host/testing.h"

namespace {

// A library of the test's own: one base, counting opens and closes.
struct TestLibrary {
    Library base{};
    int opens = 0;
    int closes = 0;
    // Makes the opener return null, as a library that cannot be opened would.
    bool refuse = false;
};

// The context is the pointer given to HostRegisterLibrary. The requested version is ignored here,
// which leaves the version check to OpenLibrary.
Library *openTestLibrary(void *context, uint32_t) {
    auto *library = static_cast<TestLibrary *>(context);
    if (library->refuse) {
        return nullptr;
    }
    library->opens++;
    library->base.openCount++;
    return &library->base;
}

// Must undo exactly what the opener did, so that openCount returns to 0 once opens and closes
// match.
void closeTestLibrary(void *context, Library *base) {
    auto *library = static_cast<TestLibrary *>(context);
    EXPECT_EQ(base, &library->base);
    library->closes++;
    library->base.openCount--;
}

} // namespace

TEST(Registry, SystemLibrariesAreSharedBasesWithAnOpenCount) {
    for (const char *name : {"dos.library", "utility.library"}) {
        SCOPED_TRACE(name);
        Library *first = OpenLibrary(name, 0);
        ASSERT_NE(first, nullptr);
        EXPECT_STREQ(first->lib_Node.ln_Name, name);
        EXPECT_EQ(first->lib_Node.ln_Type, NT_LIBRARY);
        // Compared relative to this value, since the shared base may already be open elsewhere in
        // the process.
        uint16_t count = first->openCount;
        Library *second = OpenLibrary(name, first->version);
        EXPECT_EQ(second, first);
        EXPECT_EQ(first->openCount, count + 1);
        // One more than the version the base reports; the refused open must not leave the count
        // raised.
        EXPECT_EQ(OpenLibrary(name, first->version + 1u), nullptr) << "too old";
        EXPECT_EQ(first->openCount, count + 1);
        CloseLibrary(second);
        CloseLibrary(first);
        EXPECT_EQ(first->openCount, count - 1);
    }
    CloseLibrary(nullptr);
}

TEST(Registry, EachSocketServiceOpenIsANewInstance) {
    int32_t before = HostOpenSocketInstances();
    auto *first = reinterpret_cast<SocketBase *>(OpenLibrary("bsdsocket.library", 0));
    auto *second = reinterpret_cast<SocketBase *>(OpenLibrary("bsdsocket.library", 0));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    // Separate state keeps the sockets of one instance apart from those of the other.
    EXPECT_NE(first->state, second->state);
    EXPECT_STREQ(first->lib.lib_Node.ln_Name, "bsdsocket.library");
    EXPECT_EQ(HostOpenSocketInstances(), before + 2);
    CloseLibrary(&first->lib);
    EXPECT_EQ(HostOpenSocketInstances(), before + 1);
    CloseLibrary(&second->lib);
    EXPECT_EQ(HostOpenSocketInstances(), before);
}

TEST(Registry, UnknownNamesAreMissing) {
    EXPECT_EQ(OpenLibrary("nonexistent.library", 0), nullptr);
    EXPECT_EQ(OpenLibrary(nullptr, 0), nullptr);
}

TEST(Registry, RegisteredOpenerTakesPrecedenceUntilUnregistered) {
    TestLibrary own;
    own.base.version = 7;
    ASSERT_EQ(HostRegisterLibrary("dos.library", openTestLibrary, closeTestLibrary, &own), 1);
    Library *opened = OpenLibrary("dos.library", 7);
    EXPECT_EQ(opened, &own.base);
    // The opener runs before the version is compared, so this failed call still counts as an open,
    // and OpenLibrary has to close the base again: two opens, one close.
    EXPECT_EQ(OpenLibrary("dos.library", 8), nullptr);
    EXPECT_EQ(own.opens, 2);
    EXPECT_EQ(own.closes, 1) << "an open that is too old is closed again";

    HostUnregisterLibrary("dos.library");
    Library *system = OpenLibrary("dos.library", 0);
    ASSERT_NE(system, nullptr);
    EXPECT_NE(system, &own.base);
    // A base opened before the name was unregistered still goes back to its opener.
    CloseLibrary(opened);
    // The second close matches the second open, which brings the count back to 0.
    EXPECT_EQ(own.closes, 2);
    EXPECT_EQ(own.base.openCount, 0);
    CloseLibrary(system);

    // A name and an opener are both required; without either nothing is registered and the result
    // is 0.
    EXPECT_EQ(HostRegisterLibrary(nullptr, openTestLibrary, closeTestLibrary, &own), 0);
    EXPECT_EQ(HostRegisterLibrary("x.library", nullptr, closeTestLibrary, &own), 0);
}

TEST(Registry, NewNamesAndRefusingOpeners) {
    TestLibrary own;
    ASSERT_EQ(HostRegisterLibrary("test.library", openTestLibrary, closeTestLibrary, &own), 1);
    Library *opened = OpenLibrary("test.library", 0);
    EXPECT_EQ(opened, &own.base);
    own.refuse = true;
    // A refused open gives no base, so there is nothing to close: closes stays at 1 below.
    EXPECT_EQ(OpenLibrary("test.library", 0), nullptr);
    CloseLibrary(opened);
    EXPECT_EQ(own.closes, 1);
    HostUnregisterLibrary("test.library");
    own.refuse = false;
    EXPECT_EQ(OpenLibrary("test.library", 0), nullptr);
    // Neither the refused open nor the one after unregistering raised the count.
    EXPECT_EQ(own.opens, 1);
}

TEST(Registry, HiddenNamesFailUntilRestored) {
    TestLibrary own;
    ASSERT_EQ(HostRegisterLibrary("test.library", openTestLibrary, closeTestLibrary, &own), 1);
    for (const char *name :
         {"dos.library", "utility.library", "bsdsocket.library", "test.library"}) {
        SCOPED_TRACE(name);
        // Hiding works on built-in and registered names alike.
        HostHideLibrary(name);
        EXPECT_EQ(OpenLibrary(name, 0), nullptr);
        HostRestoreLibrary(name);
        Library *library = OpenLibrary(name, 0);
        EXPECT_NE(library, nullptr);
        CloseLibrary(library);
    }
    HostUnregisterLibrary("test.library");
    // The hidden attempt never reached the opener; the one open came after the restore.
    EXPECT_EQ(own.opens, 1);
}
