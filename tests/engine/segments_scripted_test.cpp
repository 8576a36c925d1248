// Segmented gets against the scripted server, over one connection and one worker so that the
// order of the ranges is fixed (the last range's restart is asked for first): the part file renamed
// only when whole, a status-like file of another name left alone, sizes and restarts the server
// gets wrong, a dropped range retried, a range cut short, a part file that takes no more, a
// stopped get whose ranges are all in.
#include "skiff/engine/queue.hpp"

#include <gtest/gtest.h>

#include "engine/segment_status.h"
#include "tests/engine/engine_fixture.h"
#include "tests/support/file_size_limit.h"

using skifftest::ScriptedServer;

namespace {

using namespace enginetest;

// 2 MiB and a byte: two ranges, the second a byte longer.
const std::string bytes = sample((2 << 20) + 1);
const std::size_t half = bytes.size() / 2;

void expectStart(ScriptedServer &server) {
    login(server);
    server.expect("TYPE I", "200 binary\r\n");
    server.expect("SIZE f.bin", "213 " + std::to_string(bytes.size()) + "\r\n");
    server.expectPassive(skifftest::extendedPassive());
}

// The first range after the second: read up to the second, the rest cut.
void expectFirstHalf(ScriptedServer &server) {
    server.expectPassive(skifftest::extendedPassive());
    server.expect("RETR f.bin", "150 here\r\n").sendData(bytes).then("426 cut\r\n");
}

RunOutcome getInTwo(ScriptedServer &server, const Folder &folder, int retries = 0,
                    bool resume = false) {
    engine::job work = getJob("f.bin", folder / "f.bin", 2);
    work.resume = resume;
    // One worker: the ranges go in the order they were queued, a retry after those waiting.
    return runJobs(serverOf(server), {work}, quickRetries(retries, 1), 1);
}

TEST(EngineSegments, ArriveWholeAndLeaveAStatusLikeFileOfAnotherAlone) {
    for (bool foreign : {false, true}) {
        SCOPED_TRACE(foreign ? "a file named like the status file is there" : "alone");
        Folder folder;
        writeFile(folder / "f.bin", "old contents");
        if (foreign) {
            writeFile(folder / "f.bin.skiff-segments", "a file of the server's own");
        }
        ScriptedServer server;
        expectStart(server);
        server.expect("REST " + std::to_string(half), "350 restarting\r\n");
        server.expect("RETR f.bin", "150 here\r\n")
            .sendData(bytes.substr(half))
            .then("226 done\r\n");
        expectFirstHalf(server);
        server.expect("QUIT", "221 bye\r\n");
        server.start();

        RunOutcome run = getInTwo(server, folder);
        EXPECT_TRUE(server.wait()) << server.failure();
        EXPECT_TRUE(run.outcome.ok()) << run.firstFailure();
        EXPECT_EQ(run.outcome.overall.files_done, 1u);
        EXPECT_TRUE(readFile(folder / "f.bin") == bytes);
        EXPECT_FALSE(fs::exists(folder / "f.bin.skiff-part"));
        if (foreign) {
            EXPECT_EQ(readFile(folder / "f.bin.skiff-segments"), "a file of the server's own");
        } else {
            EXPECT_FALSE(fs::exists(folder / "f.bin.skiff-segments"));
        }
    }
}

// More data on the last range than SIZE left for it: a SIZE smaller than the file, or a REST
// the server answered and ignored. The get fails and the old file stays.
TEST(EngineSegments, ASizeOrRestartTheServerGetsWrongIsCaught) {
    struct Case {
        const char *what;
        std::string lastRange;
    };
    const Case cases[] = {
        {"SIZE smaller than the file", bytes.substr(half) + "more"},
        {"REST answered and ignored", bytes},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Folder folder;
        writeFile(folder / "f.bin", "old contents");
        ScriptedServer server;
        expectStart(server);
        server.expect("REST " + std::to_string(half), "350 restarting\r\n");
        server.expect("RETR f.bin", "150 here\r\n").sendData(c.lastRange).then("226 done\r\n");
        server.expect("QUIT", "221 bye\r\n");
        server.start();

        RunOutcome run = getInTwo(server, folder, 3);
        EXPECT_TRUE(server.wait()) << server.failure();
        ASSERT_EQ(run.outcome.failures.size(), 1u);
        EXPECT_EQ(run.outcome.failures[0].failure.kind, skiff::errc::protocol)
            << run.firstFailure();
        EXPECT_EQ(readFile(folder / "f.bin"), "old contents");
    }
}

// The second range's data connection is reset part way: that range is tried again from where
// it stopped, after the first, and the file is whole.
TEST(EngineSegments, ADroppedRangeIsRetriedFromWhereItStopped) {
    const std::size_t cut = half + 300000;
    Folder folder;
    ScriptedServer server;
    expectStart(server);
    server.expect("REST " + std::to_string(half), "350 restarting\r\n");
    server.expect("RETR f.bin", "150 here\r\n")
        .sendData(bytes.substr(half, cut - half))
        .stallData(300)
        .resetData()
        .then("426 cut\r\n");
    expectFirstHalf(server); // queued already, it goes before the retry
    server.expectPassive(skifftest::extendedPassive());
    server.expect("REST " + std::to_string(cut), "350 restarting\r\n");
    server.expect("RETR f.bin", "150 here\r\n").sendData(bytes.substr(cut)).then("226 done\r\n");
    server.expect("QUIT", "221 bye\r\n");
    server.start();

    RunOutcome run = getInTwo(server, folder, 1);
    EXPECT_TRUE(server.wait()) << server.failure();
    EXPECT_TRUE(run.outcome.ok()) << run.firstFailure();
    EXPECT_TRUE(readFile(folder / "f.bin") == bytes);
}

// The first range's data ends before its range does: the get fails, the old file stays, and the
// status file keeps where that range got to for a resume.
TEST(EngineSegments, ARangeTheServerEndsEarlyFailsAndKeepsItsPlace) {
    const std::size_t reached = 300000;
    Folder folder;
    writeFile(folder / "f.bin", "old contents");
    ScriptedServer server;
    expectStart(server);
    server.expect("REST " + std::to_string(half), "350 restarting\r\n");
    server.expect("RETR f.bin", "150 here\r\n").sendData(bytes.substr(half)).then("226 done\r\n");
    server.expectPassive(skifftest::extendedPassive());
    server.expect("RETR f.bin", "150 here\r\n")
        .sendData(bytes.substr(0, reached))
        .then("226 done\r\n");
    server.expect("QUIT", "221 bye\r\n");
    server.start();

    RunOutcome run = getInTwo(server, folder);
    EXPECT_TRUE(server.wait()) << server.failure();
    ASSERT_EQ(run.outcome.failures.size(), 1u);
    EXPECT_EQ(run.outcome.failures[0].failure.kind, skiff::errc::closed) << run.firstFailure();
    EXPECT_EQ(readFile(folder / "f.bin"), "old contents");
    auto ranges = engine::parse_status(readFile(folder / "f.bin.skiff-segments"),
                                       static_cast<int64_t>(bytes.size()));
    ASSERT_TRUE(ranges.has_value());
    ASSERT_EQ(ranges->size(), 2u);
    EXPECT_EQ((*ranges)[0].done, static_cast<int64_t>(reached));
    EXPECT_EQ((*ranges)[1].done, static_cast<int64_t>(bytes.size()));
    const std::string part = readFile(folder / "f.bin.skiff-part");
    ASSERT_EQ(part.size(), bytes.size());
    EXPECT_TRUE(part.substr(0, reached) == bytes.substr(0, reached));
    EXPECT_TRUE(part.substr(half) == bytes.substr(half));
}

// -C in ranges with the part file of a get that stopped as one stream (no status beside it):
// its bytes, written from the start, are kept, not the older file under the name, and only the
// rest comes, in ranges. Beside a status (here one of ours for another size) the part was
// written in ranges, with gaps: the bytes under the name are kept instead.
TEST(EngineSegments, AResumeGoesOnFromAPartFileOfOneStream) {
    const std::string large = sample(3 << 20);
    const int64_t size = static_cast<int64_t>(large.size());
    const std::string old = "old contents";
    const int64_t nameHas = static_cast<int64_t>(old.size());
    const int64_t partHas = 1 << 20;
    for (bool besideAStatus : {false, true}) {
        SCOPED_TRACE(besideAStatus ? "a status beside the part" : "the part alone");
        const int64_t have = besideAStatus ? nameHas : partHas;
        const int64_t second = have + (size - have) / 2; // where the second range starts
        Folder folder;
        writeFile(folder / "f.bin", old);
        writeFile(folder / "f.bin.skiff-part", large.substr(0, static_cast<std::size_t>(partHas)));
        const std::string status =
            engine::status_header(size + 1, 1) + engine::status_line({0, size + 1, partHas});
        if (besideAStatus) {
            writeFile(folder / "f.bin.skiff-segments", status);
        }
        ScriptedServer server;
        login(server);
        server.expect("TYPE I", "200 binary\r\n");
        server.expect("SIZE f.bin", "213 " + std::to_string(size) + "\r\n");
        server.expectPassive(skifftest::extendedPassive());
        server.expect("REST " + std::to_string(second), "350 restarting\r\n");
        server.expect("RETR f.bin", "150 here\r\n")
            .sendData(large.substr(static_cast<std::size_t>(second)))
            .then("226 done\r\n");
        server.expectPassive(skifftest::extendedPassive());
        server.expect("REST " + std::to_string(have), "350 restarting\r\n");
        server.expect("RETR f.bin", "150 here\r\n")
            .sendData(large.substr(static_cast<std::size_t>(have)))
            .then("426 cut\r\n");
        server.expect("QUIT", "221 bye\r\n");
        server.start();

        RunOutcome run = getInTwo(server, folder, 0, true);
        EXPECT_TRUE(server.wait()) << server.failure();
        EXPECT_TRUE(run.outcome.ok()) << run.firstFailure();
        const std::string expected = besideAStatus ? old + large.substr(old.size()) : large;
        EXPECT_TRUE(readFile(folder / "f.bin") == expected);
        EXPECT_FALSE(fs::exists(folder / "f.bin.skiff-part"));
        if (besideAStatus) {
            EXPECT_EQ(readFile(folder / "f.bin.skiff-segments"), status); // not this get's
        } else {
            EXPECT_FALSE(fs::exists(folder / "f.bin.skiff-segments"));
        }
    }
}

// A failed get that could keep no status (a file of another's holds the status name) leaves no
// part file either: its ranges have gaps that a resume from its end would keep as zeros.
TEST(EngineSegments, AFailedGetWithoutAStatusLeavesNoPartFile) {
    Folder folder;
    writeFile(folder / "f.bin", "old contents");
    writeFile(folder / "f.bin.skiff-segments", "a file of the server's own");
    ScriptedServer server;
    expectStart(server);
    server.expect("REST " + std::to_string(half), "350 restarting\r\n");
    server.expect("RETR f.bin", "150 here\r\n")
        .sendData(bytes.substr(half, 1000))
        .then("226 done\r\n");
    server.expect("QUIT", "221 bye\r\n");
    server.start();

    RunOutcome run = getInTwo(server, folder);
    EXPECT_TRUE(server.wait()) << server.failure();
    ASSERT_EQ(run.outcome.failures.size(), 1u);
    EXPECT_EQ(run.outcome.failures[0].failure.kind, skiff::errc::closed) << run.firstFailure();
    EXPECT_EQ(readFile(folder / "f.bin"), "old contents");
    EXPECT_EQ(readFile(folder / "f.bin.skiff-segments"), "a file of the server's own");
    EXPECT_FALSE(fs::exists(folder / "f.bin.skiff-part"));
}

// A part file that takes no more (a full disk): the get fails as a local failure with the
// system's reason, and the old file stays.
TEST(EngineSegments, APartFileThatTakesNoMoreFailsTheGet) {
    Folder folder;
    writeFile(folder / "f.bin", "old contents");
    ScriptedServer server;
    expectStart(server);
    server.expect("REST " + std::to_string(half), "350 restarting\r\n");
    server.expect("RETR f.bin", "150 here\r\n").sendData(bytes.substr(half)).then("426 cut\r\n");
    server.expect("QUIT", "221 bye\r\n");
    server.start();

    RunOutcome run;
    {
        testsupport::FileSizeLimit limit(half / 2);
        run = getInTwo(server, folder);
    }
    EXPECT_TRUE(server.wait()) << server.failure();
    ASSERT_EQ(run.outcome.failures.size(), 1u);
    EXPECT_EQ(run.outcome.failures[0].failure.kind, skiff::errc::local) << run.firstFailure();
    EXPECT_EQ(run.firstFailure(), "cannot write f.bin.skiff-part: File too large");
    EXPECT_EQ(readFile(folder / "f.bin"), "old contents");
}

// A server that refuses restarts gets the file over one stream.
TEST(EngineSegments, RefusedRestartsGoOverOneStream) {
    Folder folder;
    ScriptedServer server;
    expectStart(server);
    server.expect("REST " + std::to_string(half), "502 no restarts here\r\n");
    server.expectPassive(skifftest::extendedPassive());
    server.expect("RETR f.bin", "150 here\r\n").sendData(bytes).then("226 done\r\n");
    server.expect("QUIT", "221 bye\r\n");
    server.start();

    RunOutcome run = getInTwo(server, folder);
    EXPECT_TRUE(server.wait()) << server.failure();
    EXPECT_TRUE(run.outcome.ok()) << run.firstFailure();
    EXPECT_TRUE(readFile(folder / "f.bin") == bytes);
    EXPECT_FALSE(fs::exists(folder / "f.bin.skiff-segments"));
}

// A stopped get whose every range came in before the rename: the resume only renames.
TEST(EngineSegments, AResumeWithEveryRangeInOnlyRenames) {
    Folder folder;
    writeFile(folder / "f.bin.skiff-part", bytes);
    writeFile(
        folder / "f.bin.skiff-segments",
        engine::status_header(static_cast<int64_t>(bytes.size()), 2) +
            engine::status_line({0, static_cast<int64_t>(half), static_cast<int64_t>(half)}) +
            engine::status_line({static_cast<int64_t>(half), static_cast<int64_t>(bytes.size()),
                                 static_cast<int64_t>(bytes.size())}));
    ScriptedServer server;
    login(server);
    server.expect("TYPE I", "200 binary\r\n");
    server.expect("SIZE f.bin", "213 " + std::to_string(bytes.size()) + "\r\n");
    server.expect("QUIT", "221 bye\r\n");
    server.start();

    RunOutcome run = getInTwo(server, folder, 0, true);
    EXPECT_TRUE(server.wait()) << server.failure();
    EXPECT_TRUE(run.outcome.ok()) << run.firstFailure();
    EXPECT_TRUE(readFile(folder / "f.bin") == bytes);
    EXPECT_FALSE(fs::exists(folder / "f.bin.skiff-segments"));
}

// A stop in the middle: the get fails as stopped, with the range still queued, and the old
// file stays as it was.
TEST(EngineSegments, AStopFailsTheGetAndLeavesTheOldFile) {
    const std::string large = sample(8 << 20);
    Folder folder;
    writeFile(folder / "f.bin", "old contents");
    ScriptedServer server;
    login(server);
    server.expect("TYPE I", "200 binary\r\n");
    server.expect("SIZE f.bin", "213 " + std::to_string(large.size()) + "\r\n");
    server.expectPassive(skifftest::extendedPassive());
    server.expect("REST " + std::to_string(large.size() / 2), "350 restarting\r\n");
    server.expect("RETR f.bin", "150 here\r\n")
        .sendData(large.substr(large.size() / 2))
        .inChunks(65536, 20)
        .then("426 cut\r\n");
    server.expect("QUIT", "221 bye\r\n");
    server.start();

    engine::summary outcome;
    {
        skiff::library library;
        engine::pool pool(library, serverOf(server), {.max_connections = 1});
        engine::queue queue(pool, quickRetries(3));
        ASSERT_TRUE(queue.add(getJob("f.bin", folder / "f.bin", 2)));
        outcome = queue.finish([&](const engine::event &e) {
            if (e.kind == engine::event_kind::progress) {
                queue.request_stop();
            }
        });
    }
    EXPECT_TRUE(server.wait()) << server.failure();
    ASSERT_EQ(outcome.failures.size(), 1u);
    EXPECT_EQ(outcome.failures[0].failure.kind, skiff::errc::aborted);
    EXPECT_EQ(readFile(folder / "f.bin"), "old contents");
}

} // namespace
