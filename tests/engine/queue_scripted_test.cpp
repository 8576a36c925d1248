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
    // Progress as the bytes come, never back, up to the whole file.
    int64_t shown = 0;
    for (const engine::event &e : run.events) {
        if (e.kind == engine::event_kind::progress) {
            EXPECT_GT(e.overall.bytes_done, shown);
            shown = e.overall.bytes_done;
        }
    }
    EXPECT_EQ(shown, 300000);
}

// -C as one stream (a text get here) of a get that stopped in ranges is refused: going on from
// the part's end would keep the gaps of the ranges not yet in as zeros.
TEST(EngineGet, OneStreamNeverGoesOnFromAPartBegunInRanges) {
    Folder folder;
    writeFile(folder / "f.bin", "old contents");
    writeFile(folder / "f.bin.skiff-part", std::string(10, '\0') + "tail");
    writeFile(folder / "f.bin.skiff-segments", "the ranges");
    ScriptedServer server;
    login(server);
    server.expect("TYPE I", "200 binary\r\n");
    server.expect("SIZE f.bin", "213 20\r\n");
    server.expect("QUIT", "221 bye\r\n");
    server.start();

    engine::job work = getJob("f.bin", folder / "f.bin");
    work.type = 'A';
    work.resume = true;
    RunOutcome run = runJobs(serverOf(server), {work});
    EXPECT_TRUE(server.wait()) << server.failure();
    ASSERT_EQ(run.outcome.failures.size(), 1u);
    EXPECT_EQ(run.outcome.failures[0].failure.kind, skiff::errc::usage) << run.firstFailure();
    EXPECT_EQ(readFile(folder / "f.bin"), "old contents");
    EXPECT_EQ(readFile(folder / "f.bin.skiff-part"), std::string(10, '\0') + "tail");
    EXPECT_EQ(readFile(folder / "f.bin.skiff-segments"), "the ranges");
}

// A stop while one stream comes in fails the get as stopped; the old file stays as it was.
TEST(EngineGet, AStopInOneStreamLeavesTheOldFile) {
    const std::string large = sample(8 << 20);
    Folder folder;
    writeFile(folder / "f.bin", "old contents");
    ScriptedServer server;
    login(server);
    expectRetr(server, "f.bin", "213 " + std::to_string(large.size()) + "\r\n");
    server.expect("RETR f.bin", "150 here\r\n")
        .sendData(large)
        .inChunks(65536, 20)
        .then("426 cut\r\n");
    server.expect("QUIT", "221 bye\r\n");
    server.start();

    engine::summary outcome;
    {
        skiff::library library;
        engine::pool pool(library, serverOf(server), {.max_connections = 1});
        engine::queue queue(pool, quickRetries(3));
        ASSERT_TRUE(queue.add(getJob("f.bin", folder / "f.bin")));
        outcome = queue.finish([&](const engine::event &e) {
            if (e.kind == engine::event_kind::progress) {
                queue.request_stop();
            }
        });
    }
    EXPECT_TRUE(server.wait()) << server.failure();
    ASSERT_EQ(outcome.failures.size(), 1u);
    EXPECT_EQ(outcome.failures[0].failure.kind, skiff::errc::aborted);
    EXPECT_LT(outcome.overall.bytes_done, static_cast<int64_t>(large.size()));
    EXPECT_EQ(readFile(folder / "f.bin"), "old contents");
}

