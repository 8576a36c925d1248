// skiff.library as the loader finds it in the build tree: the resident tag, the tables and
// the version texts it carries, the base built from them, and its lifecycle through
// OpenLibrary, CloseLibrary and RemLibrary.
#include <dlfcn.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "skiff/calls.h"
#include "skiff/host/testing.h"
#include "tests/frame/helpers.h"

namespace {

using frametest::DebugCapture;

constexpr const char *idStart = "skiff.library 52.0 (02.01.27) ";
constexpr const char *versionStart = "$VER: skiff.library 52.0 (02.01.27)";
constexpr uint32_t vectorCount = 51;

// The file's handle while the dynamic loader holds it (the caller closes it), else null.
void *heldFile() {
    // RTLD_NOLOAD finds the file only if it is loaded already, but a hit still adds a reference.
    // Without the caller's dlclose the file would stay in memory after RemLibrary.
    return dlopen(SKIFF_LIBRARY_FILE, RTLD_NOW | RTLD_NOLOAD);
}

bool fileLoaded() {
    return frametest::fileLoaded(SKIFF_LIBRARY_FILE);
}

// Every test has to close what it opened and have the library removed by its end, since TearDown
// expects the file unloaded and the number of live bases back at the value SetUp noted.
class SkiffLibrary : public ::testing::Test {
  protected:
    void SetUp() override { bases = HostLiveLibraryBases(); }
    void TearDown() override {
        EXPECT_FALSE(fileLoaded()) << "left loaded";
        EXPECT_EQ(HostLiveLibraryBases(), bases);
    }
    size_t bases = 0;
};

TEST_F(SkiffLibrary, TagTablesAndBaseAgree) {
    Library *base = OpenLibrary(SKIFF_NAME, SKIFF_VERSION);
    ASSERT_NE(base, nullptr);
    void *file = heldFile();
    ASSERT_NE(file, nullptr);
    const auto *tag = static_cast<const Resident *>(dlsym(file, "LibResident"));
    ASSERT_NE(tag, nullptr);
    EXPECT_EQ(tag->matchWord, 0x4AFC);
    EXPECT_EQ(tag->matchTag, tag);
    EXPECT_EQ(tag->endSkip, tag + 1);
    EXPECT_EQ(tag->flags, 0xC8);
    EXPECT_EQ(tag->version, 52);
    EXPECT_EQ(tag->type, 9);
    EXPECT_EQ(tag->priority, 0);
    EXPECT_STREQ(tag->name, "skiff.library");
    EXPECT_EQ(tag->revision, 0);
    EXPECT_EQ(tag->tagList, nullptr);

    // The ID string: the fixed start, a notice of the maker's, CR LF.
    std::string id = tag->idString;
    EXPECT_EQ(id.rfind(idStart, 0), 0u) << id;
    ASSERT_GT(id.size(), strlen(idStart) + 2);
    EXPECT_EQ(id.substr(id.size() - 2), "\r\n");

    // The version marker: a zero byte, the text, the notice right behind it.
    const char *marker = static_cast<const char *>(dlsym(file, "version"));
    ASSERT_NE(marker, nullptr);
    EXPECT_EQ(marker[0], '\0');
    EXPECT_EQ(std::strncmp(marker + 1, versionStart, strlen(versionStart)), 0) << marker + 1;
    std::string notice = marker + 1 + strlen(versionStart);
    EXPECT_FALSE(notice.empty());
    EXPECT_NE(notice[0], ' ') << "no blank before the notice";
    EXPECT_EQ(id, idStart + notice + "\r\n") << "the same notice in both texts";

    const auto *init = static_cast<const ResidentInit *>(tag->init);
    ASSERT_NE(init, nullptr);
    EXPECT_EQ(init->baseSize, sizeof(LibBase));
    EXPECT_EQ(init->dataTable, nullptr);
    const uintptr_t *table = init->functionTable;
    EXPECT_EQ(table[0], 0xFFFDFFFDu);
    EXPECT_EQ(table[1], 0xFFFEFFFEu);
    EXPECT_EQ(table[6], static_cast<uintptr_t>(-1));
    EXPECT_EQ(table[7], 0xFFF4FFF4u);
    EXPECT_EQ(table[4 + vectorCount], static_cast<uintptr_t>(-1));
    EXPECT_EQ(table[5 + vectorCount], 0xFFFCFFFCu);

    // The base: the node from the tag, vector n in slot -n, in the table's order.
    EXPECT_STREQ(base->lib_Node.ln_Name, "skiff.library");
    EXPECT_EQ(base->lib_Node.ln_Type, NT_LIBRARY);
    EXPECT_EQ(base->version, 52);
    EXPECT_EQ(base->revision, 0);
    EXPECT_EQ(base->idString, tag->idString);
    EXPECT_EQ(base->negSize, vectorCount * sizeof(SkiffVector));
    EXPECT_EQ(base->posSize, sizeof(LibBase));
    EXPECT_EQ(base->openCount, 1);
    const auto *slots = reinterpret_cast<const SkiffVector *>(base);
    for (uint32_t n = 1; n <= vectorCount; n++) {
        uintptr_t word = n <= 4 ? table[1 + n] : table[3 + n];
        EXPECT_EQ(reinterpret_cast<uintptr_t>(slots[-static_cast<int>(n)]), word) << n;
    }
    auto *lib = reinterpret_cast<LibBase *>(base);
    EXPECT_NE(lib->UtilityBase, nullptr);
    EXPECT_NE(lib->DOSBase, nullptr);
    EXPECT_EQ(reinterpret_cast<void *>(lib->SegList), file) << "the file is the segment list";

    dlclose(file);
    CloseLibrary(base);
    RemLibrary(base);
}

TEST_F(SkiffLibrary, ExpungeWaitsForTheLastClientThenUnloads) {
    Library *first = OpenLibrary(SKIFF_NAME, SKIFF_VERSION);
    Library *second = OpenLibrary(SKIFF_NAME, SKIFF_VERSION);
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(second, first);
    auto *lib = reinterpret_cast<LibBase *>(first);
    // Copied now because the last close frees the base; afterwards lib serves only as an address
    // to print.
    intptr_t segList = lib->SegList;
    // Begun after both opens, so the line of the initialisation is not in the text.
    DebugCapture capture;
    RemLibrary(first);
    EXPECT_TRUE(first->flags & LIBF_DELEXP);
    CloseLibrary(second);
    EXPECT_TRUE(fileLoaded());
    CloseLibrary(first);
    EXPECT_FALSE(fileLoaded());

    // The first expunge meets two openers and only sets the flag. Two closes write a single
    // "done", and the expunge that follows it finds the count at 0 and removes the library.
    EXPECT_EQ(capture.text(), "LIB_Expunge:\n" + frametest::expungeLine(lib, 2) +
                                  "LIB_Expunge: set LIBF_DELEXP\n"
                                  "LIB_Close: done\n"
                                  "LIB_Close: LIBF_DELEXP set\n" +
                                  frametest::expungeLine(lib, 0) +
                                  frametest::removalLines(segList));
}

TEST_F(SkiffLibrary, AClientOf50IsServedAndAVersionAbove52Refused) {
    Library *base = OpenLibrary(SKIFF_NAME, 50);
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(base->version, 52);
    CloseLibrary(base);
    RemLibrary(base);
    EXPECT_EQ(OpenLibrary(SKIFF_NAME, 53), nullptr);
    EXPECT_FALSE(fileLoaded());
}

} // namespace
