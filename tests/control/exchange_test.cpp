// The command exchange over a socketpair: refused command texts, whole lines under short
// sends, send failures, and handles that cannot send.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control/exchange.h"
#include "tests/support/fixtures.h"

using controltest::FaultySockets;
using controltest::PairedHandle;
using controltest::StatusListener;

namespace {

// A control handle on a socketpair whose status messages go to `listener`.
struct Connection {
    StatusListener listener;
    PairedHandle pair{FTPKIND_CONTROL};
    Connection() {
        pair.handle()->notifyPort = listener.port();
        pair.handle()->replyPort = CreateMsgPort();
        strcpy(pair.handle()->response, "220 ready\n");
    }
    ~Connection() { DeleteMsgPort(pair.handle()->replyPort); }
    FTPHandle *handle() const { return pair.handle(); }
};

} // namespace

TEST(FTPSendCmd, RefusesLineBreaksBeforeSending) {
    for (const char *cmd : {"DELE a\r\nDELE b", "USER a\nPASS b", "CWD x\r", "\n"}) {
        SCOPED_TRACE(cmd);
        Connection connection;
        connection.pair.peerSend("250 ok\r\n");
        EXPECT_EQ(FTPSendCmd(connection.handle(), cmd, '2'), 0);
        EXPECT_STREQ(connection.handle()->response, "Command contains a line break\n");
        EXPECT_EQ(connection.pair.peerReceived(), "");
        EXPECT_TRUE(connection.pair.recorder().recvRooms.empty());
        EXPECT_TRUE(connection.listener.received().empty());
    }
}

TEST(FTPSendCmd, ShortSendsStillSendTheWholeLine) {
    FaultySockets faulty;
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
    EXPECT_STREQ(connection.handle()->response, "220 ready\n");
    EXPECT_TRUE(connection.pair.recorder().recvRooms.empty());
    EXPECT_EQ(connection.listener.texts(), std::vector<std::string>{"CWD pub\r\n"});
}

TEST(FTPSendCmd, UnreadableReplyIsStillPosted) {
    Connection connection;
    connection.pair.peerSend("250-first line\r\n");
    connection.pair.peerEndSending();
    EXPECT_EQ(FTPSendCmd(connection.handle(), "CWD pub", '2'), 0);
    EXPECT_EQ(connection.listener.texts(),
              (std::vector<std::string>{"CWD pub\r\n", "250-first line\n"}));
}

TEST(FTPSendCmd, HandlesThatCannotSend) {
    for (uint32_t kind : {FTPKIND_READ, FTPKIND_WRITE}) {
        PairedHandle pair(kind);
        EXPECT_EQ(FTPSendCmd(pair.handle(), "NOOP", '2'), 0);
        EXPECT_EQ(pair.peerReceived(), "");
    }
    // A blank record has no socket service yet.
    FTPHandle *blank = LIB_FTPInit(nullptr);
    EXPECT_EQ(FTPSendCmd(blank, "NOOP", '2'), 0);
    EXPECT_EQ(blank->response[0], '\0');
    EXPECT_EQ(LIB_FTPQuit(nullptr, blank), 1);
}

TEST(ReadResp, ShortLinesAreCompleteReplies) {
    for (const char *reply : {"2\n", "2\r\n"}) {
        SCOPED_TRACE(reply);
        Connection connection;
        // What stays behind the terminator of a short line must not count as a hyphen.
        strcpy(connection.handle()->response, "230-stale\n");
        connection.pair.peerSend(reply);
        connection.pair.peerEndSending();
        EXPECT_EQ(readResp(connection.handle(), reply[0]), 1);
    }
}
