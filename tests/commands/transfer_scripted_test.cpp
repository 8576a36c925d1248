// Whole-file transfers against the scripted server: what reaches the local file and the
// server, restarts both ways, the local-file failures, the progress hook's cadence, the abort
// timing and a disk that fills up. Every session checks at its end that nothing leaked.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "skiff/host/dos.h"
#include "skiff/host/testing.h"
#include "skiff/skiff.h"
#include "tests/commands/local_files.h"
#include "tests/control/session.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/fixtures.h"

using commandstest::LocalFiles;
using commandstest::ProgressRecorder;
using commandstest::randomBytes;
using controltest::Session;
using skifftest::ScriptedServer;
using skifftest::Step;

using controltest::Failure;
using controltest::lastFailure;

namespace {

constexpr size_t kBlock = 16284;

// TYPE, PASV, an optional REST and the transfer command of one passive transfer; the caller
// adds the data and the completion reply.
Step &expectTransfer(ScriptedServer &server, char type, const std::string &command,
                     const std::string &rest = "", const char *reply = "150 opening\r\n") {
    server.expect(std::string("TYPE ") + type, "200 type set\r\n");
    server.expectPassive();
    if (!rest.empty()) {
        server.expect(rest, "350 restarting\r\n");
    }
    return server.expect(command, reply);
}

// `count` lines of different lengths, as the server sends them (CR LF) and as they are stored.
struct Lines {
    std::string wire;
    std::vector<std::string> local;
};
Lines makeLines(int count) {
    Lines lines;
    for (int index = 1; index <= count; ++index) {
        std::string text = "line " + std::to_string(index) + std::string(index, '.');
        lines.wire += text + "\r\n";
        lines.local.push_back(text + "\n");
    }
    return lines;
}
std::string joined(const std::vector<std::string> &parts, size_t count) {
    std::string all;
    for (size_t index = 0; index < count && index < parts.size(); ++index) {
        all += parts[index];
    }
    return all;
}

// Makes the n-th allocation of `call` fail, for n = 1, 2, ... on a fresh session scripted by
// `script` each time, until the call returns something other than null; that session goes to
// `check`. The scratch buffer is found by what happens rather than by counting: a failure in
// the transfer set-up returns null (and must leave nothing behind), and the scratch buffer is
// the first allocation after the transfer was opened.
void failFirstAllocationOfAnOpenTransfer(const std::function<void(ScriptedServer &)> &script,
                                         const std::function<char *(FTPHandle *)> &call,
                                         const std::function<void(Session &)> &check) {
    for (uint32_t nth = 1; nth <= 16; ++nth) {
        Session session;
        script(session.server());
        ASSERT_NE(session.connect(), nullptr);
        HostFailAllocation(nth);
        char *result = call(session.handle);
        HostFailAllocation(0);
        if (result == nullptr) {
            SCOPED_TRACE("allocation " + std::to_string(nth) + " of the transfer set-up");
            session.abandon();
            continue;
        }
        EXPECT_EQ(result, session.handle->resultText);
        EXPECT_EQ(session.handle->xferBuffer, nullptr);
        check(session);
        return;
    }
    ADD_FAILURE() << "no failed allocation left the transfer open";
}

} // namespace

TEST(Get, RefusedRetrLeavesTheLocalFileUntouched) {
    LocalFiles local;
    local.write("keep.bin", "precious");
    Session session;
    expectTransfer(session.server(), 'I', "RETR gone.bin", "", "550 No such file\r\n");
    ASSERT_NE(session.connect(), nullptr);
    EXPECT_EQ(
        LIB_FTPGet(nullptr, session.handle, local.path("keep.bin").c_str(), "gone.bin", 'I', 0),
        nullptr);
    EXPECT_EQ(lastFailure(session.handle), (Failure{FTPFAIL_SERVER, 550}));
    EXPECT_EQ(local.read("keep.bin"), "precious");
    session.finish();
}

TEST(Get, WritesTheWholeFileAndCountsFromZeroEachTime) {
    const std::string first = randomBytes(3 * kBlock + 17);
    LocalFiles local;
    local.write("file.bin", std::string(100000, 'o'));
    Session session;
    expectTransfer(session.server(), 'I', "RETR first.bin").sendData(first).then("226 done\r\n");
    expectTransfer(session.server(), 'I', "RETR second.bin")
        .sendData("12345")
        .then("226 done again\r\n");
    ASSERT_NE(session.connect(), nullptr);
    const std::string path = local.path("file.bin");
    EXPECT_EQ(LIB_FTPGet(nullptr, session.handle, path.c_str(), "first.bin", 'I', 0),
              session.handle->resultText);
    EXPECT_EQ(local.read("file.bin"), first);
    EXPECT_EQ(session.handle->fileBytes, (int64_t)first.size());
    EXPECT_EQ(LIB_FTPGet(nullptr, session.handle, path.c_str(), "second.bin", 'I', 0),
              session.handle->resultText);
    EXPECT_EQ(local.read("file.bin"), "12345");
    EXPECT_EQ(session.handle->fileBytes, 5);
    EXPECT_STREQ(session.handle->response, "226 done again\n");
    EXPECT_EQ(session.handle->xferBuffer, nullptr);
    EXPECT_EQ(session.handle->dataConn, nullptr);
    session.finish();
}

