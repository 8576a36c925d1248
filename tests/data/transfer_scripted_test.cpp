// Transfers against the scripted server: the command sequence of every access kind, the
// refusals on the way and what each leaves behind, the path-length boundary, reads and writes
// with their counters and progress calls, and closing data and control handles.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control/exchange.h"
#include "tests/data/fixtures.h"

using namespace datatest;
using skifftest::Step;

using controltest::Failure;
using controltest::lastFailure;

namespace {

// Runs transfers through the client library and compares what the client returns, what its handles
// hold and what the scripted server received. A test usually writes its script first, connects,
// opens a data handle from the control handle, reads or writes, closes the data handle to collect
// the completion reply, and lets quit check the script. The two handles point at each other while
// a transfer is open, and failures are noted on them. The three fixtures differ only in name;
// DataTest gives each the resource check.
constexpr const char *kGreeting = "220 ready\r\n";

class Access : public DataTest {};
class Streaming : public DataTest {};
class Close : public DataTest {};

// Makes the server open its data connection from another local address, which lets a test play a
// connector that is not the control connection's peer.
skifftest::Active activeFrom(const char *address) {
    skifftest::Active active;
    active.connectFrom = address;
    return active;
}

// Reads until the end of the data; type 'A' lines come back with LF line ends.
std::string readAll(FTPHandle *data) {
    std::string all;
    char buffer[4096];
    for (int32_t n; (n = LIB_FTPRead(nullptr, data, buffer, sizeof buffer)) > 0;) {
        all.append(buffer, (size_t)n);
    }
    return all;
}

// Records every progress call's byte count; answers with `result`.
struct ProgressCalls {
    std::vector<int32_t> totals;
    // What the callback tells the library: 1 goes on, 0 stops a read but not a write.
    int32_t result = 1;
};

int32_t recordProgress(FTPHandle *, int32_t bytes, intptr_t arg) {
    // arg is the address that watchProgress stored as FTPOPT_IDLEARG. The library holds only that
    // number, so the ProgressCalls object has to live as long as transfers can run on the
    // connection.
    auto *calls = reinterpret_cast<ProgressCalls *>(arg);
    calls->totals.push_back(bytes);
    return calls->result;
}

// A control connection whose data handles call recordProgress after every `cbBytes` bytes;
// the idle time is long enough that waits never call it.
void watchProgress(FTPHandle *control, ProgressCalls &calls, int32_t cbBytes) {
    // The tests call this after connecting and before LIB_FTPAccess, and one call serves the later
    // transfers on the connection: CallbackStopsAReadButNotAWrite relies on it for two.
    control->idleCallback = recordProgress;
    LIB_FTPOptions(nullptr, control, FTPOPT_IDLEARG, reinterpret_cast<intptr_t>(&calls));
    LIB_FTPOptions(nullptr, control, FTPOPT_IDLETIME, 20000);
    LIB_FTPOptions(nullptr, control, FTPOPT_CBBYTES, cbBytes);
}

// length leaves out the line end: lines(2, 59, "\n") is 59 times 'a' and LF, then 59 times 'b' and
// LF, 120 bytes in all. The letter changes from line to line, so a test can tell which one a read
// delivered; it repeats after 26.
std::string lines(size_t count, size_t length, const char *end) {
    std::string text;
    for (size_t i = 0; i < count; i++) {
        text += std::string(length, (char)('a' + i % 26)) + end;
    }
    return text;
}

} // namespace

