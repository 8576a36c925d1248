// The command exchange over a socketpair: refused command texts, whole lines under short
// sends, send failures, and handles that cannot send.
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "control/exchange.h"
#include "control/reply_lines.h"
#include "tests/support/fixtures.h"

using controltest::FaultySockets;
using controltest::PairedHandle;
using controltest::StatusListener;

namespace {

// A control handle on a socketpair whose status messages go to `listener`.
struct Connection {
    // Declared before `pair` so that it is destroyed after it: the handle in `pair` holds this
    // listener's port.
    StatusListener listener;
    PairedHandle pair{FTPKIND_CONTROL};
    Connection() {
        pair.handle()->notifyPort = listener.port();
        // Created here and deleted in the destructor, whose body runs before `pair` is destroyed.
        pair.handle()->replyPort = CreateMsgPort();
        // A known earlier reply, which lets a test tell whether a call replaced `response` or left
        // it alone.
        strcpy(pair.handle()->response, "220 ready\n");
    }
    ~Connection() { DeleteMsgPort(pair.handle()->replyPort); }
    FTPHandle *handle() const { return pair.handle(); }
};

} // namespace

// The refusal shows in the handle alone: text and failure kind are set, but nothing is sent,
// received or posted.
TEST(FTPSendCmd, RefusesLineBreaksBeforeSending) {
    for (const char *cmd : {"DELE a\r\nDELE b", "USER a\nPASS b", "CWD x\r", "\n"}) {
        SCOPED_TRACE(cmd);
        Connection connection;
        // A success reply is already waiting, so a call that went on to read would find it, and
        // the empty list of receives below would not hold.
        connection.pair.peerSend("250 ok\r\n");
        EXPECT_EQ(FTPSendCmd(connection.handle(), cmd, '2'), 0);
        EXPECT_STREQ(connection.handle()->response, "Command contains a line break\n");
        EXPECT_EQ(controltest::lastFailure(connection.handle()).kind, FTPFAIL_USAGE);
        EXPECT_EQ(connection.pair.peerReceived(), "");
        EXPECT_TRUE(connection.pair.recorder().recvRooms.empty());
        EXPECT_TRUE(connection.listener.received().empty());
    }
}

TEST(FTPSendCmd, ShortSendsStillSendTheWholeLine) {
    FaultySockets faulty;
    // The line is 8 bytes with CR LF. At no more than 3 bytes a send, the lengths asked for are 8,
    // then 8 - 3 = 5, then 5 - 3 = 2.
    faulty.faults.shortSendLimit = 3;
    Connection connection;
    connection.pair.peerSend("200 Type set to I.\r\n");
    EXPECT_EQ(FTPSendCmd(connection.handle(), "TYPE I", '2'), 1);
    EXPECT_EQ(connection.pair.peerReceived(), "TYPE I\r\n");
    EXPECT_EQ(connection.pair.recorder().sendLengths, (std::vector<int32_t>{8, 5, 2}));
}

TEST(FTPSendCmd, SendFailureReadsNoReply) {
    FaultySockets faulty;
    Connection connection;
    connection.pair.peerSend("250 ok\r\n");
    faulty.faults.failAtSend = 1;
    EXPECT_EQ(FTPSendCmd(connection.handle(), "CWD pub", '2'), 0);
    // The old text stays and the waiting "250 ok" is not read, so a caller has to go by the result
    // and the failure, not by `response`.
    EXPECT_STREQ(connection.handle()->response, "220 ready\n");
    EXPECT_EQ(controltest::lastFailure(connection.handle()),
              (controltest::Failure{FTPFAIL_CLOSED, EIO}));
    EXPECT_TRUE(connection.pair.recorder().recvRooms.empty());
    // The command is posted although its send failed, and no second post follows for a reply.
    EXPECT_EQ(connection.listener.texts(), std::vector<std::string>{"CWD pub\r\n"});
}

