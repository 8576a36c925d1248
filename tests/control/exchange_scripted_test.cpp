// The command exchange against the scripted server: exact lines on the wire, multi-line
// replies, status posts in order, and the command length limit.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control/exchange.h"
#include "tests/control/session.h"

using controltest::Session;
using skifftest::inPieces;
using skifftest::Reply;

TEST(Exchange, LinesOnTheWireAndPostsInOrder) {
    Session session;
    session.server().expect("CWD /pub", "250 CWD ok\r\n");
    session.server().expect("NOOP", "200 NOOP ok\r\n");
    session.server().expect("NOOPS later", "200 still silent\r\n");
    session.server().expect("PASS secret", "230 in\r\n");
    ASSERT_NE(session.connect(), nullptr);
    FTPHandle *handle = session.handle;
    EXPECT_EQ(FTPSendCmd(handle, "CWD /pub", '2'), 1);
    EXPECT_EQ(FTPSendCmd(handle, "NOOP", '2'), 1);
    EXPECT_STREQ(LIB_FTPGetLastMessage(nullptr, handle), "200 NOOP ok\n");
    EXPECT_EQ(FTPSendCmd(handle, "NOOPS later", '2'), 1);
    EXPECT_EQ(FTPSendCmd(handle, "PASS secret", '2'), 1);
    session.finish();
    EXPECT_EQ(session.controlReceived(),
              "CWD /pub\r\nNOOP\r\nNOOPS later\r\nPASS secret\r\nQUIT\r\n");
    EXPECT_EQ(session.listener.texts(),
              (std::vector<std::string>{"Connecting....", "Opening socket...",
                                        "Connected to server: 127.0.0.1", "220 ready\n",
                                        "CWD /pub\r\n", "250 CWD ok\n", "PASS\r\n", "230 in\n",
                                        "QUIT\r\n", "221 bye\n"}));
}

TEST(Exchange, MultiLineReplies) {
    struct Case {
        const char *name;
        Reply reply;
        char expected;
        int32_t result;
        const char *response;
    } cases[] = {
        {"three lines", "220-one\r\n220-two\r\n220 three\r\n", '2', 1, "220 three\n"},
        {"foreign and same-code-hyphen lines inside",
         "230-Welcome\r\n plain text\r\n230-more\r\n231 other code\r\n230x\r\n230 done\r\n", '2', 1,
         "230 done\n"},
        {"final line split across two sends", inPieces({"250-a\r\n250 fin", "al line\r\n"}), '2', 1,
         "250 final line\n"},
        {"fourth character not a hyphen", "2501 complete\r\n", '2', 1, "2501 complete\n"},
        {"another first digit", "550-no\r\n550 not here\r\n", '2', 0, "550 not here\n"},
        {"bare LF line end", "331 need password\n", '3', 1, "331 need password\n"},
    };
    Session session;
    for (const Case &c : cases) {
        session.server().expect(std::string("SITE ") + c.name, c.reply);
    }
    ASSERT_NE(session.connect(), nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string command = std::string("SITE ") + c.name;
        EXPECT_EQ(FTPSendCmd(session.handle, command.c_str(), c.expected), c.result);
        EXPECT_STREQ(session.handle->response, c.response);
        // Two posts per exchange: the command and the final reply line.
        std::vector<std::string> texts = session.listener.texts();
        ASSERT_GE(texts.size(), 2u);
        EXPECT_EQ(texts[texts.size() - 2], command + "\r\n");
        EXPECT_EQ(texts.back(), c.response);
    }
    session.finish();
}

TEST(Exchange, StatusTextsAreCutTo99Characters) {
    const std::string exact(97, 'a');  // with CR LF: 99 characters
    const std::string longer(98, 'b'); // with CR LF: 100
    const std::string reply = "250 " + std::string(150, 'r') + "\r\n";
    Session session;
    session.server().expect(exact, "250 ok\r\n");
    session.server().expect(longer, reply);
    ASSERT_NE(session.connect(), nullptr);
    FTPSendCmd(session.handle, exact.c_str(), '2');
    FTPSendCmd(session.handle, longer.c_str(), '2');
    EXPECT_EQ(strlen(session.handle->response), 155u); // the handle keeps the whole line
    session.finish();
    std::vector<std::string> posts = session.postsAfterConnect();
    ASSERT_EQ(posts.size(), 6u);
    EXPECT_EQ(posts[0], exact + "\r\n");
    EXPECT_EQ(posts[2], longer + "\r");
    EXPECT_EQ(posts[3], reply.substr(0, 99));
}

TEST(Exchange, CommandLengthLimit) {
    const std::string longest(16281, 'x');
    const std::string tooLong(16282, 'y');
    Session session;
    session.server().expect(longest, "500 what\r\n");
    ASSERT_NE(session.connect(), nullptr);
    EXPECT_EQ(FTPSendCmd(session.handle, longest.c_str(), '5'), 1);
    size_t posts = session.listener.texts().size();
    EXPECT_EQ(FTPSendCmd(session.handle, tooLong.c_str(), '5'), 0);
    EXPECT_STREQ(session.handle->response, "500 what\n");
    EXPECT_EQ(session.listener.texts().size(), posts);
    session.finish();
    EXPECT_EQ(session.controlReceived(), longest + "\r\nQUIT\r\n");
}