// A name too long to take the part suffix whole (250 bytes of the 255 a name may have)
// arrives through the shortened part file the client uses too, in one stream and in ranges,
// and leaves nothing else behind.
TEST(EngineGet, ANameNearTheLongestArrivesThroughItsShortenedPartFile) {
    const std::string name(250, 'n');
    const std::string bytes = sample((2 << 20) + 1);
    const std::size_t half = bytes.size() / 2;
    for (int segments : {1, 2}) {
        SCOPED_TRACE(std::to_string(segments) + " segments");
        Folder folder;
        ScriptedServer server;
        login(server);
        expectRetr(server, name, "213 " + std::to_string(bytes.size()) + "\r\n");
        if (segments == 1) {
            server.expect("RETR " + name, "150 here\r\n").sendData(bytes).then("226 done\r\n");
        } else {
            // The last range first; the first is read up to it and the rest cut.
            server.expect("REST " + std::to_string(half), "350 restarting\r\n");
            server.expect("RETR " + name, "150 here\r\n")
                .sendData(bytes.substr(half))
                .then("226 done\r\n");
            server.expectPassive(skifftest::extendedPassive());
            server.expect("RETR " + name, "150 here\r\n").sendData(bytes).then("426 cut\r\n");
        }
        server.expect("QUIT", "221 bye\r\n");
        server.start();

        RunOutcome run = runJobs(serverOf(server), {getJob(name, folder / name, segments)});
        EXPECT_TRUE(server.wait()) << server.failure();
        EXPECT_TRUE(run.outcome.ok()) << run.firstFailure();
        EXPECT_TRUE(readFile(folder / name) == bytes);
        std::vector<std::string> left;
        for (const fs::directory_entry &entry : fs::directory_iterator(folder.path())) {
            left.push_back(entry.path().filename().string());
        }
        EXPECT_EQ(left, std::vector<std::string>{name});
    }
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

// A get or put that compares digests first: equal ones move nothing, a differing digest or
// a reply that is no digest moves the file, and the verdict is in the job's result.
TEST(EngineDigest, AJobComparesFirstAndMovesOnlyWhatDiffers) {
    const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    const std::string xyz = "3608bca1e44ea6c4d268eb6db02260269892c0b42b86bbf1e77a6fa16c3c9282";
    struct Case {
        const char *behaviour;
        engine::job_kind kind;
        std::string hashReply;
        engine::digest_verdict verdict;
        bool moved;
    };
    const Case cases[] = {
        {"get: equal digests", engine::job_kind::get, "213 SHA-256 0-3 " + abc + " f.txt\r\n",
         engine::digest_verdict::same, false},
        {"get: differing digests", engine::job_kind::get, "213 SHA-256 0-3 " + xyz + " f.txt\r\n",
         engine::digest_verdict::different, true},
        {"get: a reply that is no digest", engine::job_kind::get, "213 nothing of the kind\r\n",
         engine::digest_verdict::failed, true},
        {"put: equal digests", engine::job_kind::put, "213 SHA-256 0-3 " + abc + " f.txt\r\n",
         engine::digest_verdict::same, false},
        {"put: differing digests", engine::job_kind::put, "213 SHA-256 0-3 " + xyz + " f.txt\r\n",
         engine::digest_verdict::different, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.behaviour);
        Folder folder;
        writeFile(folder / "f.txt", "abc");
        ScriptedServer server;
        server.greet("220 scripted\r\n");
        server.expect("USER anna", "331 password\r\n");
        server.expect("PASS secret", "230 in\r\n");
        server.expect("FEAT", "211-Features:\r\n HASH SHA-256*\r\n211 End\r\n");
        server.expect("HASH f.txt", c.hashReply);
        if (c.moved && c.kind == engine::job_kind::get) {
            expectRetr(server, "f.txt", "213 3\r\n");
            server.expect("RETR f.txt", "150 here\r\n").sendData("xyz").then("226 done\r\n");
        } else if (c.moved) {
            server.expect("TYPE I", "200 binary\r\n");
            server.expectPassive(skifftest::extendedPassive());
            server.expect("STOR f.txt", "150 go\r\n").receiveData().then("226 done\r\n");
        }
        server.expect("QUIT", "221 bye\r\n");
        server.start();

        engine::job work = getJob("f.txt", folder / "f.txt");
        work.kind = c.kind;
        work.unless_same_digest = true;
        RunOutcome run = runJobs(serverOf(server), {work});
        EXPECT_TRUE(server.wait()) << server.failure();
        EXPECT_TRUE(run.outcome.ok()) << run.firstFailure();
        ASSERT_FALSE(run.events.empty());
        EXPECT_EQ(run.events.back().kind, engine::event_kind::done);
        EXPECT_EQ(run.events.back().result.digest, c.verdict);
        EXPECT_EQ(run.outcome.overall.bytes_done, c.moved ? 3 : 0);
        const bool fetched = c.moved && c.kind == engine::job_kind::get;
        EXPECT_EQ(readFile(folder / "f.txt"), fetched ? "xyz" : "abc");
    }
}

// A server without digests: size and time stand (nothing moves), told once for the run.
TEST(EngineDigest, AServerWithoutDigestsMovesNothingAndIsNotedOnce) {
    Folder folder;
    writeFile(folder / "f.txt", "abc");
    writeFile(folder / "g.txt", "abcd");
    ScriptedServer server;
    login(server);
    server.expect("QUIT", "221 bye\r\n");
    server.start();
    std::vector<engine::job> jobs;
    for (const char *name : {"f.txt", "g.txt"}) {
        jobs.push_back(getJob(name, folder / name));
        jobs.back().unless_same_digest = true;
    }
    RunOutcome run = runJobs(serverOf(server), std::move(jobs));
    EXPECT_TRUE(server.wait()) << server.failure();
    EXPECT_TRUE(run.outcome.ok()) << run.firstFailure();
    size_t notes = 0;
    for (const engine::event &e : run.events) {
        notes += e.kind == engine::event_kind::note ? 1 : 0;
        if (e.kind == engine::event_kind::done) {
            EXPECT_EQ(e.result.digest, engine::digest_verdict::unavailable);
        }
    }
    EXPECT_EQ(notes, 1u);
    EXPECT_TRUE(run.noted("offers no digest"));
    EXPECT_EQ(readFile(folder / "f.txt"), "abc");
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

// A caller's own steps are judged like any job: a 4xx or a broken connection may pass and is
// tried again (told which try it is), a 5xx never.
TEST(EngineQueue, CallJobsAreRetriedOnlyWhenTheirFailureMayPass) {
    struct Case {
        const char *what;
        skiff::errc kind;
        int detail;
        int expectedTries;
        bool endsWell;
    };
    const Case cases[] = {
        {"a 4xx", skiff::errc::refused, 450, 2, true},
        {"a 5xx", skiff::errc::refused, 550, 1, false},
        {"a local failure", skiff::errc::local, 28, 1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedServer server;
        login(server);
        server.expect("QUIT", "221 bye\r\n");
        server.start();
        int tries = 0;
        engine::job steps;
        steps.kind = engine::job_kind::call;
        steps.steps = [&](skiff::session &, int attempt) {
            tries = attempt;
            if (attempt == 1) {
                throw skiff::error(c.kind, c.detail, "first try fails");
            }
        };
        RunOutcome run = runJobs(serverOf(server), {steps}, quickRetries(3));
        EXPECT_TRUE(server.wait()) << server.failure();
        EXPECT_EQ(tries, c.expectedTries);
        EXPECT_EQ(run.outcome.ok(), c.endsWell);
    }
}

// A stop fails what has not run yet as stopped; what ran keeps its end.
TEST(EngineQueue, AStopFailsWhatIsLeftAsStopped) {
    ScriptedServer server;
    login(server);
    server.expect("QUIT", "221 bye\r\n");
    server.start();
    skiff::library library;
    engine::pool pool(library, serverOf(server), {.max_connections = 1});
    engine::queue queue(pool, quickRetries(0));
    engine::job stopper;
    stopper.kind = engine::job_kind::call;
    stopper.steps = [&](skiff::session &, int) { queue.request_stop(); };
    engine::job never = stopper;
    never.steps = [](skiff::session &, int) { ADD_FAILURE() << "ran after the stop"; };
    ASSERT_TRUE(queue.add(stopper));
    ASSERT_TRUE(queue.add(never));
    engine::summary outcome = queue.finish();
    ASSERT_EQ(outcome.failures.size(), 1u);
    EXPECT_EQ(outcome.failures[0].failure.kind, skiff::errc::aborted);
    EXPECT_EQ(outcome.overall.files_done, 1u);
    EXPECT_EQ(outcome.overall.files_failed, 1u);
}

// A caller feeding a full run sleeps in wait_below until enough jobs have ended, and is woken
// by their ends (a missed wake-up would hang here, the hour being only a guard).
TEST(EngineQueue, AFeederWaitsUntilFewerJobsAreUnfinished) {
    ScriptedServer server;
    login(server);
    server.expect("QUIT", "221 bye\r\n");
    server.start();
    skiff::library library;
    {
        engine::pool pool(library, serverOf(server), {.max_connections = 1});
        engine::queue queue(pool, quickRetries(0));
        int ran = 0;
        for (int k = 0; k < 3; k++) {
            engine::job work;
            work.kind = engine::job_kind::call;
            work.steps = [&ran](skiff::session &, int) { ran++; };
            ASSERT_TRUE(queue.add(std::move(work)));
        }
        queue.start();
        queue.wait_below(1, std::chrono::hours(1));
        EXPECT_EQ(queue.unfinished(), 0u);
        EXPECT_EQ(ran, 3);
        EXPECT_TRUE(queue.finish().ok());
    }
    EXPECT_TRUE(server.wait()) << server.failure();
}

// A connection idle past the limit is closed (with its QUIT); the next job gets a new one.
TEST(EnginePool, IdleConnectionsAreClosed) {
    ScriptedServer server;
    login(server);
    server.expect("QUIT", "221 bye\r\n");
    skifftest::Session &next = server.nextSession();
    login(next);
    next.expect("QUIT", "221 bye\r\n");
    server.start();
    skiff::library library;
    engine::pool pool(library, serverOf(server), {.idle_close = std::chrono::seconds(0)});
    {
        skiff::result<engine::lease> first = pool.acquire({});
        ASSERT_TRUE(first) << first.error().text;
    }
    EXPECT_EQ(pool.open(), 1);
    pool.close_idle();
    EXPECT_EQ(pool.open(), 0);
    EXPECT_EQ(server.controlReceived(), "USER anna\r\nPASS secret\r\nFEAT\r\nQUIT\r\n");
    {
        skiff::result<engine::lease> second = pool.acquire({});
        ASSERT_TRUE(second) << second.error().text;
    }
    pool.close_idle();
    EXPECT_TRUE(server.wait()) << server.failure();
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