// A type 'A' line longer than a block: a CR LF whose CR ends a block still becomes one LF,
// whether its LF comes in the same receive or in the next.
TEST(Get, TextLineLongerThanABlockKeepsNoStrayCr) {
    const std::string longLine(kBlock - 2, 'x'); // with its CR, the most one block holds
    const std::string wire = longLine + "\r\n" + longLine + "y\r\nend\r\n";
    const std::string stored = longLine + "\n" + longLine + "y\nend\n";
    LocalFiles local;
    Session session;
    expectTransfer(session.server(), 'A', "RETR same.txt").sendData(wire).then("226 done\r\n");
    expectTransfer(session.server(), 'A', "RETR split.txt")
        .sendData(wire)
        .inChunks(kBlock - 1, 50)
        .then("226 done\r\n");
    ASSERT_NE(session.connect(), nullptr);
    for (const char *remote : {"same.txt", "split.txt"}) {
        SCOPED_TRACE(remote);
        const std::string path = local.path(remote);
        EXPECT_EQ(LIB_FTPGet(nullptr, session.handle, path.c_str(), remote, 'A', 0),
                  session.handle->resultText);
        const std::string got = local.read(remote).value_or("(missing)");
        EXPECT_EQ(got.find('\r'), std::string::npos);
        EXPECT_TRUE(got == stored);
        EXPECT_EQ(session.handle->fileBytes, (int64_t)stored.size());
    }
    session.finish();
}

// The offset goes to the server only; the bytes received are appended to whatever the local
// file holds, and the count ends at the offset plus what was received.
TEST(Get, RestartAppendsAndCountsFromTheOffset) {
    LocalFiles local;
    local.write("part.bin", "abc");
    Session session;
    expectTransfer(session.server(), 'I', "RETR whole.bin", "REST 100")
        .sendData("defg")
        .then("226 done\r\n");
    ASSERT_NE(session.connect(), nullptr);
    EXPECT_EQ(
        LIB_FTPGet(nullptr, session.handle, local.path("part.bin").c_str(), "whole.bin", 'I', 100),
        session.handle->resultText);
    EXPECT_EQ(local.read("part.bin"), "abcdefg");
    EXPECT_EQ(session.handle->fileBytes, 104);
    session.finish();
}

// The local file is opened after the server accepted the transfer, so each failure closes that
// transfer (reading its completion reply) and then puts its own text in `response`.
TEST(Get, LocalFileFailures) {
    LocalFiles local;
    local.write("busy.bin", "busy");
    std::filesystem::create_directory(local.path("folder"));
    FileLock *held = Lock(local.path("busy.bin").c_str(), ACCESS_WRITE);
    ASSERT_NE(held, nullptr);
    struct Case {
        const char *name;
        std::string path;
        bool nullPath;
        int64_t offset;
        const char *text;
    } cases[] = {
        {"no folder to create it in", local.path("missing/new.bin"), false, 0,
         "Canot open file to save"},
        {"no local path", "", true, 0, "Canot open file to save"},
        {"restart of a missing file", local.path("missing.bin"), false, 5, "Canot lock file"},
        {"restart of a file locked elsewhere", local.path("busy.bin"), false, 5, "Canot lock file"},
        {"restart of a folder", local.path("folder"), false, 5, "Canot open from lock"},
    };
    Session session;
    for (const Case &c : cases) {
        expectTransfer(session.server(), 'I', "RETR r.bin", c.offset != 0 ? "REST 5" : "")
            .sendData(randomBytes(3 * kBlock))
            .then("426 connection closed\r\n");
    }
    ASSERT_NE(session.connect(), nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LIB_FTPGet(nullptr, session.handle, c.nullPath ? nullptr : c.path.c_str(),
                             "r.bin", 'I', c.offset),
                  nullptr);
        EXPECT_STREQ(session.handle->response, c.text);
        EXPECT_EQ(lastFailure(session.handle).kind, FTPFAIL_LOCAL);
        EXPECT_EQ(session.handle->xferBuffer, nullptr);
        EXPECT_EQ(session.handle->dataConn, nullptr);
    }
    session.finish();
    EXPECT_EQ(local.read("busy.bin"), "busy");
    // The lock taken on the folder was given back.
    FileLock *again = Lock(local.path("folder").c_str(), ACCESS_WRITE);
    EXPECT_NE(again, nullptr);
    UnLock(again);
    UnLock(held);
}

TEST(Get, EmptyRemoteFile) {
    LocalFiles local;
    local.write("empty.bin", "old content");
    ProgressRecorder progress;
    Session session;
    expectTransfer(session.server(), 'I', "RETR empty.bin").sendData("").then("226 done\r\n");
    ASSERT_NE(session.connect(), nullptr);
    progress.install(session.handle, 1);
    EXPECT_EQ(
        LIB_FTPGet(nullptr, session.handle, local.path("empty.bin").c_str(), "empty.bin", 'I', 0),
        session.handle->resultText);
    EXPECT_EQ(local.read("empty.bin"), "");
    EXPECT_EQ(session.handle->fileBytes, 0);
    EXPECT_TRUE(progress.fileBytesAtCalls().empty());
    session.finish();
}