// No older reply passes for the missing one: `response` and the post say why none came, and
// there is no whole reply to read.
TEST(FTPSendCmd, AMissingReplyIsNamedNotTakenFromBefore) {
    struct Case {
        const char *what;
        const char *peerSends;
        bool peerCloses;
        const char *text;
    } cases[] = {
        {"closed without a byte", "", true, FTP_TEXT_REPLY_CLOSED},
        {"closed inside a multi-line reply", "250-first line\r\n", true, FTP_TEXT_REPLY_CLOSED},
        {"a receive that times out", "250-first line\r\n", false, FTP_TEXT_REPLY_TIMED_OUT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Connection connection;
        connection.handle()->response[0] = '\0';
        connection.pair.peerSend("211 earlier\r\n");
        // Puts a complete reply into the handle first, so that there is something older which
        // could be mistaken for the answer to CWD.
        ASSERT_EQ(readResp(connection.handle(), '2'), 1);
        connection.pair.peerSend(c.peerSends);
        if (c.peerCloses) {
            connection.pair.peerEndSending();
        } else {
            // 100000 microseconds, a tenth of a second. The peer stays open in this case, so
            // without a limit on the socket the receive would go on waiting.
            timeval limit = {0, 100000};
            ASSERT_EQ(setsockopt(connection.handle()->sock, SOL_SOCKET, SO_RCVTIMEO, &limit,
                                 sizeof limit),
                      0);
        }
        EXPECT_EQ(FTPSendCmd(connection.handle(), "CWD pub", '2'), 0);
        EXPECT_STREQ(connection.handle()->response, c.text);
        EXPECT_EQ(controltest::lastFailure(connection.handle()).kind,
                  c.peerCloses ? FTPFAIL_CLOSED : FTPFAIL_TIMEOUT);
        EXPECT_EQ(connection.listener.texts(), (std::vector<std::string>{"CWD pub\r\n", c.text}));
        // Filled beforehand to show that a result of 0 comes with an empty string written to the
        // caller's buffer.
        char whole[64] = "untouched";
        EXPECT_EQ(LIB_FTPGetLastReply(nullptr, connection.handle(), whole, sizeof whole), 0);
        EXPECT_STREQ(whole, "");
    }
}

// Every line of a multi-line reply is kept, `response` holding the last; the copy is cut to
// the caller's buffer and says how long the whole is.
TEST(LIB_FTPGetLastReply, CopiesTheWholeReply) {
    Connection connection;
    // 50 characters: 14 + 6 + 6 + 16 + 8, with each CR LF counted as one LF. Lines without a code
    // are kept as they came.
    const std::string whole = "211-Features:\n MDTM\n SIZE\n211-still going\n211 End\n";
    connection.pair.peerSend("211-Features:\r\n MDTM\r\n SIZE\r\n211-still going\r\n211 End\r\n");
    ASSERT_EQ(FTPSendCmd(connection.handle(), "FEAT", '2'), 1);
    EXPECT_STREQ(connection.handle()->response, "211 End\n");

    char buffer[128];
    EXPECT_EQ(LIB_FTPGetLastReply(nullptr, connection.handle(), buffer, sizeof buffer),
              static_cast<int32_t>(whole.size()));
    EXPECT_EQ(buffer, whole);
    // Room for 6 means five characters and the terminator, while the result is still the full 50.
    EXPECT_EQ(LIB_FTPGetLastReply(nullptr, connection.handle(), buffer, 6), whole.size());
    EXPECT_STREQ(buffer, "211-F");
    // A null buffer of size 0 is allowed, so a caller can ask for the length first and allocate
    // afterwards.
    EXPECT_EQ(LIB_FTPGetLastReply(nullptr, connection.handle(), nullptr, 0), whole.size());
    EXPECT_STREQ(connection.handle()->response, "211 End\n") << "response stays as it was";

    // The next reply replaces it.
    connection.pair.peerSend("250 ok\r\n");
    ASSERT_EQ(FTPSendCmd(connection.handle(), "CWD x", '2'), 1);
    EXPECT_EQ(LIB_FTPGetLastReply(nullptr, connection.handle(), buffer, sizeof buffer), 7);
    EXPECT_STREQ(buffer, "250 ok\n");

    PairedHandle data(FTPKIND_READ);
    // -1 marks a handle that has no replies to give, a data handle or null, as distinct from the 0
    // of a control handle whose reply is missing.
    EXPECT_EQ(LIB_FTPGetLastReply(nullptr, data.handle(), buffer, sizeof buffer), -1);
    EXPECT_EQ(LIB_FTPGetLastReply(nullptr, nullptr, buffer, sizeof buffer), -1);
}

// Data handles are refused as wrong use and their peer sees no byte. A record that was never
// connected is refused too, with `response` left empty.
TEST(FTPSendCmd, HandlesThatCannotSend) {
    for (uint32_t kind : {FTPKIND_READ, FTPKIND_WRITE}) {
        PairedHandle pair(kind);
        EXPECT_EQ(FTPSendCmd(pair.handle(), "NOOP", '2'), 0);
        EXPECT_EQ(controltest::lastFailure(pair.handle()).kind, FTPFAIL_USAGE);
        EXPECT_EQ(pair.peerReceived(), "");
    }
    // A blank record has no socket service yet.
    FTPHandle *blank = LIB_FTPInit(nullptr);
    EXPECT_EQ(FTPSendCmd(blank, "NOOP", '2'), 0);
    EXPECT_EQ(blank->response[0], '\0');
    // Quitting works on a record that was never connected, and it is what releases the record.
    EXPECT_EQ(LIB_FTPQuit(nullptr, blank), 1);
}

// Each reply is shorter than a three-digit code, so there is no fourth character to test for a
// hyphen.
TEST(ReadResp, ShortLinesAreCompleteReplies) {
    for (const char *reply : {"2\n", "2\r\n"}) {
        SCOPED_TRACE(reply);
        Connection connection;
        // What stays behind the terminator of a short line must not count as a hyphen.
        strcpy(connection.handle()->response, "230-stale\n");
        connection.pair.peerSend(reply);
        // With the sending side ended, a reader that wrongly expects more lines meets the end of
        // the stream and fails instead of waiting.
        connection.pair.peerEndSending();
        EXPECT_EQ(readResp(connection.handle(), reply[0]), 1);
    }
}
