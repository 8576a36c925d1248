// The script itself: order, exact bytes both ways, and how a deviation is caught.

#include "tests/scripted_server/plain_client.h"
#include "tests/support/scripted_server.h"

#include <functional>
#include <gtest/gtest.h>

namespace skifftest {
namespace {

// The client checks every reply before its next send, so a step played out of turn shows at the
// line that caused it. The verdict and the record are read only after the client has closed.
TEST(ScriptedServerScript, PlaysStepsInOrderAndRecordsTheWireText) {
    ScriptedServer server;
    server.greet("220 ready\r\n");
    server.expect("USER bob", "331 password\r\n");
    server.expect("PASS secret", "230-welcome\r\n230-second line\r\n230 ok\r\n");
    // Only the start of the line is fixed here: "SITE CHMOD 644 x" matches, whatever follows the
    // blank.
    server.expectPrefix("SITE ", "200 done\r\n");
    // The predicate gets the line without its line end: the client sends "NOOP\r\n" and the
    // comparison is with "NOOP".
    server.expectIf(
        "an upper-case NOOP", [](const std::string &line) { return line == "NOOP"; },
        "200 noop\r\n");
    server.start();

    PlainClient client;
    ASSERT_TRUE(client.connect(server.address(), server.port()));
    EXPECT_EQ(client.receiveUntil("\r\n"), "220 ready\r\n");
    client.send("USER bob\r\n");
    EXPECT_EQ(client.receiveUntil("\r\n"), "331 password\r\n");
    // A command arriving in two pieces is still one line.
    client.send("PASS se");
    client.send("cret\r\n");
    // Waits for the final line's text, because a bare "\r\n" could already match after
    // "230-welcome" and leave the rest of the reply for the next check.
    EXPECT_EQ(client.receiveUntil("230 ok\r\n"), "230-welcome\r\n230-second line\r\n230 ok\r\n");
    // Two commands in one send: the server has to split them and keep the second for the following
    // step. Waiting for the last reply collects both.
    client.send("SITE CHMOD 644 x\r\nNOOP\r\n");
    EXPECT_EQ(client.receiveUntil("200 noop\r\n"), "200 done\r\n200 noop\r\n");
    client.close();

    EXPECT_TRUE(server.wait()) << server.failure();
    EXPECT_EQ(server.failure(), "");
    // The record is the raw text with its line ends, and the PASS sent in two pieces appears in it
    // as one line.
    EXPECT_EQ(server.controlReceived(), "USER bob\r\nPASS secret\r\nSITE CHMOD 644 x\r\nNOOP\r\n");
    EXPECT_EQ(server.dataConnections(), 0u);
}

// One row of the table below: a script, the bytes that break it, and what both sides must then
// report.
struct Deviation {
    const char *name;
    std::function<void(ScriptedServer &)> script;
    std::string sent;
    bool clientCloses;   // the client ends its side after sending
    std::string replies; // everything the client receives before the server ends the stream
    // The exact text of failure(). Steps count from 1 and the greeting is one of them: after
    // login() a wrong USER is step 2 and a wrong PASS step 3, while a script without a greeting
    // has its first expectation at step 1.
    std::string failure;
};

// Three steps. Adding or removing one shifts the step numbers in the failure texts of the rows
// that use it.
void login(ScriptedServer &server) {
    server.greet("220 ready\r\n");
    server.expect("USER bob", "331 password\r\n");
    server.expect("PASS secret", "230 ok\r\n");
}

TEST(ScriptedServerScript, TheFirstDeviationEndsTheScriptWith500) {
    const Deviation deviations[] = {
        {"other command", login, "USER eve\r\n", false, "220 ready\r\n500 unexpected\r\n",
         "step 2, expect \"USER bob\": got \"USER eve\\r\\n\""},
        {"LF without CR",
         [](ScriptedServer &server) { server.expectPrefix("USER ", "331 password\r\n"); },
         "USER bob\n", false, "500 unexpected\r\n",
         "step 1, expect a line starting \"USER \": got \"USER bob\\n\""},
        {"command after the script", login, "USER bob\r\nPASS secret\r\nNOOP\r\n", false,
         "220 ready\r\n331 password\r\n230 ok\r\n500 unexpected\r\n",
         "after the script: got \"NOOP\\r\\n\""},
        {"unfinished line, then close", login, "USER bob\r\nPASS sec", true,
         "220 ready\r\n331 password\r\n",
         "step 3, expect \"PASS secret\": got \"PASS sec\" and then the end of the connection"},
        {"prefix not matched",
         [](ScriptedServer &server) { server.expectPrefix("SITE ", "200 ok\r\n"); }, "SITE\r\n",
         false, "500 unexpected\r\n",
         "step 1, expect a line starting \"SITE \": got \"SITE\\r\\n\""},
        // Tests name no host outside loopback; 0.0.0.0 is refused like every address not 127.x.
        {"PORT naming no loopback address", [](ScriptedServer &server) { server.expectActive(); },
         "PORT 0,0,0,0,4,1\r\n", false, "500 unexpected\r\n",
         "step 1, expect \"PORT ...\": \"PORT 0,0,0,0,4,1\" names 0.0.0.0; only loopback "
         "addresses are contacted"},
        {"PORT without six numbers", [](ScriptedServer &server) { server.expectActive(); },
         "PORT 127,0,0,1,4\r\n", false, "500 unexpected\r\n",
         "step 1, expect \"PORT ...\": cannot read the address in \"PORT 127,0,0,1,4\""},
    };
    // Each row needs its own server, since a script that has failed is over.
    for (const Deviation &deviation : deviations) {
        SCOPED_TRACE(deviation.name);
        ScriptedServer server;
        deviation.script(server);
        server.start();
        PlainClient client;
        ASSERT_TRUE(client.connect(server.address(), server.port()));
        // Everything goes out at once, without waiting for the greeting; the replies are compared
        // as one text afterwards. For "USER bob", "PASS secret", "NOOP" that is 220, 331, 230 and
        // then the 500.
        client.send(deviation.sent);
        // Ends only the sending direction. A full close would also give up the replies that are
        // still to be read.
        if (deviation.clientCloses)
            client.shutdownSending();
        // The server ends its stream after the 500, so later steps are never played.
        EXPECT_EQ(client.receiveAll(), deviation.replies);
        EXPECT_FALSE(server.wait());
        EXPECT_EQ(server.failure(), deviation.failure);
        // The line that broke the script is recorded too, even when it has no line end.
        EXPECT_EQ(server.controlReceived(), deviation.sent);
    }
}

TEST(ScriptedServerScript, AnswersEveryLineToTheEndOfTheSession) {
    ScriptedServer server;
    server.greet("220 ready\r\n");
    // The answer is built from the line itself: "RETR a.bin" gives "550 no RETR\r\n". A line
    // shorter than four characters would be used whole.
    server.answerEvery(
        [](const std::string &line) { return Reply("550 no " + line.substr(0, 4) + "\r\n"); });
    server.start();

    PlainClient client;
    ASSERT_TRUE(client.connect(server.address(), server.port()));
    EXPECT_EQ(client.receiveUntil("\r\n"), "220 ready\r\n");
    client.send("RETR a.bin\r\nNOOP\r\n");
    EXPECT_EQ(client.receiveUntil("550 no NOOP\r\n"), "550 no RETR\r\n550 no NOOP\r\n");
    // This script has no last command, so the client's close ends it, and wait() must count that
    // as success.
    client.close();
    EXPECT_TRUE(server.wait()) << server.failure();
    EXPECT_EQ(server.controlReceived(), "RETR a.bin\r\nNOOP\r\n");
}

TEST(ScriptedServerScript, SendsAReplyInPiecesAndALineWithoutItsEnd) {
    ScriptedServer server;
    // The cut falls inside the code of the last line, "22" and "0 last". The pause has to outlast
    // the client's first receive, or both pieces would arrive together and receiveOnce() would
    // return more than the first.
    server.greet(inPieces({"220-first line\r\n22", "0 last\r\n"}, 200));
    server.send("421 no end");
    // Ends the stream after a reply that has no line end, so receiveAll() has an end to stop at.
    server.closeControl();
    server.start();

    PlainClient client;
    ASSERT_TRUE(client.connect(server.address(), server.port()));
    EXPECT_EQ(client.receiveOnce(), "220-first line\r\n22");
    EXPECT_EQ(client.receiveAll(), "0 last\r\n421 no end");
    client.close();
    EXPECT_TRUE(server.wait()) << server.failure();
}

} // namespace
} // namespace skifftest
