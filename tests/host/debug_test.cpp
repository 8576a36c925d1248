/*
 * Checks where kprintf sends its lines: into the capture buffer while a capture runs, otherwise to
 * stderr if SKIFF_DEBUG is set and nowhere if it is not.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "skiff/host/testing.h"
#include "skiff/host/utility.h"

TEST(Debug, CaptureCollectsFormattedLinesUntilItEnds) {
    unsetenv("SKIFF_DEBUG");
    HostDebugCaptureBegin();
    kprintf("LIB_Init: %s %d\n", "open", 50);
    const char *early = HostDebugCaptureText();
    // Long enough to show whether growing the capture disturbs the text that early already points
    // to.
    std::string longText(3000, 'x');
    kprintf("%s\n", longText.c_str());
    EXPECT_STREQ(early, "LIB_Init: open 50\n") << "text once read is not changed by later lines";
    EXPECT_EQ(std::string(HostDebugCaptureText()), "LIB_Init: open 50\n" + longText + "\n");
    HostDebugCaptureEnd();
    testing::internal::CaptureStderr();
    kprintf("after the end\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "silent by default";
    EXPECT_EQ(std::string(HostDebugCaptureText()), "LIB_Init: open 50\n" + longText + "\n");

    // The old text stayed readable after its capture ended; beginning a new one discards it.
    HostDebugCaptureBegin();
    EXPECT_STREQ(HostDebugCaptureText(), "");
    HostDebugCaptureEnd();
}

TEST(Debug, StderrWhenSkiffDebugIsSet) {
    setenv("SKIFF_DEBUG", "1", 1);
    testing::internal::CaptureStderr();
    kprintf("to stderr %u\n", 7u);
    HostDebugCaptureBegin();
    // The running capture takes this line even though SKIFF_DEBUG is set, so stderr holds just the
    // line before it.
    kprintf("to the capture\n");
    HostDebugCaptureEnd();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "to stderr 7\n");
    unsetenv("SKIFF_DEBUG");
    EXPECT_STREQ(HostDebugCaptureText(), "to the capture\n");
}