// A download of type 'A' moves one line per block, which makes the block count exact: 25
// lines are 25 blocks. The hook sees the count including its block.
TEST(Get, HookCadence) {
    const Lines lines = makeLines(25);
    std::vector<int64_t> countAfter; // fileBytes after each block
    for (const std::string &line : lines.local) {
        countAfter.push_back((countAfter.empty() ? 0 : countAfter.back()) + (int64_t)line.size());
    }
    std::vector<int64_t> everyBlock = countAfter;
    struct Case {
        int32_t interval;
        std::vector<int64_t> calls;
    } cases[] = {
        {10, {countAfter[0], countAfter[10], countAfter[20]}},
        {1, everyBlock},
        {0, everyBlock},
        {-1, everyBlock},
    };
    LocalFiles local;
    Session session;
    for (size_t index = 0; index < std::size(cases); ++index) {
        expectTransfer(session.server(), 'A', "RETR lines.txt")
            .sendData(lines.wire)
            .then("226 done\r\n");
    }
    ASSERT_NE(session.connect(), nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE("interval " + std::to_string(c.interval));
        ProgressRecorder progress;
        progress.install(session.handle, c.interval);
        EXPECT_EQ(LIB_FTPGet(nullptr, session.handle, local.path("lines.txt").c_str(), "lines.txt",
                             'A', 0),
                  session.handle->resultText);
        EXPECT_EQ(progress.fileBytesAtCalls(), c.calls);
        EXPECT_TRUE(progress.sawHandleAndMessage());
        EXPECT_EQ(local.read("lines.txt"), joined(lines.local, 25));
    }
    session.finish();
}

// The flag is sampled before the hook and tested after the block was written: set from the
// hook of block 3 it is seen with block 4. Only the value 1 stops, and a flag raised before the
// call is cleared at its start.
TEST(Get, AbortTiming) {
    const Lines lines = makeLines(10);
    struct Case {
        const char *name;
        uint32_t before;
        size_t setAtCall;
        uint32_t value;
        size_t linesWritten;
        int32_t kind;
    } cases[] = {
        {"1 from the hook of block 3", 0, 3, 1, 4, FTPFAIL_ABORTED},
        {"2 does not stop", 0, 1, 2, 10, FTPFAIL_NONE},
        {"1 before the call is cleared", 1, 0, 0, 10, FTPFAIL_NONE},
    };
    LocalFiles local;
    Session session;
    for (size_t index = 0; index < std::size(cases); ++index) {
        expectTransfer(session.server(), 'A', "RETR lines.txt")
            .sendData(lines.wire)
            .then("226 done\r\n");
    }
    ASSERT_NE(session.connect(), nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ProgressRecorder progress([&c](FTPHandle *handle, size_t call) {
            if (call == c.setAtCall) {
                handle->abortFlag = c.value;
            }
        });
        progress.install(session.handle, 1);
        session.handle->abortFlag = c.before;
        EXPECT_EQ(LIB_FTPGet(nullptr, session.handle, local.path("lines.txt").c_str(), "lines.txt",
                             'A', 0),
                  session.handle->resultText);
        EXPECT_EQ(local.read("lines.txt"), joined(lines.local, c.linesWritten));
        EXPECT_EQ(lastFailure(session.handle).kind, c.kind) << "a cut transfer is told apart";
        EXPECT_EQ(progress.fileBytesAtCalls().size(), c.linesWritten);
    }
    session.finish();
}

// The first write that fails ends the transfer and the call fails with the reason; only what
// was written is counted. The hook (called before each write) ran once.
TEST(Get, DiskFullEndsAtTheFirstFailingWrite) {
    ASSERT_EQ(access("/dev/full", W_OK), 0) << "this test writes to /dev/full";
    const std::string bytes = randomBytes(6 * kBlock);
    ProgressRecorder progress;
    Session session;
    expectTransfer(session.server(), 'I', "RETR big.bin")
        .sendData(bytes)
        .inChunks(kBlock, 20)
        .then("426 connection closed\r\n");
    ASSERT_NE(session.connect(), nullptr);
    progress.install(session.handle, 1);
    EXPECT_EQ(LIB_FTPGet(nullptr, session.handle, "/dev/full", "big.bin", 'I', 0), nullptr);
    EXPECT_EQ(progress.fileBytesAtCalls().size(), 1u);
    EXPECT_EQ(session.handle->fileBytes, 0);
    EXPECT_STREQ(session.handle->response, "Cannot write to local file: No space left on device");
    EXPECT_EQ(lastFailure(session.handle), (Failure{FTPFAIL_LOCAL, ENOSPC}));
    EXPECT_EQ(session.handle->xferBuffer, nullptr);
    EXPECT_EQ(session.handle->dataConn, nullptr);
    session.finish();
}

