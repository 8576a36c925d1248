// The command exchange against the scripted server: exact lines on the wire, multi-line
// replies, status posts in order, the command length limit, and the bounds of one reply: lines
// longer than the buffer, replies that never end.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control/exchange.h"
#include "tests/control/session.h"

using controltest::Session;
using controltest::SessionOptions;
using skifftest::endlessly;
using skifftest::inPieces;
using skifftest::Reply;

// The script gives the server one answer per command, and two records are then compared: the raw
// bytes the server received and the texts posted to the listener. They differ on purpose. The wire
// carries all four commands, while the posts leave out both NOOP exchanges and the password.
TEST(Exchange, LinesOnTheWireAndPostsInOrder) {
    Session session;
    session.server().expect("CWD /pub", "250 CWD ok\r\n");
    session.server().expect("NOOP", "200 NOOP ok\r\n");
    // A command that merely begins with NOOP is as silent as NOOP itself: neither this line nor
    // its reply is in the list of posts below.
    session.server().expect("NOOPS later", "200 still silent\r\n");
    session.server().expect("PASS secret", "230 in\r\n");
    ASSERT_NE(session.connect(), nullptr);
    FTPHandle *handle = session.handle;
    EXPECT_EQ(FTPSendCmd(handle, "CWD /pub", '2'), 1);
    EXPECT_EQ(FTPSendCmd(handle, "NOOP", '2'), 1);
    // Silent means not posted; the reply is still stored in the handle, its CR LF shortened to LF.
    EXPECT_STREQ(LIB_FTPGetLastMessage(nullptr, handle), "200 NOOP ok\n");
    EXPECT_EQ(FTPSendCmd(handle, "NOOPS later", '2'), 1);
    EXPECT_EQ(FTPSendCmd(handle, "PASS secret", '2'), 1);
    // finish() has to run before the comparisons, because QUIT belongs to the expected bytes and
    // QUIT with its reply to the expected posts.
    session.finish();
    EXPECT_EQ(session.controlReceived(),
              "CWD /pub\r\nNOOP\r\nNOOPS later\r\nPASS secret\r\nQUIT\r\n");
    EXPECT_EQ(session.listener.texts(),
              (std::vector<std::string>{"Connecting....", "Opening socket...",
                                        "Connected to server: 127.0.0.1", "220 ready\n",
                                        "CWD /pub\r\n", "250 CWD ok\n", "PASS\r\n", "230 in\n",
                                        "QUIT\r\n", "221 bye\n"}));
}

// A reply whose fourth character is a hyphen goes on until a line with the same three digits and a
// space. So in the second case neither "231 other code" nor "230x" ends the 230 reply, and "230
// done" does. "2501 complete" has a digit in fourth place and is therefore a whole reply of one
// line.
TEST(Exchange, MultiLineReplies) {
    // `expected` is the first digit that makes the exchange return 1. With '2' expected, "550 not
    // here" gives 0, yet the line is stored and posted like a success.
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
    // The steps are scripted in table order, and the second loop must send the commands in that
    // same order to meet its own replies.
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
        // Stops the test here if a post is missing, since size() is unsigned and size() - 2 would
        // wrap to a huge index.
        ASSERT_GE(texts.size(), 2u);
        EXPECT_EQ(texts[texts.size() - 2], command + "\r\n");
        EXPECT_EQ(texts.back(), c.response);
    }
    session.finish();
}

TEST(Exchange, StatusTextsAreCutTo99Characters) {
    const std::string exact(97, 'a');  // with CR LF: 99 characters
    const std::string longer(98, 'b'); // with CR LF: 100
    // 4 + 150 characters and an LF make the 155 that the handle stores; the CR is dropped.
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
    // Two posts for each of the two commands, then QUIT and its reply.
    ASSERT_EQ(posts.size(), 6u);
    EXPECT_EQ(posts[0], exact + "\r\n");
    // 98 + 2 is one over the limit, so the LF is lost and the CR stays as the last character.
    EXPECT_EQ(posts[2], longer + "\r");
    // The reply is cut in the post only: "250 " and 95 of the 150 letters.
    EXPECT_EQ(posts[3], reply.substr(0, 99));
}

