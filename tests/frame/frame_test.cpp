// The frame's routines called directly on a base built the loader's way: open counting,
// delayed expunge, the failures of initialisation, and their debug lines.
#include <string>

#include <gtest/gtest.h>

#include "frame/frame.h"
#include "skiff/host/testing.h"
#include "tests/frame/helpers.h"

namespace {

using frametest::DebugCapture;
using frametest::expungeLine;

// Non-zero on purpose: LIB_Expunge and LIB_Close return 0 while the base stays loaded and this
// value once it is removed, so the tests can tell the two results apart.
constexpr intptr_t segList = 0x5e6;

class Frame : public ::testing::Test {
  protected:
    void SetUp() override {
        utility = OpenLibrary("utility.library", 0);
        dos = OpenLibrary("dos.library", 0);
        ASSERT_NE(utility, nullptr);
        ASSERT_NE(dos, nullptr);
        // The baseline is read after the fixture's own opens, so it already includes them. A test
        // base that is initialised adds exactly one to each count, and its removal must take that
        // one off again.
        utilityOpens = utility->openCount;
        dosOpens = dos->openCount;
        basesBefore = HostLiveLibraryBases();
    }

    void TearDown() override {
        // The counts are compared before the fixture closes its own opens; after CloseLibrary they
        // would no longer match the baseline.
        EXPECT_EQ(utility->openCount, utilityOpens) << "utility.library left open";
        EXPECT_EQ(dos->openCount, dosOpens) << "dos.library left open";
        EXPECT_EQ(HostLiveLibraryBases(), basesBefore) << "base not released";
        CloseLibrary(dos);
        CloseLibrary(utility);
    }

    // A named base with room for the four standard vectors, as the loader makes it.
    static Library *newBase() {
        // The second size is that of LibBase, not Library, because the frame's own fields such as
        // SegList and DOSBase lie in the same block and are reached by casting the base.
        Library *base = HostMakeLibraryBase(4 * sizeof(void (*)(void)), sizeof(LibBase));
        base->lib_Node.ln_Name = const_cast<char *>("skiff.library");
        return base;
    }

    // A test that uses this must go on until a call returns segList, otherwise TearDown reports
    // the base and both libraries as still held.
    Library *initialised() { return LIB_Init(newBase(), segList, &systemBase); }

