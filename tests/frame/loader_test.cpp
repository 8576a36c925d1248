// The disk loader with library files of the test's own (FIXTURE_LIBRARY_DIR): the path, the
// tag checks, the base it builds, open counting through OpenLibrary, and unloading the file
// once a library has gone.
#include <string>

#include <gtest/gtest.h>

#include "skiff/host/testing.h"
#include "skiff/skiff.h"
#include "tests/frame/helpers.h"

namespace {

using frametest::DebugCapture;

// Whether the dynamic loader still holds the fixture file of that name.
bool fileLoaded(const char *file) {
    // The slash makes dlopen take the name as a path; a bare file name would be looked up in the
    // dynamic loader's own search folders.
    return frametest::fileLoaded(std::string(FIXTURE_LIBRARY_DIR) + "/" + file);
}

// Points the loader at the fixture folder and keeps utility.library open during each test. Its
// open count then shows whether the library under test gave back what it took, also where opening
// failed halfway.
class Loader : public ::testing::Test {
  protected:
    void SetUp() override {
        HostSetLibraryPath(FIXTURE_LIBRARY_DIR);
        // Noted before utility.library is opened and compared while it is still open, so that open
        // must not change the number of live bases.
        basesBefore = HostLiveLibraryBases();
        utility = OpenLibrary("utility.library", 0);
        ASSERT_NE(utility, nullptr);
        // Includes the fixture's own open, which TearDown gives back only after the comparison.
        utilityOpens = utility->openCount;
    }

    void TearDown() override {
        HostSetLibraryPath(nullptr);
        EXPECT_FALSE(fileLoaded("frametest.library")) << "left loaded";
        EXPECT_EQ(HostLiveLibraryBases(), basesBefore);
        EXPECT_EQ(utility->openCount, utilityOpens);
        // Last, because the check above still reads the base through this pointer.
        CloseLibrary(utility);
    }

    size_t basesBefore = 0;
    Library *utility = nullptr;
    uint16_t utilityOpens = 0;
};

TEST_F(Loader, BuildsTheBaseFromTheTagAndOpensIt) {
    DebugCapture capture;
    Library *base = OpenLibrary("frametest.library", 50);
    ASSERT_NE(base, nullptr);
    EXPECT_TRUE(fileLoaded("frametest.library"));
    EXPECT_STREQ(base->lib_Node.ln_Name, "frametest.library");
    EXPECT_EQ(base->lib_Node.ln_Type, NT_LIBRARY);
    EXPECT_EQ(base->version, 50);
    EXPECT_EQ(base->revision, 7);
    EXPECT_STREQ(base->idString, "frametest.library 50.7 (01.01.26)\r\n");
    // One slot for each vector in front of the base, with pointers of eight bytes 32 bytes in all.
    EXPECT_EQ(base->negSize, 4 * sizeof(void (*)(void))) << "four vectors";
    EXPECT_EQ(base->posSize, sizeof(LibBase));
    EXPECT_EQ(base->openCount, 1);
    EXPECT_EQ(HostLiveLibraryBases(), basesBefore + 1);

    auto *lib = reinterpret_cast<LibBase *>(base);
    ASSERT_NE(lib->SysBase, nullptr);
    EXPECT_STREQ(static_cast<Library *>(lib->SysBase)->lib_Node.ln_Name, "exec.library");
    EXPECT_NE(lib->DOSBase, nullptr);
    EXPECT_EQ(lib->UtilityBase, utility);
    // Built after the open, since the base address and the segment list are known only then.
    std::string line = frametest::initLine(base, lib->SegList, lib->SysBase);
    EXPECT_EQ(capture.text(), line) << "initialised once, opened without a line";

    // The base is found in the list, so the count goes from 1 to 2 and no second initialisation
    // runs.
    Library *again = OpenLibrary("frametest.library", 0);
    EXPECT_EQ(again, base);
    EXPECT_EQ(base->openCount, 2);
    EXPECT_EQ(capture.text(), line) << "a second open only opens";

    CloseLibrary(again);
    CloseLibrary(base);
    // Two closes leave one line.
    EXPECT_EQ(capture.text(), line + "LIB_Close: done\n");
    EXPECT_TRUE(fileLoaded("frametest.library")) << "idle, but no expunge was asked for";
    // An idle library stays in memory until it is asked to go; without this call TearDown would
    // find the file loaded.
    RemLibrary(base);
}

// With two openers the request can only be noted. The close from 2 to 1 keeps the file, the one
// from 1 to 0 unloads it, and from then on first must not be read.
TEST_F(Loader, ExpungeWhileOpenUnloadsAtTheLastClose) {
    Library *first = OpenLibrary("frametest.library", 0);
    Library *second = OpenLibrary("frametest.library", 0);
    ASSERT_NE(first, nullptr);
    RemLibrary(first);
    EXPECT_TRUE(first->flags & LIBF_DELEXP);
    CloseLibrary(second);
    EXPECT_TRUE(fileLoaded("frametest.library"));
    CloseLibrary(first);
    EXPECT_FALSE(fileLoaded("frametest.library"));
}

TEST_F(Loader, OpenAfterAnExpungeRequestKeepsItLoaded) {
    Library *first = OpenLibrary("frametest.library", 0);
    ASSERT_NE(first, nullptr);
    RemLibrary(first);
    Library *second = OpenLibrary("frametest.library", 0);
    EXPECT_EQ(second, first);
    // The new open withdraws the pending request, so the two closes below bring the count to 0
    // without unloading anything.
    EXPECT_FALSE(first->flags & LIBF_DELEXP);
    CloseLibrary(second);
    CloseLibrary(first);
    EXPECT_TRUE(fileLoaded("frametest.library"));
    // Nobody has the library open now, so this request takes effect at once instead of waiting for
    // a close.
    RemLibrary(first);
    EXPECT_FALSE(fileLoaded("frametest.library"));
    // Gone means gone from the list too: the next open loads the file afresh.
    Library *fresh = OpenLibrary("frametest.library", 0);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->openCount, 1);
    CloseLibrary(fresh);
    RemLibrary(fresh);
}