// With CR LF the longest command makes a line of 16283 characters, the same size as the longest
// reply line the handle keeps. One character more is refused whole, not shortened.
TEST(Exchange, CommandLengthLimit) {
    const std::string longest(16281, 'x');
    const std::string tooLong(16282, 'y');
    Session session;
    session.server().expect(longest, "500 what\r\n");
    ASSERT_NE(session.connect(), nullptr);
    // The server's 500 counts as success because '5' is the expected digit. The 0 two lines on can
    // then only mean the refusal, not a wrong first digit.
    EXPECT_EQ(FTPSendCmd(session.handle, longest.c_str(), '5'), 1);
    size_t posts = session.listener.texts().size();
    EXPECT_EQ(FTPSendCmd(session.handle, tooLong.c_str(), '5'), 0);
    // The refused command leaves the earlier reply in place, and the unchanged post count shows
    // that it was not announced either.
    EXPECT_STREQ(session.handle->response, "500 what\n");
    EXPECT_EQ(session.listener.texts().size(), posts);
    session.finish();
    EXPECT_EQ(session.controlReceived(), longest + "\r\nQUIT\r\n");
}

// A line longer than the buffer counts as one line, so the replies after it stay in step: the
// refused delete is no success read from MKD's reply.
TEST(Exchange, LineLongerThanTheBufferIsOneLine) {
    const std::string huge(20000, 'n');
    Session session;
    // The words after the n's lie beyond what the buffer holds. They must be read and dropped up
    // to the line end, or they would be taken for the start of MKD's reply.
    session.server().expect("CWD missing", "550 " + huge + ": No such file or directory\r\n");
    session.server().expect("MKD new", "257 \"/new\" created\r\n");
    session.server().expect("DELE new", "550 Permission denied\r\n");
    ASSERT_NE(session.connect(), nullptr);
    EXPECT_EQ(LIB_FTPChdir(nullptr, session.handle, "missing"), 0);
    // The first characters that fit, ended by an LF like every reply line.
    EXPECT_EQ(std::string(session.handle->response), "550 " + huge.substr(0, 16278) + "\n");
    EXPECT_EQ(LIB_FTPMakeDir(nullptr, session.handle, "new"), 1);
    EXPECT_STREQ(session.handle->response, "257 \"/new\" created\n");
    EXPECT_EQ(LIB_FTPDeleteFile(nullptr, session.handle, "new"), 0);
    EXPECT_STREQ(session.handle->response, "550 Permission denied\n");
    session.finish();
}

// Each over-long reply is followed by a NOOP with a reply of its own. Any remainder left unread
// would turn up in place of "200 in step", so the second exchange proves that the whole line was
// consumed.
TEST(Exchange, LinesAroundTheBufferSize) {
    const std::string fits(16282 - 4, 'f');    // with "211 " and LF: 16283 characters
    // 4 + 16279 characters fill all 16283 places, so one letter has to give way to the LF;
    // substr(1) in the expected text takes that one away.
    const std::string oneOver(16283 - 4, 'o'); // no room left for its LF
    // In the last case the line end comes only after 40000 letters, sent in two pieces. The first
    // 16278 c's are kept and no d, however the receives divide the line.
    struct Case {
        const char *name;
        Reply reply;
        std::string response;
    } cases[] = {
        {"the longest line that fits", "211 " + fits + "\r\n", "211 " + fits + "\n"},
        {"one character more", "211 " + oneOver + "\r\n", "211 " + oneOver.substr(1) + "\n"},
        {"an over-long first line of a multi-line reply",
         "211-" + std::string(40000, 'a') + "\r\n211-" + std::string(17000, 'b') +
             "\r\n211 End\r\n",
         "211 End\n"},
        {"an over-long final line in pieces",
         inPieces({"211-x\r\n211 " + std::string(20000, 'c'), std::string(20000, 'd') + "\r\n"},
                  20),
         "211 " + std::string(16278, 'c') + "\n"},
    };
    Session session;
    for (const Case &c : cases) {
        session.server().expect(std::string("SITE ") + c.name, c.reply);
        session.server().expect("NOOP", "200 in step\r\n");
    }
    ASSERT_NE(session.connect(), nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FTPSendCmd(session.handle, (std::string("SITE ") + c.name).c_str(), '2'), 1);
        EXPECT_EQ(std::string(session.handle->response), c.response);
        EXPECT_EQ(FTPSendCmd(session.handle, "NOOP", '2'), 1);
        EXPECT_STREQ(session.handle->response, "200 in step\n");
    }
    session.finish();
}