    Library systemBase{};
    Library *utility = nullptr;
    Library *dos = nullptr;
    uint16_t utilityOpens = 0;
    uint16_t dosOpens = 0;
    size_t basesBefore = 0;
};

TEST_F(Frame, InitKeepsTheSegmentListAndOpensUtilityAndDos) {
    Library *base = newBase();
    DebugCapture capture;
    ASSERT_EQ(LIB_Init(base, segList, &systemBase), base);
    EXPECT_EQ(capture.text(), frametest::initLine(base, segList, &systemBase));
    auto *lib = reinterpret_cast<LibBase *>(base);
    EXPECT_EQ(lib->SegList, segList);
    EXPECT_EQ(lib->SysBase, &systemBase);
    EXPECT_EQ(lib->UtilityBase, utility);
    EXPECT_EQ(lib->DOSBase, dos);
    EXPECT_EQ(utility->openCount, utilityOpens + 1);
    EXPECT_EQ(dos->openCount, dosOpens + 1);
    // Nobody has opened the base, so this removes it at once and brings the counts back to the
    // baseline.
    EXPECT_EQ(LIB_Expunge(base), segList);
}

TEST_F(Frame, ExpungeWhileOpenWaitsForTheLastClose) {
    Library *base = initialised();
    ASSERT_NE(base, nullptr);
    DebugCapture capture;
    EXPECT_EQ(LIB_Open(base), base);
    EXPECT_EQ(LIB_Open(base), base);
    EXPECT_EQ(capture.text(), "") << "opening writes no debug line";
    // With two opens outstanding the request is only recorded: the result is 0 and the flag is
    // set.
    EXPECT_EQ(LIB_Expunge(base), 0);
    EXPECT_TRUE(base->flags & LIBF_DELEXP);
    EXPECT_EQ(capture.text(),
              "LIB_Expunge:\n" + expungeLine(base, 2) + "LIB_Expunge: set LIBF_DELEXP\n");

    // Capturing afresh drops the expunge lines above, so the next comparison sees the output of
    // this close alone.
    HostDebugCaptureBegin();
    EXPECT_EQ(LIB_Close(base), 0);
    EXPECT_EQ(base->openCount, 1);
    EXPECT_EQ(capture.text(), "LIB_Close: done\n");
    EXPECT_EQ(HostLiveLibraryBases(), basesBefore + 1);

    HostDebugCaptureBegin();
    // The count goes from 1 to 0 with the flag set, so this close carries out the removal itself
    // and hands back the segment list. The base must not be read after it.
    EXPECT_EQ(LIB_Close(base), segList);
    EXPECT_EQ(capture.text(), "LIB_Close: LIBF_DELEXP set\n" + expungeLine(base, 0) +
                                  frametest::removalLines(segList));
}

TEST_F(Frame, OpenAfterAnExpungeRequestCancelsIt) {
    Library *base = initialised();
    ASSERT_NE(base, nullptr);
    LIB_Open(base);
    EXPECT_EQ(LIB_Expunge(base), 0);
    // The count goes 1, then 2 here, and this second open clears the flag. The two closes below
    // therefore reach 0 without removing the base.
    LIB_Open(base);
    EXPECT_FALSE(base->flags & LIBF_DELEXP);
    DebugCapture capture;
    EXPECT_EQ(LIB_Close(base), 0);
    EXPECT_EQ(capture.text(), "LIB_Close: done\n");
    HostDebugCaptureBegin();
    EXPECT_EQ(LIB_Close(base), 0) << "no expunge is pending any more";
    EXPECT_EQ(capture.text(), "") << "the last close of an idle library writes nothing";
    EXPECT_EQ(base->openCount, 0);
    EXPECT_EQ(HostLiveLibraryBases(), basesBefore + 1) << "stays loaded";
    // With the request cancelled, only a new expunge releases the base.
    EXPECT_EQ(LIB_Expunge(base), segList);
}

TEST_F(Frame, ExpungeWithoutClientsRemovesAtOnce) {
    Library *base = initialised();
    ASSERT_NE(base, nullptr);
    DebugCapture capture;
    EXPECT_EQ(LIB_Expunge(base), segList);
    EXPECT_EQ(capture.text(),
              "LIB_Expunge:\n" + expungeLine(base, 0) + frametest::removalLines(segList));
}

TEST_F(Frame, InitFailsCleanlyWhenALibraryIsMissing) {
    // Hiding each library in turn covers both failures, including the one where the other library
    // has already been opened and must be closed again.
    for (const char *missing : {"dos.library", "utility.library"}) {
        SCOPED_TRACE(missing);
        HostHideLibrary(missing);
        Library *base = newBase();
        {
            DebugCapture capture;
            EXPECT_EQ(LIB_Init(base, segList, &systemBase), nullptr);
            EXPECT_EQ(capture.text(), frametest::initLine(base, segList, &systemBase))
                << "no line beyond the first";
        }
        // Restored within the pass, so that only one library is missing at a time.
        HostRestoreLibrary(missing);
        EXPECT_EQ(utility->openCount, utilityOpens) << "utility.library closed again";
        EXPECT_EQ(dos->openCount, dosOpens);
        // The failing LIB_Init has released the base itself, so the test must not expunge it.
        EXPECT_EQ(HostLiveLibraryBases(), basesBefore) << "the base's block released";
    }
}

TEST(FrameAnswers, ReservedGivesZeroAndNoExecuteMinusOne) {
    Library base{};
    DebugCapture capture;
    EXPECT_EQ(LIB_Reserved(&base), 0);
    EXPECT_EQ(capture.text(), "LIB_Reserved:\n");
    EXPECT_EQ(NoExecute(), -1);
}

} // namespace