TEST_F(Access, CommandSequenceOfEveryKind) {
    struct Case {
        const char *name;
        uint32_t mode;
        int32_t kind;
        const char *path;
        char type;
        int64_t offset;
        const char *commands; // from TYPE to the transfer command, PASV or PORT as "*"
        const char *download; // sent by the server; null for an upload
        const char *readBack; // what the reads return
        const char *upload;   // written by the client
        const char *onWire;   // what the server receives
    } cases[] = {
        {"resumed download", FTP_MODE_PASSIVE, FTPACCESS_RETR, "dir/a.bin", 'I', 1234567890123,
         "TYPE I|*|REST 1234567890123|RETR dir/a.bin", "a\r\n\xff\x01", "a\r\n\xff\x01", nullptr,
         nullptr},
        {"text download", FTP_MODE_PASSIVE, FTPACCESS_RETR, "a.txt", 'A', 0, "TYPE A|*|RETR a.txt",
         "one\r\ntwo\r\n", "one\ntwo\n", nullptr, nullptr},
        {"upload", FTP_MODE_PASSIVE, FTPACCESS_STOR, "up.bin", 'I', 0, "TYPE I|*|STOR up.bin",
         nullptr, nullptr, "a\nb", "a\nb"},
        {"text upload", FTP_MODE_PASSIVE, FTPACCESS_STOR, "up.txt", 'A', 0, "TYPE A|*|STOR up.txt",
         nullptr, nullptr, "a\nb\r\nc\n", "a\r\nb\r\nc\r\n"},
        {"append", FTP_MODE_PASSIVE, FTPACCESS_STOR, "up.bin", 'I', 77, "TYPE I|*|APPE up.bin",
         nullptr, nullptr, "tail", "tail"},
        {"long listing of a path", FTP_MODE_PASSIVE, FTPACCESS_LIST, "/pub", 'A', 0,
         "TYPE A|*|LIST /pub", "-rw-r--r-- 1 u g 5 Jan 1 2020 f\r\n",
         "-rw-r--r-- 1 u g 5 Jan 1 2020 f\n", nullptr, nullptr},
        {"machine listing of a path", FTP_MODE_PASSIVE, FTPACCESS_MLSD, "/pub", 'A', 0,
         "TYPE A|*|MLSD /pub", "type=file; f\r\n", "type=file; f\n", nullptr, nullptr},
        {"name list ignores the offset", FTP_MODE_PASSIVE, FTPACCESS_NLST, nullptr, 'A', 55,
         "TYPE A|*|NLST", "f\r\n", "f\n", nullptr, nullptr},
        {"active resumed download", FTP_MODE_ACTIVE, FTPACCESS_RETR, "b", 'I', 10,
         "TYPE I|*|REST 10|RETR b", "rest", "rest", nullptr, nullptr},
        {"active text upload", FTP_MODE_ACTIVE, FTPACCESS_STOR, "c", 'A', 0, "TYPE A|*|STOR c",
         nullptr, nullptr, "x\ny", "x\r\ny"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server;
        server.greet(kGreeting);
        std::string expected;
        std::string commands = c.commands;
        for (size_t at = 0; at <= commands.size();) {
            size_t end = commands.find('|', at);
            std::string command = commands.substr(at, end == std::string::npos ? end : end - at);
            at = end == std::string::npos ? commands.size() + 1 : end + 1;
            if (command == "*") {
                c.mode == FTP_MODE_PASSIVE ? server.expectPassive() : server.expectActive();
                expected += c.mode == FTP_MODE_PASSIVE ? "PASV\r\n" : "PORT ";
                continue;
            }
            expected += command + "\r\n";
            if (command.starts_with("TYPE")) {
                server.expect(command, "200 type set\r\n");
            } else if (command.starts_with("REST")) {
                server.expect(command, "350 restarting\r\n");
            } else if (c.download != nullptr) {
                server.expect(command, "150 sending\r\n").sendData(c.download).then("226 done\r\n");
            } else {
                server.expect(command, "150 receiving\r\n").receiveData().then("226 done\r\n");
            }
        }
        server.expect("QUIT", "221 bye\r\n");
        FTPHandle *control = connectTo(server);
        ASSERT_NE(control, nullptr);
        LIB_FTPOptions(nullptr, control, FTPOPT_CONNMODE, (intptr_t)c.mode);

        FTPHandle *data = nullptr;
        ASSERT_EQ(LIB_FTPAccess(nullptr, control, &data, c.path, c.kind, c.type, c.offset), 1)
            << control->response;
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(data->ctrl, control);
        EXPECT_EQ(control->dataConn, data);
        EXPECT_EQ(data->kind, (uint32_t)(c.kind == FTPACCESS_STOR ? FTPKIND_WRITE : FTPKIND_READ));
        EXPECT_EQ(control->fileBytes, c.kind == FTPACCESS_RETR ? c.offset : 0);
        if (c.download != nullptr) {
            std::string readBack(c.readBack);
            EXPECT_EQ(readAll(data), readBack);
            EXPECT_EQ(data->xfered, (int32_t)readBack.size());
        } else {
            int32_t length = (int32_t)strlen(c.upload);
            EXPECT_EQ(LIB_FTPWrite(nullptr, data, c.upload, length), length);
            EXPECT_EQ(data->xfered, length);
        }
        EXPECT_EQ(LIB_FTPClose(nullptr, data), 1);
        EXPECT_STREQ(control->response, "226 done\n");
        EXPECT_EQ(control->dataConn, nullptr);
        quit(control, server);

        // PORT names an address that changes: only its start is compared.
        std::string received = server.controlReceived();
        size_t port = expected.find("PORT ");
        if (port != std::string::npos) {
            size_t lineEnd = received.find("\r\n", port);
            ASSERT_NE(lineEnd, std::string::npos);
            received.erase(port + 5, lineEnd + 2 - (port + 5));
        }
        EXPECT_EQ(received, expected + "QUIT\r\n");
        if (c.upload != nullptr) {
            EXPECT_EQ(server.dataReceived(0), c.onWire);
        }
    }
}

// Each refusal gives 0, leaves no data handle and no link, and says why in `response`.
TEST_F(Access, RefusalsLeaveNoTransfer) {
    struct Case {
        const char *name;
        uint32_t mode;
        int32_t kind;
        const char *path;
        int64_t offset;
        std::function<void(ScriptedServer &)> script;
        const char *response;
        Failure failure = {FTPFAIL_USAGE};
    } cases[] = {
        {"download without a path", FTP_MODE_PASSIVE, FTPACCESS_RETR, nullptr, 0,
         [](ScriptedServer &) {}, "Missing path argument for file transfer\n"},
        {"upload without a path", FTP_MODE_PASSIVE, FTPACCESS_STOR, nullptr, 0,
         [](ScriptedServer &) {}, "Missing path argument for file transfer\n"},
        {"TYPE refused",
         FTP_MODE_PASSIVE,
         FTPACCESS_RETR,
         "f",
         0,
         [](ScriptedServer &s) { s.expect("TYPE I", "504 no such type\r\n"); },
         "504 no such type\n",
         {FTPFAIL_SERVER, 504}},
        {"download path with a line feed", FTP_MODE_PASSIVE, FTPACCESS_RETR, "f\nDELE g", 0,
         [](ScriptedServer &s) { s.expect("TYPE I", "200 ok\r\n"); },
         "Command contains a line break\n"},
        {"upload path with a carriage return", FTP_MODE_PASSIVE, FTPACCESS_STOR, "f\rDELE g", 0,
         [](ScriptedServer &s) { s.expect("TYPE I", "200 ok\r\n"); },
         "Command contains a line break\n"},
        {"unknown kind", FTP_MODE_PASSIVE, 166, "f", 0,
         [](ScriptedServer &s) { s.expect("TYPE I", "200 ok\r\n"); }, "Invalis open type 166"},
        {"PASV refused",
         FTP_MODE_PASSIVE,
         FTPACCESS_LIST,
         nullptr,
         0,
         [](ScriptedServer &s) {
             s.expect("TYPE I", "200 ok\r\n");
             s.expect("PASV", "502 no passive\r\n");
         },
         "ACCESS: Cannot open port\n",
         {FTPFAIL_SERVER, 502}},
        {"REST refused",
         FTP_MODE_PASSIVE,
         FTPACCESS_RETR,
         "f",
         5,
         [](ScriptedServer &s) {
             s.expect("TYPE I", "200 ok\r\n");
             s.expectPassive();
             s.expect("REST 5", "502 no restarts\r\n");
         },
         "502 no restarts\n",
         {FTPFAIL_SERVER, 502}},
        {"transfer command refused",
         FTP_MODE_PASSIVE,
         FTPACCESS_RETR,
         "f",
         0,
         [](ScriptedServer &s) {
             s.expect("TYPE I", "200 ok\r\n");
             s.expectPassive();
             s.expect("RETR f", "550 no such file\r\n");
         },
         "550 no such file\n",
         {FTPFAIL_SERVER, 550}},
        {"active: the server answers instead of connecting",
         FTP_MODE_ACTIVE,
         FTPACCESS_RETR,
         "f",
         0,
         [](ScriptedServer &s) {
             s.expect("TYPE I", "200 ok\r\n");
             s.expectActive();
             s.expect("RETR f", "150 go\r\n").then("425 cannot connect\r\n");
         },
         "425 cannot connect\n",
         {FTPFAIL_SERVER, 425}},
        {"active: a connector from another address",
         FTP_MODE_ACTIVE,
         FTPACCESS_RETR,
         "f",
         0,
         [](ScriptedServer &s) {
             s.expect("TYPE I", "200 ok\r\n");
             s.expectActive(activeFrom("127.0.0.2"));
             s.expect("RETR f", "150 go\r\n")
                 .sendData("not for strangers")
                 .then("426 connection closed\r\n");
         },
         "426 connection closed\n",
         {FTPFAIL_SERVER, 426}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server;
        // A second wait for a reply already read would outlast this.
        server.setTimeout(2000);
        server.greet(kGreeting);
        c.script(server);
        server.expect("QUIT", "221 bye\r\n");
        FTPHandle *control = connectTo(server, nullptr, 5);
        ASSERT_NE(control, nullptr);
        LIB_FTPOptions(nullptr, control, FTPOPT_CONNMODE, (intptr_t)c.mode);
        Holdings connected = holdings();
        FTPHandle *data = control;
        EXPECT_EQ(LIB_FTPAccess(nullptr, control, &data, c.path, c.kind, 'I', c.offset), 0);
        EXPECT_TRUE(data == nullptr || data == control);
        EXPECT_STREQ(control->response, c.response);
        EXPECT_EQ(lastFailure(control), c.failure);
        EXPECT_EQ(control->dataConn, nullptr);
        EXPECT_EQ(control->fileBytes, 0);
        EXPECT_EQ(holdings(), connected);
        quit(control, server);
    }
}

// A transfer while one is open is refused before anything is sent, and the open one goes on;
// without a handle or a variable for the data handle nothing happens.
TEST_F(Access, OneTransferAtATime) {
    const std::string content = binaryContent(5000);
    ScriptedServer server;
    server.greet(kGreeting);
    server.expect("TYPE I", "200 ok\r\n");
    server.expectPassive();
    server.expect("RETR f", "150 go\r\n").sendData(content).then("226 done\r\n");
    server.expect("QUIT", "221 bye\r\n");
    FTPHandle *control = connectTo(server);
    ASSERT_NE(control, nullptr);
    FTPHandle *data = nullptr;
    ASSERT_EQ(LIB_FTPAccess(nullptr, control, &data, "f", FTPACCESS_RETR, 'I', 0), 1);
    char first[100];
    int32_t n = LIB_FTPRead(nullptr, data, first, sizeof first);
    ASSERT_GT(n, 0);

    Holdings open = holdings();
    FTPHandle *second = control;
    EXPECT_EQ(LIB_FTPAccess(nullptr, control, &second, "g", FTPACCESS_STOR, 'I', 0), 0);
    EXPECT_STREQ(control->response, "Transfer already open\n");
    EXPECT_EQ(lastFailure(control).kind, FTPFAIL_USAGE);
    EXPECT_EQ(second, control);
    EXPECT_EQ(control->dataConn, data);
    EXPECT_EQ(LIB_FTPAccess(nullptr, nullptr, &second, "g", FTPACCESS_STOR, 'I', 0), 0);
    EXPECT_EQ(LIB_FTPAccess(nullptr, control, nullptr, "g", FTPACCESS_STOR, 'I', 0), 0);
    EXPECT_EQ(lastFailure(control).kind, FTPFAIL_USAGE);
    EXPECT_EQ(holdings(), open);

    // The first piece and the rest joined give the whole content only if the refused calls took
    // nothing from the open connection.
    EXPECT_EQ(std::string(first, (size_t)n) + readAll(data), content);
    EXPECT_EQ(LIB_FTPClose(nullptr, data), 1);
    EXPECT_STREQ(control->response, "226 done\n");
    quit(control, server);
}

// With FTPOPT_KEEPTYPE a transfer asks for its type only when the server has not accepted that
// type on the connection already: a refusal, a TYPE sent by the client itself and a USER make
// it ask again. The server here fails the test on any command it was not told to expect.
TEST_F(Access, KeepTypeSendsTypeOnlyWhenTheServerHasNotTakenIt) {
    ScriptedServer server;
    server.greet(kGreeting);
    // Scripts one download whose data is its own file name, so each result also shows which file
    // was delivered. typeFirst says whether the client has to send TYPE before it.
    auto retr = [&](const char *name, bool typeFirst) {
        if (typeFirst) {
            server.expect("TYPE I", "200 ok\r\n");
        }
        server.expectPassive();
        server.expect(std::string("RETR ") + name, "150 go\r\n")
            .sendData(name)
            .then("226 done\r\n");
    };
    retr("a", true);
    retr("b", false);
    // The listing moves the connection to type 'A', so the next 'I' has to ask again.
    server.expect("TYPE A", "200 ok\r\n");
    server.expectPassive();
    server.expect("LIST", "150 go\r\n").sendData("x\r\n").then("226 done\r\n");
    // The refused TYPE ends that access before PASV. The next one repeats TYPE I, which shows that
    // a refusal is not remembered as accepted.
    server.expect("TYPE I", "504 not now\r\n");
    retr("c", true);
    retr("d", false);
    server.expect("TYPE A", "200 ok\r\n");
    retr("e", true);
    // A new USER drops what is known about the type, although the last accepted one was 'I'.
    server.expect("USER again", "331 password\r\n");
    retr("f", true);
    server.expect("QUIT", "221 bye\r\n");
    FTPHandle *control = connectTo(server);
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(LIB_FTPOptions(nullptr, control, FTPOPT_KEEPTYPE, 2), 0);
    EXPECT_EQ(control->keepType, 0u);
    ASSERT_EQ(LIB_FTPOptions(nullptr, control, FTPOPT_KEEPTYPE, 1), 1);
    auto download = [&](const char *name, char type, int32_t kind = FTPACCESS_RETR) {
        FTPHandle *data = nullptr;
        if (LIB_FTPAccess(nullptr, control, &data, name, kind, type, 0) != 1) {
            // Both failures come back as text that no file here contains, so one comparison covers
            // refusal, content and completion.
            return std::string("refused: ") + control->response;
        }
        std::string bytes = readAll(data);
        return LIB_FTPClose(nullptr, data) == 1 ? bytes : "not completed";
    };
    EXPECT_EQ(download("a", 'I'), "a");
    EXPECT_EQ(download("b", 'I'), "b");
    EXPECT_EQ(download(nullptr, 'A', FTPACCESS_LIST), "x\n");
    EXPECT_EQ(download("c", 'I'), "refused: 504 not now\n");
    EXPECT_EQ(download("c", 'I'), "c");
    EXPECT_EQ(download("d", 'I'), "d");
    EXPECT_EQ(FTPSendCmd(control, "TYPE A", '2'), 1);
    EXPECT_EQ(download("e", 'I'), "e");
    EXPECT_EQ(FTPSendCmd(control, "USER again", '3'), 1);
    EXPECT_EQ(download("f", 'I'), "f");
    quit(control, server);
}

// The command line may have 16283 characters to pass the access's own check; the exchange
// then takes at most 16281.
TEST_F(Access, PathLengthBoundary) {
    struct Case {
        // "RETR " adds 5 characters. 16276 gives 16281, the longest line that is sent. 16278 gives
        // 16283, which passes the access's check and is then refused by the exchange. 16279 gives
        // 16284 and fails the first check.
        size_t pathLength;
        bool reachesTheServer;
        const char *response;
    } cases[] = {
        {16276, true, "550 too long for us\n"},
        {16278, false, nullptr},
        {16279, false, "Length of path error\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pathLength);
        std::string path(c.pathLength, 'p');
        ScriptedServer server;
        server.greet(kGreeting);
        server.expect("TYPE I", "200 ok\r\n");
        // The first two lengths get as far as PASV and the third does not: its check comes after
        // TYPE and before the data connection.
        if (c.response == nullptr || c.reachesTheServer) {
            server.expectPassive();
        }
        if (c.reachesTheServer) {
            server.expect("RETR " + path, "550 too long for us\r\n");
        }
        server.expect("QUIT", "221 bye\r\n");
        FTPHandle *control = connectTo(server);
        ASSERT_NE(control, nullptr);
        FTPHandle *data = nullptr;
        EXPECT_EQ(LIB_FTPAccess(nullptr, control, &data, path.c_str(), FTPACCESS_RETR, 'I', 0), 0);
        EXPECT_EQ(lastFailure(control),
                  (c.reachesTheServer ? Failure{FTPFAIL_SERVER, 550} : Failure{FTPFAIL_USAGE}));
        if (c.response != nullptr) {
            EXPECT_STREQ(control->response, c.response);
        } else {
            // Refused by the exchange without a word: the reply to PASV stays.
            EXPECT_EQ(std::string(control->response).substr(0, 4), "227 ");
        }
        EXPECT_EQ(data, nullptr);
        quit(control, server);
    }
}

TEST_F(Streaming, WrongDirectionMovesNothing) {
    ScriptedServer server;
    server.greet(kGreeting);
    server.expect("TYPE I", "200 ok\r\n");
    server.expectPassive();
    server.expect("STOR up", "150 go\r\n").receiveData().then("226 stored\r\n");
    server.expect("TYPE A", "200 ok\r\n");
    server.expectPassive();
    server.expect("RETR down", "150 go\r\n").sendData("line\r\n").then("226 sent\r\n");
    server.expect("QUIT", "221 bye\r\n");
    FTPHandle *control = connectTo(server);
    ASSERT_NE(control, nullptr);

    FTPHandle *data = nullptr;
    ASSERT_EQ(LIB_FTPAccess(nullptr, control, &data, "up", FTPACCESS_STOR, 'I', 0), 1);
    char buffer[16] = "untouched";
    // A write handle answers a read with 0, the same value as the end of the data. Only the
    // failure record tells the two apart.
    EXPECT_EQ(LIB_FTPRead(nullptr, data, buffer, sizeof buffer), 0);
    EXPECT_EQ(lastFailure(data).kind, FTPFAIL_USAGE) << "not the end of the data";
    EXPECT_STREQ(buffer, "untouched");
    EXPECT_EQ(LIB_FTPWrite(nullptr, data, "abc", 3), 3);
    EXPECT_EQ(LIB_FTPClose(nullptr, data), 1);

    ASSERT_EQ(LIB_FTPAccess(nullptr, control, &data, "down", FTPACCESS_RETR, 'A', 0), 1);
    EXPECT_EQ(LIB_FTPWrite(nullptr, data, "xyz\n", 4), 0);
    EXPECT_EQ(data->xfered, 0);
    // Six bytes on the wire come back as five. The buffer still held "untouched" before, so the
    // string comparison also shows that a type 'A' read ends its line with a NUL.
    EXPECT_EQ(LIB_FTPRead(nullptr, data, buffer, sizeof buffer), 5);
    EXPECT_STREQ(buffer, "line\n");
    EXPECT_EQ(LIB_FTPClose(nullptr, data), 1);
    EXPECT_STREQ(control->response, "226 sent\n");
    quit(control, server);
    EXPECT_EQ(server.dataReceived(0), "abc");
    // The refused write must not have reached the server over the download's connection.
    EXPECT_EQ(server.dataReceived(1), "");

    EXPECT_EQ(LIB_FTPRead(nullptr, nullptr, buffer, sizeof buffer), 0);
    EXPECT_EQ(LIB_FTPWrite(nullptr, nullptr, buffer, 1), 0);
}

// One type 'A' line per read makes the byte counts exact.
TEST_F(Streaming, ProgressCallsAfterMoreThanCbBytes) {
    struct Case {
        const char *name;
        size_t lineLength; // with its LF
        size_t reads;
        // The totals given to the callback count from the start of the transfer, while the
        // threshold counts from the last call. With reads of 60 the count goes 60, 120 (call,
        // restart), 60, 120 (call at 240), 60. With reads of 50 it reaches exactly 100 without a
        // call and then 150.
        std::vector<int32_t> totals;
    } cases[] = {
        {"reads of 60 with a threshold of 100", 60, 5, {120, 240}},
        {"exactly 100 is not more", 50, 3, {150}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server;
        server.greet(kGreeting);
        server.expect("TYPE A", "200 ok\r\n");
        server.expectPassive();
        server.expect("RETR f", "150 go\r\n")
            .sendData(lines(c.reads, c.lineLength - 1, "\r\n"))
            .then("226 done\r\n");
        server.expect("QUIT", "221 bye\r\n");
        FTPHandle *control = connectTo(server);
        ASSERT_NE(control, nullptr);
        ProgressCalls calls;
        watchProgress(control, calls, 100);

        FTPHandle *data = nullptr;
        ASSERT_EQ(LIB_FTPAccess(nullptr, control, &data, "f", FTPACCESS_RETR, 'A', 0), 1);
        char line[256];
        for (size_t i = 0; i < c.reads; i++) {
            EXPECT_EQ(LIB_FTPRead(nullptr, data, line, sizeof line), (int32_t)c.lineLength);
        }
        EXPECT_EQ(LIB_FTPRead(nullptr, data, line, sizeof line), 0);
        EXPECT_EQ(calls.totals, c.totals);
        EXPECT_EQ(data->xfered, (int32_t)(c.reads * c.lineLength));
        EXPECT_EQ(LIB_FTPClose(nullptr, data), 1);
        quit(control, server);
    }
}

TEST_F(Streaming, CallbackStopsAReadButNotAWrite) {
    ScriptedServer server;
    server.greet(kGreeting);
    server.expect("TYPE A", "200 ok\r\n");
    server.expectPassive();
    server.expect("RETR f", "150 go\r\n").sendData(lines(3, 59, "\r\n")).then("226 done\r\n");
    server.expect("TYPE I", "200 ok\r\n");
    server.expectPassive();
    server.expect("STOR g", "150 go\r\n").receiveData().then("226 stored\r\n");
    server.expect("QUIT", "221 bye\r\n");
    FTPHandle *control = connectTo(server);
    ASSERT_NE(control, nullptr);
    ProgressCalls calls;
    // The same answer of 0 is given to the download and the upload, so the difference in outcome
    // comes from the direction alone.
    calls.result = 0;
    watchProgress(control, calls, 100);

    FTPHandle *data = nullptr;
    ASSERT_EQ(LIB_FTPAccess(nullptr, control, &data, "f", FTPACCESS_RETR, 'A', 0), 1);
    char line[256];
    EXPECT_EQ(LIB_FTPRead(nullptr, data, line, sizeof line), 60);
    // The second line is in the buffer, but the stop wins.
    EXPECT_EQ(LIB_FTPRead(nullptr, data, line, sizeof line), 0);
    EXPECT_EQ(lastFailure(data).kind, FTPFAIL_ABORTED);
    EXPECT_EQ(std::string(line), std::string(59, 'b') + "\n");
    EXPECT_EQ(calls.totals, (std::vector<int32_t>{120}));
    // The stopped read leaves the third line unread. The close still succeeds, because the server
    // has sent its data and answers 226.
    EXPECT_EQ(LIB_FTPClose(nullptr, data), 1);

    // Each write goes on, and the count starts again after every call.
    calls.totals.clear();
    ASSERT_EQ(LIB_FTPAccess(nullptr, control, &data, "g", FTPACCESS_STOR, 'I', 0), 1);
    const std::string block = binaryContent(60);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(LIB_FTPWrite(nullptr, data, block.data(), 60), 60);
    }
    // Writes of 60 count 60, 120, 180, 240. The calls at 120 and 240 both answer 0, and each write
    // still reports its 60 bytes taken.
    EXPECT_EQ(calls.totals, (std::vector<int32_t>{120, 240}));
    EXPECT_EQ(LIB_FTPClose(nullptr, data), 1);
    quit(control, server);
    EXPECT_EQ(server.dataReceived(1), block + block + block + block);
}

// A receive that fails is -1 with the reason, in both types, where the end of the data is 0: a
// connection cut by a reset, and a receive failure of the socket service. What arrived before
// the failure is still delivered.
TEST_F(Streaming, AFailedReceiveIsNotTheEndOfTheData) {
    struct Case {
        const char *name;
        char type;
        bool reset;       // else the socket service fails the receive after the data
        const char *text; // in `response` after the failing read
        Failure failure;
    } cases[] = {
        {"reset, type I",
         'I',
         true,
         "Data connection failed: Connection reset by peer\n",
         {FTPFAIL_CLOSED, ECONNRESET}},
        {"reset, type A",
         'A',
         true,
         "Data connection failed: Connection reset by peer\n",
         {FTPFAIL_CLOSED, ECONNRESET}},
        {"receive failure, type I",
         'I',
         false,
         "Data connection failed: Input/output error\n",
         {FTPFAIL_CLOSED, EIO}},
        {"receive failure, type A",
         'A',
         false,
         "Data connection failed: Input/output error\n",
         {FTPFAIL_CLOSED, EIO}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FaultySockets sockets;
        ScriptedServer server;
        server.greet(kGreeting);
        server.expect(std::string("TYPE ") + c.type, "200 ok\r\n");
        server.expectPassive();
        Step &retr = server.expect("RETR f", "150 go\r\n").sendData("one\r\n");
        if (c.reset) {
            retr.resetData();
        } else {
            // Keeps the data connection open after the line. Without that the server could close
            // it, and the second read would meet an ordinary end before the injected failure.
            retr.stallData(5000);
        }
        retr.then("426 cut\r\n");
        server.expect("QUIT", "221 bye\r\n");
        FTPHandle *control = connectTo(server);
        ASSERT_NE(control, nullptr);

        FTPHandle *data = nullptr;
        ASSERT_EQ(LIB_FTPAccess(nullptr, control, &data, "f", FTPACCESS_RETR, c.type, 0), 1);
        char buffer[256] = "";
        std::string got;
        int32_t n = 0;
        if (c.reset) {
            // The reset may or may not overtake the line; either way the read ends in -1.
            while ((n = LIB_FTPRead(nullptr, data, buffer, sizeof buffer)) > 0) {
                got.append(buffer, (size_t)n);
            }
        } else {
            n = LIB_FTPRead(nullptr, data, buffer, sizeof buffer);
            // n may be -1 here, and as a size_t it would be huge.
            got.append(buffer, n > 0 ? (size_t)n : 0);
            EXPECT_EQ(got, c.type == 'A' ? "one\n" : "one\r\n");
            sockets.faults.failAtRecv = 1;
            n = LIB_FTPRead(nullptr, data, buffer, sizeof buffer);
        }
        EXPECT_EQ(n, -1) << "after " << got.size() << " bytes";
        EXPECT_STREQ(control->response, c.text);
        EXPECT_EQ(lastFailure(data), c.failure);
        EXPECT_EQ(lastFailure(control), c.failure) << "told on the control handle too";
        // The server's 426 decides the close. It also replaces the client's own text and failure,
        // so a caller that wants the receive error must look before closing.
        EXPECT_EQ(LIB_FTPClose(nullptr, data), 0);
        EXPECT_STREQ(control->response, "426 cut\n");
        EXPECT_EQ(lastFailure(control), (Failure{FTPFAIL_SERVER, 426}));
        quit(control, server);
    }
}

// A local file of `size` bytes 'x' for LIB_FTPReadToFile, opened read-write or read-only;
// removed with the object.
class ScratchFile {
  public:
    ScratchFile(size_t size, bool writable) {
        char name[] = "/tmp/skiff-data-XXXXXX";
        int made = mkstemp(name);
        path_ = name;
        EXPECT_EQ(write(made, std::string(size, 'x').data(), size), (ssize_t)size);
        close(made);
        fd_ = open(name, writable ? O_RDWR : O_RDONLY);
    }
    ~ScratchFile() {
        close(fd_);
        unlink(path_.c_str());
    }
    int fd() const { return fd_; }
    std::string contents() const {
        std::string bytes(65536, '\0');
        ssize_t n = pread(fd_, bytes.data(), bytes.size(), 0);
        bytes.resize(n > 0 ? (size_t)n : 0);
        return bytes;
    }

  private:
    std::string path_;
    int fd_ = -1;
};

// Each receive lands at the position given, through the handle's pipe or, where the socket
// service cannot move into a pipe (as under TLS), through a block; the file's own position
// stays, the bytes around are untouched, and a file that refuses the bytes is a local failure.
// The pipe is made only once a whole block has come through memory: a small file never
// makes one.
TEST_F(Streaming, ReadToFileWritesAtThePositionGiven) {
    const std::string first(FTP_RESPONSE_SIZE, 'a');
    for (bool throughPipe : {true, false}) {
        SCOPED_TRACE(throughPipe ? "through the pipe" : "through a block");
        ScriptedServer server;
        server.greet(kGreeting);
        server.expect("TYPE I", "200 ok\r\n");
        server.expectPassive();
        server.expect("RETR f", "150 go\r\n").sendData(first + "hello").then("226 done\r\n");
        server.expect("TYPE I", "200 ok\r\n");
        server.expectPassive();
        server.expect("RETR g", "150 go\r\n").sendData("refused").then("226 done\r\n");
        server.expect("QUIT", "221 bye\r\n");
        FTPHandle *control = connectTo(server);
        ASSERT_NE(control, nullptr);
        auto *const pipeMove = control->socketBase->recvpipe;
        if (!throughPipe) {
            control->socketBase->recvpipe = nullptr;
        }

        ScratchFile file(first.size() + 12, true);
        FTPHandle *data = nullptr;
        ASSERT_EQ(LIB_FTPAccess(nullptr, control, &data, "f", FTPACCESS_RETR, 'I', 0), 1);
        const int64_t blockEnd = 4 + static_cast<int64_t>(first.size());
        int64_t at = 4;
        while (at < blockEnd) {
            int32_t n = LIB_FTPReadToFile(nullptr, data, file.fd(), at,
                                          static_cast<int32_t>(blockEnd - at));
            ASSERT_GT(n, 0);
            EXPECT_EQ(data->receivePipeOpen, 0u) << "no pipe before a whole block";
            at += n;
        }
        int32_t n = LIB_FTPReadToFile(nullptr, data, file.fd(), at, 3);
        EXPECT_GT(n, 0);
        EXPECT_EQ(data->receivePipeOpen, throughPipe ? 1u : 0u);
        for (; n > 0; n = LIB_FTPReadToFile(nullptr, data, file.fd(), at, 3)) {
            EXPECT_LE(n, 3);
            at += n;
        }
        EXPECT_EQ(data->receivePipeOpen, 0u) << "closed at the end of the data";
        EXPECT_EQ(lastFailure(data).kind, FTPFAIL_NONE) << "the end of the data";
        EXPECT_EQ(data->xfered, static_cast<int32_t>(first.size()) + 5);
        EXPECT_EQ(file.contents(), "xxxx" + first + "helloxxx");
        EXPECT_EQ(lseek(file.fd(), 0, SEEK_CUR), 0);
        EXPECT_EQ(LIB_FTPClose(nullptr, data), 1);

        ScratchFile readOnly(4, false);
        ASSERT_EQ(LIB_FTPAccess(nullptr, control, &data, "g", FTPACCESS_RETR, 'I', 0), 1);
        EXPECT_EQ(LIB_FTPReadToFile(nullptr, data, readOnly.fd(), 0, 100), -1);
        EXPECT_EQ(lastFailure(data), (Failure{FTPFAIL_LOCAL, EBADF}));
        EXPECT_STREQ(control->response, "Cannot write to local file: Bad file descriptor\n");
        EXPECT_EQ(readOnly.contents(), "xxxx");
        LIB_FTPClose(nullptr, data);
        control->socketBase->recvpipe = pipeMove;
        quit(control, server);
    }
}

// Nothing moves for a handle or arguments the call cannot take, nor after a stop by the idle
// callback: the bytes of that receive are dropped, not written.
TEST_F(Streaming, ReadToFileRefusals) {
    ScriptedServer server;
    server.greet(kGreeting);
    server.expect("TYPE A", "200 ok\r\n");
    server.expectPassive();
    server.expect("RETR text", "150 go\r\n").sendData("line\r\n").then("226 done\r\n");
    server.expect("TYPE I", "200 ok\r\n");
    server.expectPassive();
    server.expect("RETR f", "150 go\r\n").sendData(std::string(200, 'y')).then("226 done\r\n");
    server.expect("QUIT", "221 bye\r\n");
    FTPHandle *control = connectTo(server);
    ASSERT_NE(control, nullptr);
    ScratchFile file(8, true);

    FTPHandle *data = nullptr;
    ASSERT_EQ(LIB_FTPAccess(nullptr, control, &data, "text", FTPACCESS_RETR, 'A', 0), 1);
    EXPECT_EQ(LIB_FTPReadToFile(nullptr, data, file.fd(), 0, 100), 0);
    EXPECT_EQ(lastFailure(data).kind, FTPFAIL_USAGE) << "type A";
    EXPECT_EQ(LIB_FTPClose(nullptr, data), 1);

    ProgressCalls calls;
    calls.result = 0;
    watchProgress(control, calls, 1);
    ASSERT_EQ(LIB_FTPAccess(nullptr, control, &data, "f", FTPACCESS_RETR, 'I', 0), 1);
    EXPECT_EQ(LIB_FTPReadToFile(nullptr, data, file.fd(), -1, 100), 0);
    EXPECT_EQ(lastFailure(data).kind, FTPFAIL_USAGE) << "a negative position";
    EXPECT_EQ(LIB_FTPReadToFile(nullptr, data, file.fd(), 0, 0), 0);
    EXPECT_EQ(lastFailure(data).kind, FTPFAIL_USAGE) << "no room";
    int32_t n = 0;
    while ((n = LIB_FTPReadToFile(nullptr, data, file.fd(), 0, 300)) > 0) {
    }
    EXPECT_EQ(n, 0);
    EXPECT_EQ(lastFailure(data).kind, FTPFAIL_ABORTED);
    EXPECT_EQ(calls.totals.size(), 1u);
    EXPECT_EQ(file.contents().substr(0, 8), std::string(8, 'x')) << "the stopped receive's bytes";
    LIB_FTPClose(nullptr, data);
    quit(control, server);

    EXPECT_EQ(LIB_FTPReadToFile(nullptr, nullptr, file.fd(), 0, 1), 0);
}

// Past 2 GiB the counters wrap as 32-bit words; the sanitizer build traps an overflow.
TEST_F(Streaming, CountersWrapPastTwoGiB) {
    ScriptedServer server;
    server.greet(kGreeting);
    server.expect("TYPE A", "200 ok\r\n");
    server.expectPassive();
    // These lines end in LF alone; a type 'A' read takes them as lines too, 60 bytes each.
    server.expect("RETR f", "150 go\r\n").sendData(lines(2, 59, "\n")).then("226 done\r\n");
    server.expect("QUIT", "221 bye\r\n");
    FTPHandle *control = connectTo(server);
    ASSERT_NE(control, nullptr);
    ProgressCalls calls;
    // No 32-bit count can be more than INT32_MAX, so this threshold rules out a call before and
    // after the wrap.
    watchProgress(control, calls, INT32_MAX);

    FTPHandle *data = nullptr;
    ASSERT_EQ(LIB_FTPAccess(nullptr, control, &data, "f", FTPACCESS_RETR, 'A', 0), 1);
    // Puts the counters near the limit instead of moving 2 GiB. INT32_MAX - 9 plus 60 lies 51 past
    // the maximum, and since INT32_MAX + 1 wraps to INT32_MIN the result is INT32_MIN + 50.
    data->xfered = INT32_MAX - 9;
    data->xferedSinceCb = INT32_MAX - 9;
    char line[256];
    EXPECT_EQ(LIB_FTPRead(nullptr, data, line, sizeof line), 60);
    EXPECT_EQ(data->xfered, INT32_MIN + 50);
    EXPECT_EQ(data->xferedSinceCb, INT32_MIN + 50);
    EXPECT_EQ(LIB_FTPRead(nullptr, data, line, sizeof line), 60);
    EXPECT_EQ(data->xfered, INT32_MIN + 110);
    EXPECT_TRUE(calls.totals.empty());
    EXPECT_EQ(LIB_FTPClose(nullptr, data), 1);
    quit(control, server);
}

TEST_F(Close, CompletionReplyDecidesTheResult) {
    for (const char *completion : {"226 done\r\n", "451 local error\r\n"}) {
        SCOPED_TRACE(completion);
        ScriptedServer server;
        server.greet(kGreeting);
        server.expect("TYPE I", "200 ok\r\n");
        server.expectPassive();
        // In both rounds the data arrives whole. Only the reply that follows it differs, and the
        // close is what turns it into a result.
        server.expect("RETR f", "150 go\r\n").sendData("x").then(completion);
        server.expect("QUIT", "221 bye\r\n");
        StatusListener listener;
        FTPHandle *control = connectTo(server, listener.port());
        ASSERT_NE(control, nullptr);
        FTPHandle *data = nullptr;
        ASSERT_EQ(LIB_FTPAccess(nullptr, control, &data, "f", FTPACCESS_RETR, 'I', 0), 1);
        EXPECT_EQ(readAll(data), "x");
        EXPECT_EQ(LIB_FTPClose(nullptr, data), completion[0] == '2' ? 1 : 0);
        std::string reply(completion);
        // The response keeps the LF and loses the CR. For "226 done\r\n", 10 characters, the erase
        // at index 8 gives "226 done\n".
        EXPECT_EQ(control->response, reply.erase(reply.size() - 2, 1));
        EXPECT_EQ(lastFailure(control),
                  (completion[0] == '2' ? Failure{FTPFAIL_NONE} : Failure{FTPFAIL_SERVER, 451}));
        std::vector<std::string> texts = listener.texts();
        ASSERT_FALSE(texts.empty());
        EXPECT_EQ(texts.back(), "Close connection...");
        quit(control, server);
    }
}

// Closing the control handle mid-transfer ends both connections without QUIT and without
// waiting for the completion reply, and releases everything.
TEST_F(Close, ControlHandleWithATransferOpen) {
    StatusListener listener;
    ScriptedServer server;
    server.greet(kGreeting);
    server.expect("TYPE I", "200 ok\r\n");
    server.expectPassive();
    // No completion reply and no QUIT step follow, and the data connection stays open without more
    // data. A close that waited for either would be held up by the stall.
    server.expect("RETR f", "150 go\r\n").sendData(binaryContent(1000)).stallData(5000);
    FTPHandle *control = connectTo(server, listener.port());
    ASSERT_NE(control, nullptr);
    FTPHandle *data = nullptr;
    ASSERT_EQ(LIB_FTPAccess(nullptr, control, &data, "f", FTPACCESS_RETR, 'I', 0), 1);
    char some[10];
    EXPECT_GT(LIB_FTPRead(nullptr, data, some, sizeof some), 0);
    size_t postsBefore = listener.texts().size();

    // Closing a control handle gives 0, unlike a data handle, where 1 means the transfer
    // completed.
    EXPECT_EQ(LIB_FTPClose(nullptr, control), 0);
    // quit cannot be used after this, since the control handle is gone and the script has no QUIT.
    EXPECT_TRUE(server.wait()) << server.failure();
    EXPECT_EQ(server.controlReceived(), "TYPE I\r\nPASV\r\nRETR f\r\n");
    std::vector<std::string> texts = listener.texts();
    EXPECT_EQ(std::vector<std::string>(texts.begin() + (long)postsBefore, texts.end()),
              (std::vector<std::string>{"Close connection...", "Close connection..."}));
}

TEST_F(Close, HandlesOfNoKnownKind) {
    EXPECT_EQ(LIB_FTPClose(nullptr, nullptr), 0);
    // The record belongs to the unique_ptr, so a close that freed it would lead to a second
    // delete. For a kind it does not know, the close has to leave the memory alone, and the result
    // is 1.
    auto odd = std::make_unique<FTPHandle>();
    odd->kind = 7;
    odd->sock = 0;
    EXPECT_EQ(LIB_FTPClose(nullptr, odd.get()), 1);
    // A blank record from LIB_FTPInit is released like any control handle.
    FTPHandle *blank = LIB_FTPInit(nullptr);
    ASSERT_NE(blank, nullptr);
    EXPECT_EQ(LIB_FTPClose(nullptr, blank), 0);
}