// A regular file takes the blocks in large writes, so a file that cannot grow shows it at the
// first of them or only when the call writes out the rest: either way the call fails with the
// reason, and only what reached the file counts.
TEST(Get, AFileThatCannotGrowFailsTheDownloadWhenItShows) {
    struct Case {
        const char *name;
        size_t blocks;
        const char *completion;
    } cases[] = {
        {"found once the transfer has ended", 3, "226 done\r\n"},
        {"found while the server still sends", 40, "426 connection closed\r\n"},
    };
    const rlim_t limit = 30000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = randomBytes(c.blocks * kBlock);
        LocalFiles local;
        Session session;
        expectTransfer(session.server(), 'I', "RETR big.bin")
            .sendData(bytes)
            .inChunks(kBlock, 20)
            .then(c.completion);
        ASSERT_NE(session.connect(), nullptr);
        {
            testsupport::FileSizeLimit limited(limit);
            EXPECT_EQ(LIB_FTPGet(nullptr, session.handle, local.path("big.bin").c_str(), "big.bin",
                                 'I', 0),
                      nullptr);
        }
        EXPECT_STREQ(session.handle->response, "Cannot write to local file: File too large");
        EXPECT_EQ(lastFailure(session.handle), (Failure{FTPFAIL_LOCAL, EFBIG}));
        EXPECT_EQ(session.handle->fileBytes, (int64_t)limit);
        EXPECT_EQ(local.read("big.bin"), bytes.substr(0, limit));
        session.finish();
    }
}