// The refusal is tried twice, with the file not yet loaded and with its base in the list. In the
// second case the failed open must not raise the count, which stays at 1.
TEST_F(Loader, AVersionAboveTheFilesIsRefused) {
    EXPECT_EQ(OpenLibrary("frametest.library", 51), nullptr);
    EXPECT_FALSE(fileLoaded("frametest.library"));

    Library *base = OpenLibrary("frametest.library", 50);
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(OpenLibrary("frametest.library", 51), nullptr) << "loaded already";
    EXPECT_EQ(base->openCount, 1);
    CloseLibrary(base);
    RemLibrary(base);
}

TEST_F(Loader, FilesThatAreNoLibraryAreRefused) {
    const char *files[] = {
        "badmatch.library",  // match word
        "badself.library",   // tag not pointing at itself
        "badtype.library",   // not a library
        "badtable.library",  // function group without its end
        "notag.library",     // no tag exported
        "misnamed.library",  // a tag of another name
        "datatable.library", // a data-initialisation table
        "noinit.library",    // no automatic initialisation
    };
    // Each file gets a capture of its own, so text from one cannot hide in the next, and the trace
    // names the file in a failure message.
    for (const char *file : files) {
        SCOPED_TRACE(file);
        DebugCapture capture;
        EXPECT_EQ(OpenLibrary(file, 0), nullptr);
        EXPECT_EQ(capture.text(), "") << "never initialised";
        // A refused file must not stay mapped, although the loader may have had to load it to look
        // at its tag.
        EXPECT_FALSE(fileLoaded(file));
        EXPECT_EQ(HostLiveLibraryBases(), basesBefore);
    }
}

// The fixture library needs dos.library to initialise, so hiding that one makes the open fail
// after the tag was accepted. TearDown then shows that no base and no open of utility.library is
// left over.
TEST_F(Loader, AFailedInitialisationUnloadsTheFile) {
    HostHideLibrary("dos.library");
    EXPECT_EQ(OpenLibrary("frametest.library", 0), nullptr);
    // Restored before the checks, since the other tests need dos.library to open their fixture.
    HostRestoreLibrary("dos.library");
    EXPECT_FALSE(fileLoaded("frametest.library"));
}

// A name with a folder in it is refused even if its last part is a file on the path. The closing
// checks use the good name and fail for other reasons: first it is hidden, then the path no longer
// leads to the fixture folder.
TEST_F(Loader, NamesAreFileNamesOnThePath) {
    for (const char *name : {"", ".", "..", "libraries/frametest.library",
                             "../libraries/frametest.library", "missing.library"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(OpenLibrary(name, 0), nullptr);
    }
    HostHideLibrary("frametest.library");
    EXPECT_EQ(OpenLibrary("frametest.library", 0), nullptr) << "hidden";
    HostRestoreLibrary("frametest.library");
    HostSetLibraryPath(nullptr);
    EXPECT_EQ(OpenLibrary("frametest.library", 0), nullptr) << "only in the program's folder";
}

} // namespace