// A reply that never ends takes a bounded time or a bounded number of bytes; past either the
// exchange fails with the library's text and the connection is closed, so nothing of the rest
// can be read as a later reply.
TEST(Exchange, ReplyThatNeverEndsClosesTheConnection) {
    // One block is 1000 lines of 66 bytes, so roughly sixteen blocks reach the limit of 1048576
    // bytes. The hyphen in each line keeps the reply open.
    const std::string manyLines = [] {
        std::string lines;
        for (int i = 0; i < 1000; i++) {
            lines += "211-" + std::string(60, 'm') + "\r\n";
        }
        return lines;
    }();
    const char *tooLong = "Reply longer than 1048576 bytes, connection closed\n";
    const char *tooSlow = "Reply not complete within 300 ms, connection closed\n";
    // The first three cases send without a pause and run into the byte limit. The others stay far
    // below it and run into the deadline. The trickle keeps bytes arriving every 20 ms, so a limit
    // on the wait for a single receive would not end it; the 300 ms have to cover the reply as a
    // whole.
    struct Case {
        const char *name;
        Reply reply;
        int32_t deadline; // -1: the default
        const char *response;
    } cases[] = {
        {"endless fast multi-line reply", endlessly("211-Help\r\n", manyLines, 0), -1, tooLong},
        {"endless single line", endlessly("211 ", std::string(65536, 'z'), 0), -1, tooLong},
        {"endless long lines", endlessly("211-", std::string(65536, 'z') + "\r\n", 0), -1, tooLong},
        {"one line every 50 ms", endlessly("211-Help\r\n", "211-more\r\n", 50), 300, tooSlow},
        {"a trickle of one byte every 20 ms", endlessly("2", "1", 20), 300, tooSlow},
        {"an over-long line, then a trickle", endlessly("211 " + std::string(20000, 't'), "t", 20),
         300, tooSlow},
        {"silence", "", 300, tooSlow},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // No QUIT step is scripted, because the client has closed the connection by the time
        // finish() runs.
        Session session({.quitStep = false});
        session.server().expect("HELP", c.reply);
        ASSERT_NE(session.connect(), nullptr);
        if (c.deadline >= 0) {
            EXPECT_EQ(LIB_FTPOptions(nullptr, session.handle, FTPOPT_REPLYDEADLINE, c.deadline), 1);
        }
        EXPECT_EQ(LIB_FTPHelp(nullptr, session.handle), 0);
        EXPECT_STREQ(session.handle->response, c.response);
        // The comparison is between pointers, not texts. It works because the table takes its
        // `response` from these same two variables; a literal with equal text could choose the
        // wrong kind.
        EXPECT_EQ(controltest::lastFailure(session.handle).kind,
                  c.response == tooLong ? FTPFAIL_PROTOCOL : FTPFAIL_TIMEOUT);
        EXPECT_EQ(session.handle->sock, -1);
        // The next exchange fails at once and sends nothing.
        EXPECT_EQ(LIB_FTPNoop(nullptr, session.handle), 0);
        session.finish();
        EXPECT_EQ(session.controlReceived(), "HELP\r\n");
        std::vector<std::string> posts = session.postsAfterConnect();
        // The failure text is posted where the reply would have been, and neither the failed NOOP
        // nor finish() adds a post.
        EXPECT_EQ(posts, (std::vector<std::string>{"HELP\r\n", std::string(c.response)}));
    }
}

// 0 takes the deadline away: a reply slower than an earlier deadline is read whole, and the
// byte bound still holds.
TEST(Exchange, ReplyDeadlineZeroMeansNone) {
    Session session({.quitStep = false});
    // The pieces come 150 ms apart, so the reply takes longer than the 100 ms set first and would
    // fail if that deadline were still in force.
    session.server().expect("STAT", inPieces({"211-a\r\n", "211-b\r\n", "211 c\r\n"}, 150));
    // A single line without an end. Sixteen repeats of 65536 bytes are exactly 1048576, so with
    // the four bytes in front the limit is passed during the sixteenth.
    session.server().expect("HELP", endlessly("214-", std::string(65536, 'h'), 0));
    ASSERT_NE(session.connect(), nullptr);
    EXPECT_EQ(LIB_FTPOptions(nullptr, session.handle, FTPOPT_REPLYDEADLINE, 100), 1);
    EXPECT_EQ(LIB_FTPOptions(nullptr, session.handle, FTPOPT_REPLYDEADLINE, 0), 1);
    EXPECT_EQ(FTPSendCmd(session.handle, "STAT", '2'), 1);
    EXPECT_STREQ(session.handle->response, "211 c\n");
    EXPECT_EQ(LIB_FTPHelp(nullptr, session.handle), 0);
    EXPECT_STREQ(session.handle->response, "Reply longer than 1048576 bytes, connection closed\n");
    session.finish();
}