// A download from the start empties the local file only once it has a block to write (or a
// complete, empty transfer): one that fails before that leaves the old file as it was. A cut
// data connection fails the call with the reason, whatever the completion reply says.
TEST(Get, FailuresLeaveTheLocalFileOrReportTheCut) {
    const std::string bytes = randomBytes(3 * kBlock);
    const std::string text = "one\r\ntwo\r\nthree\r\n";
    const char *reset = "Data connection failed: Connection reset by peer\n";
    struct Case {
        const char *name;
        char type;
        std::string data;
        bool resetAfter;
        const char *completion;
        bool fails;           // null, else resultText
        const char *response; // null: the completion reply
        bool keepsOldFile;
        Failure failure = {FTPFAIL_CLOSED, ECONNRESET};
    } cases[] = {
        {"no byte, then 451",
         'I',
         "",
         false,
         "451 aborted\r\n",
         false,
         nullptr,
         true,
         {FTPFAIL_SERVER, 451}},
        {"no byte, then 226 after a reset", 'I', "", true, "226 done\r\n", true, reset, true},
        {"cut after data, type I", 'I', bytes, true, "226 done\r\n", true, reset, false},
        {"cut after data, type A", 'A', text, true, "226 done\r\n", true, reset, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LocalFiles local;
        local.write("keep.bin", "precious");
        Session session;
        Step &retr = expectTransfer(session.server(), c.type, "RETR r.bin").sendData(c.data);
        if (c.resetAfter) {
            retr.resetData();
        }
        retr.then(c.completion);
        ASSERT_NE(session.connect(), nullptr);
        char *result =
            LIB_FTPGet(nullptr, session.handle, local.path("keep.bin").c_str(), "r.bin", c.type, 0);
        EXPECT_EQ(result, c.fails ? nullptr : session.handle->resultText);
        std::string completion = c.completion;
        completion.erase(completion.size() - 2, 1); // the CR
        EXPECT_STREQ(session.handle->response, c.response ? c.response : completion.c_str());
        EXPECT_EQ(lastFailure(session.handle), c.failure);
        const std::string kept = local.read("keep.bin").value_or("(none)");
        if (c.keepsOldFile) {
            EXPECT_EQ(kept, "precious");
        } else {
            // The reset may overtake some of the data; what came is in the file and counted.
            std::string expected = c.type == 'A' ? "one\ntwo\nthree\n" : bytes;
            EXPECT_EQ(kept, expected.substr(0, kept.size()));
            EXPECT_EQ(session.handle->fileBytes, (int64_t)kept.size());
        }
        session.finish();
    }
}

// A type I download into a regular file takes its first block through the buffer and the rest
// through a pipe: the blocks keep their size, the hook its cadence and the abort flag its
// timing, a restart appends, and a file of one short block never needs the pipe.
TEST(Get, TypeIIntoAFileKeepsBlocksCadenceAbortAndRestart) {
    const std::string bytes = randomBytes(25 * kBlock + 1, 3);
    struct Case {
        const char *name;
        std::string data;
        int32_t interval;
        size_t abortAtCall; // 0: none
        std::string before; // the local file's content before a restart, which it is
        std::vector<int64_t> calls;
        std::string expected;
        int32_t kind;
    } cases[] = {
        {"interval 10", bytes, 10, 0, "", {kBlock, 11 * kBlock, 21 * kBlock}, bytes, FTPFAIL_NONE},
        {"abort from the hook of block 3",
         bytes,
         1,
         3,
         "",
         {kBlock, 2 * kBlock, 3 * kBlock, 4 * kBlock},
         bytes.substr(0, 4 * kBlock),
         FTPFAIL_ABORTED},
        {"restart",
         bytes,
         10,
         0,
         "head",
         {4 + kBlock, 4 + 11 * kBlock, 4 + 21 * kBlock},
         "head" + bytes,
         FTPFAIL_NONE},
        {"one short block",
         bytes.substr(0, 100),
         1,
         0,
         "",
         {100},
         bytes.substr(0, 100),
         FTPFAIL_NONE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LocalFiles local;
        if (!c.before.empty()) {
            local.write("got.bin", c.before);
        }
        Session session;
        expectTransfer(session.server(), 'I', "RETR got.bin",
                       c.before.empty() ? "" : "REST " + std::to_string(c.before.size()))
            .sendData(c.data)
            .inChunks(kBlock, 1)
            .then("226 done\r\n");
        ASSERT_NE(session.connect(), nullptr);
        ProgressRecorder progress([&c](FTPHandle *handle, size_t call) {
            if (call == c.abortAtCall) {
                handle->abortFlag = 1;
            }
        });
        progress.install(session.handle, c.interval);
        EXPECT_EQ(LIB_FTPGet(nullptr, session.handle, local.path("got.bin").c_str(), "got.bin", 'I',
                             (int64_t)c.before.size()),
                  session.handle->resultText);
        EXPECT_EQ(progress.fileBytesAtCalls(), c.calls);
        EXPECT_EQ(local.read("got.bin"), c.expected);
        EXPECT_EQ(session.handle->fileBytes, (int64_t)c.expected.size());
        EXPECT_EQ(lastFailure(session.handle).kind, c.kind);
        session.finish();
    }
}

// Without its scratch buffer a download closes the transfer before it opens the local file.
TEST(Get, ScratchBufferNotAllocated) {
    LocalFiles local;
    local.write("keep.bin", "precious");
    failFirstAllocationOfAnOpenTransfer(
        [](ScriptedServer &server) {
            expectTransfer(server, 'I', "RETR r.bin")
                .sendData(randomBytes(kBlock))
                .then("426 connection closed\r\n");
        },
        [&](FTPHandle *handle) {
            return LIB_FTPGet(nullptr, handle, local.path("keep.bin").c_str(), "r.bin", 'I', 0);
        },
        [&](Session &session) {
            EXPECT_EQ(local.read("keep.bin"), "precious");
            EXPECT_STREQ(session.handle->response, "426 connection closed\n");
            EXPECT_EQ(lastFailure(session.handle).kind, FTPFAIL_MEMORY);
            session.finish();
        });
}

TEST(Put, MissingLocalFileSendsNothing) {
    LocalFiles local;
    Session session;
    ASSERT_NE(session.connect(), nullptr);
    EXPECT_EQ(LIB_FTPPut(nullptr, session.handle, local.path("none.bin").c_str(), "r.bin", 'I', 0),
              nullptr);
    EXPECT_STREQ(session.handle->response, "Cannot open file to read");
    EXPECT_EQ(lastFailure(session.handle), (Failure{FTPFAIL_LOCAL, ENOENT}));
    session.finish();
    EXPECT_EQ(session.controlReceived(), "QUIT\r\n");
}

TEST(Put, SendsTheWholeFile) {
    const std::string bytes = randomBytes(2 * kBlock + 1);
    LocalFiles local;
    local.write("up.bin", bytes);
    Session session;
    expectTransfer(session.server(), 'I', "STOR up.bin").receiveData().then("226 stored\r\n");
    ASSERT_NE(session.connect(), nullptr);
    EXPECT_EQ(LIB_FTPPut(nullptr, session.handle, local.path("up.bin").c_str(), "up.bin", 'I', 0),
              session.handle->resultText);
    EXPECT_EQ(session.handle->fileBytes, (int64_t)bytes.size());
    EXPECT_STREQ(session.handle->response, "226 stored\n");
    session.finish();
    ASSERT_EQ(session.dataReceived().size(), 1u);
    EXPECT_EQ(session.dataReceived()[0], bytes);
}

// Type 'A' sends line ends as CR LF; the count stays that of the local bytes.
TEST(Put, TextTypeSendsCrLf) {
    LocalFiles local;
    local.write("notes.txt", "one\ntwo\n\nend");
    Session session;
    expectTransfer(session.server(), 'A', "STOR notes.txt").receiveData().then("226 ok\r\n");
    ASSERT_NE(session.connect(), nullptr);
    EXPECT_EQ(
        LIB_FTPPut(nullptr, session.handle, local.path("notes.txt").c_str(), "notes.txt", 'A', 0),
        session.handle->resultText);
    EXPECT_EQ(session.handle->fileBytes, 12);
    session.finish();
    ASSERT_EQ(session.dataReceived().size(), 1u);
    EXPECT_EQ(session.dataReceived()[0], "one\r\ntwo\r\n\r\nend");
}

TEST(Put, WithoutLocalPathUploadsAnEmptyFile) {
    Session session;
    expectTransfer(session.server(), 'I', "STOR empty.bin").receiveData().then("226 ok\r\n");
    ASSERT_NE(session.connect(), nullptr);
    EXPECT_EQ(LIB_FTPPut(nullptr, session.handle, nullptr, "empty.bin", 'I', 0),
              session.handle->resultText);
    EXPECT_EQ(session.handle->fileBytes, 0);
    session.finish();
    ASSERT_EQ(session.dataReceived().size(), 1u);
    EXPECT_EQ(session.dataReceived()[0], "");
}

// A restarted upload appends (APPE) from the offset of the local file and counts only what it
// sent; an offset at the very end sends nothing but is a valid, complete restart.
TEST(Put, RestartReadsFromTheOffset) {
    LocalFiles local;
    local.write("digits.txt", "0123456789");
    Session session;
    expectTransfer(session.server(), 'I', "APPE digits.txt").receiveData().then("226 ok\r\n");
    expectTransfer(session.server(), 'I', "APPE digits.txt").receiveData().then("226 ok\r\n");
    ASSERT_NE(session.connect(), nullptr);
    const std::string path = local.path("digits.txt");
    EXPECT_EQ(LIB_FTPPut(nullptr, session.handle, path.c_str(), "digits.txt", 'I', 4),
              session.handle->resultText);
    EXPECT_EQ(session.handle->fileBytes, 6);
    EXPECT_EQ(LIB_FTPPut(nullptr, session.handle, path.c_str(), "digits.txt", 'I', 10),
              session.handle->resultText);
    EXPECT_EQ(session.handle->fileBytes, 0);
    session.finish();
    ASSERT_EQ(session.dataReceived().size(), 2u);
    EXPECT_EQ(session.dataReceived()[0], "456789");
    EXPECT_EQ(session.dataReceived()[1], "");
}

// An offset the local file cannot be read from is refused before the server hears of it. A
// pipe has no positions at all; holding its other end open lets it open without waiting.
TEST(Put, RestartOutsideTheFileSendsNothing) {
    LocalFiles local;
    local.write("digits.txt", "0123456789");
    const std::string path = local.path("digits.txt");
    const std::string pipe = local.path("pipe");
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    const int otherEnd = open(pipe.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(otherEnd, 0);
    struct Case {
        const char *name;
        const char *path;
        int64_t offset;
        const char *text;
        int32_t kind = FTPFAIL_USAGE;
    } cases[] = {
        {"beyond the end", path.c_str(), 11, "Restart offset beyond end of file"},
        {"far beyond", path.c_str(), INT64_MAX, "Restart offset beyond end of file"},
        {"no local file", nullptr, 1, "Restart offset beyond end of file"},
        {"negative", path.c_str(), -1, "Cannot seek file to restart offset"},
        {"negative without local file", nullptr, -3, "Cannot seek file to restart offset"},
        {"a pipe", pipe.c_str(), 3, "Cannot seek file to restart offset", FTPFAIL_LOCAL},
    };
    Session session;
    ASSERT_NE(session.connect(), nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LIB_FTPPut(nullptr, session.handle, c.path, "digits.txt", 'I', c.offset),
                  nullptr);
        EXPECT_STREQ(session.handle->response, c.text);
        EXPECT_EQ(lastFailure(session.handle).kind, c.kind);
    }
    session.finish();
    EXPECT_EQ(session.controlReceived(), "QUIT\r\n");
    close(otherEnd);
}

TEST(Put, RefusedTransferClosesTheLocalFile) {
    LocalFiles local;
    local.write("up.bin", "data");
    Session session;
    expectTransfer(session.server(), 'I', "STOR /ro/up.bin", "", "553 not allowed\r\n");
    ASSERT_NE(session.connect(), nullptr);
    EXPECT_EQ(
        LIB_FTPPut(nullptr, session.handle, local.path("up.bin").c_str(), "/ro/up.bin", 'I', 0),
        nullptr);
    EXPECT_STREQ(session.handle->response, "553 not allowed\n");
    EXPECT_EQ(lastFailure(session.handle), (Failure{FTPFAIL_SERVER, 553}));
    // The file is no longer held: an exclusive lock can be had.
    FileLock *lock = Lock(local.path("up.bin").c_str(), ACCESS_WRITE);
    EXPECT_NE(lock, nullptr);
    UnLock(lock);
    session.finish();
}

// Uploads read full blocks of 16284 bytes: 25 blocks of a file of 24 blocks and one byte. With
// interval 10 the hook runs for blocks 1, 11 and 21; an abort from the hook of block 3 (interval
// 1) sends blocks 3 and 4 and no more.
TEST(Put, HookCadenceAndAbortByBlock) {
    const std::string bytes = randomBytes(24 * kBlock + 1, 7);
    LocalFiles local;
    local.write("blocks.bin", bytes);
    Session session;
    expectTransfer(session.server(), 'I', "STOR blocks.bin").receiveData().then("226 ok\r\n");
    expectTransfer(session.server(), 'I', "STOR blocks.bin").receiveData().then("226 ok\r\n");
    ASSERT_NE(session.connect(), nullptr);
    const std::string path = local.path("blocks.bin");
    {
        ProgressRecorder progress;
        progress.install(session.handle, 10);
        EXPECT_EQ(LIB_FTPPut(nullptr, session.handle, path.c_str(), "blocks.bin", 'I', 0),
                  session.handle->resultText);
        EXPECT_EQ(progress.fileBytesAtCalls(),
                  (std::vector<int64_t>{kBlock, 11 * kBlock, 21 * kBlock}));
        EXPECT_TRUE(progress.sawHandleAndMessage());
        EXPECT_EQ(lastFailure(session.handle).kind, FTPFAIL_NONE);
    }
    {
        ProgressRecorder progress([](FTPHandle *handle, size_t call) {
            if (call == 3) {
                handle->abortFlag = 1;
            }
        });
        progress.install(session.handle, 1);
        EXPECT_EQ(LIB_FTPPut(nullptr, session.handle, path.c_str(), "blocks.bin", 'I', 0),
                  session.handle->resultText);
        EXPECT_EQ(progress.fileBytesAtCalls().size(), 4u);
        EXPECT_EQ(session.handle->fileBytes, 4 * (int64_t)kBlock);
        EXPECT_EQ(lastFailure(session.handle).kind, FTPFAIL_ABORTED);
    }
    session.finish();
    ASSERT_EQ(session.dataReceived().size(), 2u);
    EXPECT_EQ(session.dataReceived()[0], bytes);
    EXPECT_EQ(session.dataReceived()[1], bytes.substr(0, 4 * kBlock));
}

// A regular file goes out in runs of 64 blocks; across their edges the hook keeps its cadence,
// an abort set by a hook sends the next block (which sees the flag) and no block after it, and
// a restart sends the file's rest. A file of 150 blocks and 7 bytes: 151 blocks.
TEST(Put, RunsOfBlocksKeepCadenceAbortAndRestart) {
    const std::string bytes = randomBytes(150 * kBlock + 7, 11);
    struct Case {
        const char *what;
        int32_t interval;
        size_t abortAtCall; // 0: no abort
        int64_t offset;
        size_t calls;
        int64_t sent;
    };
    const Case cases[] = {
        {"every tenth block", 10, 0, 0, 16, (int64_t)bytes.size()},
        {"abort from hook 70, in the second run", 1, 70, 0, 71, 71 * (int64_t)kBlock},
        {"abort from hook 63: the first run ends at 64", 1, 63, 0, 64, 64 * (int64_t)kBlock},
        {"abort from hook 64: the second run is one block", 1, 64, 0, 65, 65 * (int64_t)kBlock},
        {"restart within the second run", 1, 0, 100 * (int64_t)kBlock + 3, 51,
         (int64_t)bytes.size() - (100 * (int64_t)kBlock + 3)},
    };
    LocalFiles local;
    local.write("runs.bin", bytes);
    const std::string path = local.path("runs.bin");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Session session;
        expectTransfer(session.server(), 'I', c.offset != 0 ? "APPE runs.bin" : "STOR runs.bin")
            .receiveData()
            .then("226 ok\r\n");
        ASSERT_NE(session.connect(), nullptr);
        ProgressRecorder progress([&](FTPHandle *handle, size_t call) {
            if (call == c.abortAtCall) {
                handle->abortFlag = 1;
            }
        });
        progress.install(session.handle, c.interval);
        EXPECT_EQ(LIB_FTPPut(nullptr, session.handle, path.c_str(), "runs.bin", 'I', c.offset),
                  session.handle->resultText);
        ASSERT_EQ(progress.fileBytesAtCalls().size(), c.calls);
        // Each call sees the blocks before it and its own, a full block but for the last.
        for (size_t call = 0; call < c.calls; ++call) {
            int64_t expected = (int64_t)(call * (size_t)c.interval + 1) * (int64_t)kBlock;
            EXPECT_EQ(progress.fileBytesAtCalls()[call], std::min(expected, c.sent))
                << "call " << call + 1;
        }
        EXPECT_EQ(session.handle->fileBytes, c.sent);
        EXPECT_EQ(lastFailure(session.handle).kind,
                  c.abortAtCall != 0 ? FTPFAIL_ABORTED : FTPFAIL_NONE);
        session.finish();
        ASSERT_EQ(session.dataReceived().size(), 1u);
        EXPECT_EQ(session.dataReceived()[0], bytes.substr((size_t)c.offset, (size_t)c.sent));
    }
}

// An upload whose buffer for runs cannot be had sends block by block instead: every failed
// allocation either fails the call or leaves the whole file sent, and one of them (the run's
// buffer) is survived.
TEST(Put, WithoutTheRunBufferSendsBlockByBlock) {
    const std::string bytes = randomBytes(70 * kBlock, 13);
    LocalFiles local;
    local.write("up.bin", bytes);
    const std::string path = local.path("up.bin");
    int survived = 0;
    for (uint32_t nth = 1; nth <= 24; ++nth) {
        SCOPED_TRACE("allocation " + std::to_string(nth));
        Session session;
        expectTransfer(session.server(), 'I', "STOR up.bin").receiveData().then("226 ok\r\n");
        ASSERT_NE(session.connect(), nullptr);
        HostFailAllocation(nth);
        char *result = LIB_FTPPut(nullptr, session.handle, path.c_str(), "up.bin", 'I', 0);
        bool failed = HostAllocationsBeforeFailure() == 0;
        HostFailAllocation(0);
        if (result == nullptr) {
            session.abandon();
            continue;
        }
        int32_t kind = lastFailure(session.handle).kind;
        int64_t counted = session.handle->fileBytes;
        session.finish();
        ASSERT_EQ(session.dataReceived().size(), 1u);
        if (kind == FTPFAIL_NONE) {
            EXPECT_EQ(session.dataReceived()[0], bytes);
            EXPECT_EQ(counted, (int64_t)bytes.size());
            survived += failed ? 1 : 0;
        }
        if (!failed) {
            break; // no allocation of the call was left to fail
        }
    }
    EXPECT_GE(survived, 1);
}

// An upload sent in runs survives sends that take only part of what they are
// offered, and one to a server that drops the data connection fails without a signal ending
// the program, counting only what went out.
TEST(Put, FromTheFileThroughShortSendsAndADroppedConnection) {
    const std::string bytes = randomBytes(300 * kBlock, 5);
    LocalFiles local;
    local.write("up.bin", bytes);
    const std::string path = local.path("up.bin");
    {
        controltest::FaultySockets sockets;
        sockets.faults.shortSendLimit = 5000;
        Session session;
        expectTransfer(session.server(), 'I', "STOR up.bin").receiveData().then("226 ok\r\n");
        ASSERT_NE(session.connect(), nullptr);
        EXPECT_EQ(LIB_FTPPut(nullptr, session.handle, path.c_str(), "up.bin", 'I', 0),
                  session.handle->resultText);
        EXPECT_EQ(session.handle->fileBytes, (int64_t)bytes.size());
        session.finish();
        ASSERT_EQ(session.dataReceived().size(), 1u);
        EXPECT_EQ(session.dataReceived()[0], bytes);
    }
    {
        Session session;
        // The server resets the data connection without reading from it.
        expectTransfer(session.server(), 'I', "STOR up.bin")
            .sendData("")
            .resetData()
            .then("426 dropped\r\n");
        ASSERT_NE(session.connect(), nullptr);
        EXPECT_EQ(LIB_FTPPut(nullptr, session.handle, path.c_str(), "up.bin", 'I', 0),
                  session.handle->resultText);
        EXPECT_LT(session.handle->fileBytes, (int64_t)bytes.size());
        EXPECT_EQ(lastFailure(session.handle).kind, FTPFAIL_CLOSED);
        session.finish();
    }
}

// Without its scratch buffer an upload closes the transfer having sent nothing.
TEST(Put, ScratchBufferNotAllocated) {
    LocalFiles local;
    local.write("up.bin", "data");
    failFirstAllocationOfAnOpenTransfer(
        [](ScriptedServer &server) {
            expectTransfer(server, 'I', "STOR up.bin").receiveData().then("226 ok\r\n");
        },
        [&](FTPHandle *handle) {
            return LIB_FTPPut(nullptr, handle, local.path("up.bin").c_str(), "up.bin", 'I', 0);
        },
        [](Session &session) {
            EXPECT_STREQ(session.handle->response, "226 ok\n");
            EXPECT_EQ(lastFailure(session.handle).kind, FTPFAIL_MEMORY);
            session.finish();
            ASSERT_EQ(session.dataReceived().size(), 1u);
            EXPECT_EQ(session.dataReceived()[0], "");
        });
}

// A null handle or remote path: null, nothing sent, the local file as it was and closed again.
TEST(GetAndPut, NullHandleOrRemotePathSendNothing) {
    LocalFiles local;
    local.write("keep.bin", "precious");
    const std::string path = local.path("keep.bin");
    EXPECT_EQ(LIB_FTPGet(nullptr, nullptr, path.c_str(), "r.bin", 'I', 0), nullptr);
    EXPECT_EQ(LIB_FTPPut(nullptr, nullptr, path.c_str(), "r.bin", 'I', 0), nullptr);
    Session session;
    ASSERT_NE(session.connect(), nullptr);
    EXPECT_EQ(LIB_FTPGet(nullptr, session.handle, path.c_str(), nullptr, 'I', 0), nullptr);
    EXPECT_STREQ(session.handle->response, "Missing path argument for file transfer\n");
    session.handle->response[0] = '\0';
    EXPECT_EQ(LIB_FTPPut(nullptr, session.handle, path.c_str(), nullptr, 'I', 0), nullptr);
    EXPECT_STREQ(session.handle->response, "Missing path argument for file transfer\n");
    EXPECT_EQ(local.read("keep.bin"), "precious");
    session.finish();
    EXPECT_EQ(session.controlReceived(), "QUIT\r\n");
}
