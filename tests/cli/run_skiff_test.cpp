// The runner of the client's tests: a run that did not end with an exit status fails the test.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "tests/cli/run_skiff.h"

namespace {

TEST(RunSkiff, AProgramEndedBySignalFailsTheTest) {
    clitest::RunOptions options;
    clitest::RunResult run;
    EXPECT_NONFATAL_FAILURE(run = clitest::runProgram({"/bin/sh", "-c", "kill -SEGV $$"}, options),
                            "ended by signal 11");
    EXPECT_EQ(run.signal, 11);
    EXPECT_EQ(run.exitCode, -1);
}

TEST(RunSkiff, AProgramKilledAfterItsLimitFailsTheTest) {
    clitest::RunOptions options;
    options.limitSeconds = 1;
    clitest::RunResult run;
    EXPECT_NONFATAL_FAILURE(run = clitest::runProgram({"/bin/sleep", "60"}, options),
                            "did not end within 1 s");
    EXPECT_TRUE(run.killed);
}

TEST(RunSkiff, AnExitStatusIsAResultWhateverItIs) {
    clitest::RunResult run = clitest::runProgram({"/bin/sh", "-c", "exit 7"}, {});
    EXPECT_EQ(run.exitCode, 7);
    EXPECT_EQ(run.signal, 0);
}

} // namespace
