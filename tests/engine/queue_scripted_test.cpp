// The engine's queue and pool against the scripted server: gets through a part file renamed
// only when whole, what a failure leaves, retries only of what may pass, sizes the server
// gets wrong, and the events a run gives.
#include "skiff/engine/queue.hpp"

#include <gtest/gtest.h>

#include "tests/engine/engine_fixture.h"

using skifftest::ScriptedServer;

namespace {

using namespace enginetest;

TEST(EngineGet, ArrivesThroughAPartFileRenamedWhenWhole) {
    const std::string bytes = sample(300000);
    Folder folder;
    writeFile(folder / "f.bin", "old contents");
    ScriptedServer server;
    login(server);
    expectRetr(server, "f.bin", "213 300000\r\n");
    server.expect("RETR f.bin", "150 here\r\n").sendData(bytes).then("226 done\r\n");
    server.expect("QUIT", "221 bye\r\n");
    server.start();

    RunOutcome run = runJobs(serverOf(server), {getJob("f.bin", folder / "f.bin")});
    EXPECT_TRUE(server.wait()) << server.failure();
    EXPECT_TRUE(run.outcome.ok()) << run.outcome.failures[0].failure.text;
    EXPECT_TRUE(readFile(folder / "f.bin") == bytes);
    EXPECT_FALSE(fs::exists(folder / "f.bin.skiff-part"));
    EXPECT_EQ(run.outcome.overall.files_done, 1u);
    EXPECT_EQ(run.outcome.overall.bytes_done, 300000);
    ASSERT_FALSE(run.events.empty());
    EXPECT_EQ(run.events.front().kind, engine::event_kind::started);
    EXPECT_EQ(run.events.back().kind, engine::event_kind::done);
}

// Whatever goes wrong, the old file stays as it was; a 5xx is never tried again, a cut
// transfer is (and resumes from the part file with REST).
TEST(EngineGet, AFailureLeavesTheOldFileAndRetriesOnlyWhatMayPass) {
    struct Case {
        const char *what;
        void (*script)(ScriptedServer &, const std::string &bytes);
        int retries;
        skiff::errc kind; // none: the get ends well on its retry
    };
    const Case cases[] = {
        {"a refusal is final",
         [](ScriptedServer &s, const std::string &) {
             expectRetr(s, "f.bin", "213 1000\r\n");
             s.expect("RETR f.bin", "550 no such file\r\n");
         },
         3, skiff::errc::refused},
        {"a 4xx is tried again",
         [](ScriptedServer &s, const std::string &bytes) {
             expectRetr(s, "f.bin", "213 1000\r\n");
             s.expect("RETR f.bin", "450 busy\r\n");
             s.expect("TYPE I", "200 binary\r\n");
             s.expect("SIZE f.bin", "213 1000\r\n");
             s.expectPassive(skifftest::extendedPassive());
             s.expect("RETR f.bin", "150 here\r\n").sendData(bytes).then("226 done\r\n");
         },
         1, skiff::errc::none},
        {"data that ends short resumes where it stopped",
         [](ScriptedServer &s, const std::string &bytes) {
             expectRetr(s, "f.bin", "213 1000\r\n");
             s.expect("RETR f.bin", "150 here\r\n")
                 .sendData(bytes.substr(0, 400))
                 .then("226 done\r\n");
             s.expect("TYPE I", "200 binary\r\n");
             s.expect("SIZE f.bin", "213 1000\r\n");
             s.expectPassive(skifftest::extendedPassive());
             s.expect("REST 400", "350 restarting\r\n");
             s.expect("RETR f.bin", "150 here\r\n")
                 .sendData(bytes.substr(400))
                 .then("226 done\r\n");
         },
         1, skiff::errc::none},
        {"more data than SIZE said is a failure, not a file cut to its size",
         [](ScriptedServer &s, const std::string &bytes) {
             expectRetr(s, "f.bin", "213 600\r\n");
             s.expect("RETR f.bin", "150 here\r\n").sendData(bytes).then("226 done\r\n");
         },
         3, skiff::errc::protocol},
        {"a negative SIZE is refused",
         [](ScriptedServer &s, const std::string &) {
             s.expect("TYPE I", "200 binary\r\n");
             s.expect("SIZE f.bin", "213 -5\r\n");
         },
         3, skiff::errc::protocol},
    };
    const std::string bytes = sample(1000);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Folder folder;
        writeFile(folder / "f.bin", "old contents");
        ScriptedServer server;
        server.setTimeout(3000);
        login(server);
        c.script(server, bytes);
        server.expect("QUIT", "221 bye\r\n");
        server.start();

        RunOutcome run =
            runJobs(serverOf(server), {getJob("f.bin", folder / "f.bin")}, quickRetries(c.retries));
        EXPECT_TRUE(server.wait()) << server.failure();
        if (c.kind == skiff::errc::none) {
            EXPECT_TRUE(run.outcome.ok()) << run.outcome.failures[0].failure.text;
            EXPECT_TRUE(readFile(folder / "f.bin") == bytes);
            EXPECT_FALSE(fs::exists(folder / "f.bin.skiff-part"));
        } else {
            ASSERT_EQ(run.outcome.failures.size(), 1u);
            EXPECT_EQ(run.outcome.failures[0].failure.kind, c.kind)
                << run.outcome.failures[0].failure.text;
            EXPECT_EQ(run.outcome.failures[0].attempts, 1);
            EXPECT_EQ(readFile(folder / "f.bin"), "old contents");
        }
    }
}

TEST(EngineQueue, RefusesRangeJobsAndBadSegmentCounts) {
    ScriptedServer server;
    skiff::library library;
    engine::pool pool(library, serverOf(server));
    engine::queue queue(pool);
    engine::job range;
    range.kind = engine::job_kind::get_range;
    EXPECT_EQ(queue.add(range).error().kind, skiff::errc::usage);
    engine::job tooMany = getJob("f", "f");
    tooMany.segments = 65;
    EXPECT_EQ(queue.add(tooMany).error().kind, skiff::errc::usage);
}

// Listed sizes are the server's word: totals near 2^63 saturate, negative ones count as
// unknown.
TEST(EngineEvents, TotalsOfHugeAndNegativeSizesStayInRange) {
    engine::tally figures;
    figures.job_added(INT64_MAX - 10);
    figures.job_added(INT64_MAX - 10);
    figures.job_added(-7);
    figures.moved(INT64_MAX);
    figures.moved(5);
    engine::totals now = figures.now();
    EXPECT_EQ(now.files_total, 3u);
    EXPECT_EQ(now.bytes_total, INT64_MAX);
    EXPECT_EQ(now.bytes_done, INT64_MAX);
}

} // namespace
