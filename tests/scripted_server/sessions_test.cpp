// Several control sessions in one script: taken in order or by what the client sends, played at
// once, judged together.

#include "tests/scripted_server/plain_client.h"
#include "tests/support/scripted_server.h"

#include <gtest/gtest.h>

namespace skifftest {
namespace {

// Takes a Session, yet the tests also pass the server itself: its own steps are a session like the
// others. The greeting is step 1, USER step 2 and PASS step 3, which the expected failure texts
// rely on.
void login(Session &session, const std::string &user = "bob") {
    session.greet("220 ready\r\n");
    session.expect("USER " + user, "331 password\r\n");
    session.expect("PASS secret", "230 ok\r\n");
}

// Logs in as user and checks every reply on the way.
void logIn(PlainClient &client, const ScriptedServer &server, const std::string &user = "bob") {
    // A failed ASSERT leaves only this helper; the test that called it goes on.
    ASSERT_TRUE(client.connect(server.address(), server.port()));
    EXPECT_EQ(client.receiveUntil("\r\n"), "220 ready\r\n");
    client.send("USER " + user + "\r\n");
    EXPECT_EQ(client.receiveUntil("\r\n"), "331 password\r\n");
    client.send("PASS secret\r\n");
    EXPECT_EQ(client.receiveUntil("\r\n"), "230 ok\r\n");
}

// Fetches name over a passive connection; what arrived, then the completion reply.
std::string fetch(PlainClient &control, const std::string &name) {
    PlainClient data;
    std::string named;
    // The data connection has to stand before RETR is sent, because the scripts expect PASV first
    // and send the data in answer to RETR.
    if (!openPassive(control, data, named))
        return "no data connection";
    control.send("RETR " + name + "\r\n");
    std::string got = control.receiveUntil("\r\n");
    got += data.receiveAll();
    // The parts are joined in the order they are read: "150 go\r\n", "second half" and "226
    // done\r\n" become "150 go\r\nsecond half226 done\r\n". A wrong reply or missing data
    // therefore shows in one comparison.
    return got + control.receiveUntil("\r\n");
}

TEST(ScriptedServerSessions, ConnectionsTakeTheSessionsInOrderAndRunAtOnce) {
    ScriptedServer server;
    // Steps added to the server directly form the first session.
    login(server);
    server.expectPassive();
    server.expect("RETR a.bin", "150 go\r\n").sendData("first half").then("426 cut\r\n");
    // The reference is used until the end of the test, first to add steps and then to ask what
    // this session received.
    Session &reconnect = server.nextSession();
    login(reconnect);
    reconnect.expect("REST 10", "350 restarting\r\n");
    reconnect.expectPassive();
    reconnect.expect("RETR a.bin", "150 go\r\n").sendData("second half").then("226 done\r\n");
    server.start();

    // The first session stays open while the second plays: they must not wait for each other.
    PlainClient first, second;
    // The order of these two calls decides who plays what: the first connection gets the server's
    // own steps, the second gets `reconnect`.
    logIn(first, server);
    logIn(second, server);
    second.send("REST 10\r\n");
    EXPECT_EQ(second.receiveUntil("\r\n"), "350 restarting\r\n");
    // The later connection finishes its whole transfer while the first has only logged in.
    // Sessions played one after the other would already have stopped at the second login.
    EXPECT_EQ(fetch(second, "a.bin"), "150 go\r\nsecond half226 done\r\n");
    second.close();
    EXPECT_EQ(fetch(first, "a.bin"), "150 go\r\nfirst half426 cut\r\n");
    first.close();

    EXPECT_TRUE(server.wait()) << server.failure();
    // Each session records only its own connection, so REST is missing here and present in the
    // text of `reconnect`. The PASV comes from openPassive() inside fetch().
    EXPECT_EQ(server.controlReceived(), "USER bob\r\nPASS secret\r\nPASV\r\nRETR a.bin\r\n");
    EXPECT_EQ(reconnect.controlReceived(),
              "USER bob\r\nPASS secret\r\nREST 10\r\nPASV\r\nRETR a.bin\r\n");
    EXPECT_EQ(server.dataConnections(), 1u);
    EXPECT_EQ(reconnect.dataConnections(), 1u);

    // Every session is taken: a further connect is refused.
    PlainClient late;
    EXPECT_FALSE(late.connect(server.address(), server.port()));
}

TEST(ScriptedServerSessions, AConnectionKeepsTheSessionItsCommandsMatch) {
    // Two parallel workers log in alike; which file each fetches picks its session, and the
    // replies before that are the same in both.
    ScriptedServer server;
    // Unlike nextSession(), the order of connecting does not assign these. A connection stays a
    // candidate for every matched session whose steps agree with what it has sent so far.
    Session &forA = server.matchedSession();
    Session &forB = server.matchedSession();
    Session &asAlice = server.matchedSession();
    // Both scripts must be identical up to the point where they part, since the server has to
    // answer before it knows which one applies. They first differ at RETR.
    for (Session *session : {&forA, &forB}) {
        login(*session);
        session->expectPassive();
    }
    forA.expect("RETR a.bin", "150 a\r\n").sendData("AAAA").then("226 a done\r\n");
    forB.expect("RETR b.bin", "150 b\r\n").sendData("BB").then("226 b done\r\n");
    login(asAlice, "alice");
    asAlice.expect("QUIT", "221 bye\r\n");
    server.start();

    PlainClient alice, one, two;
    // "USER alice" already rules out the two sessions for bob, so this connection is settled at
    // its first command. The other two stay undecided through login and PASV.
    logIn(alice, server, "alice");
    logIn(one, server);
    logIn(two, server);
    // Both are still candidates for either file; the one asking for b first takes b.
    EXPECT_EQ(fetch(two, "b.bin"), "150 b\r\nBB226 b done\r\n");
    EXPECT_EQ(fetch(one, "a.bin"), "150 a\r\nAAAA226 a done\r\n");
    alice.send("QUIT\r\n");
    EXPECT_EQ(alice.receiveUntil("\r\n"), "221 bye\r\n");
    for (PlainClient *client : {&alice, &one, &two})
        client->close();

    EXPECT_TRUE(server.wait()) << server.failure();
    EXPECT_EQ(forA.controlReceived(), "USER bob\r\nPASS secret\r\nPASV\r\nRETR a.bin\r\n");
    EXPECT_EQ(forB.controlReceived(), "USER bob\r\nPASS secret\r\nPASV\r\nRETR b.bin\r\n");
    EXPECT_EQ(asAlice.controlReceived(), "USER alice\r\nPASS secret\r\nQUIT\r\n");
    // The server's own script is empty and counts for nothing.
    EXPECT_EQ(server.controlReceived(), "");
}

// The first session is played correctly in each case, so the verdict depends on the second alone.
TEST(ScriptedServerSessions, OneVerdictOverAllSessions) {
    struct Case {
        const char *name;
        bool secondConnects;
        std::string secondSends;
        // Empty when the script must succeed. Steps are counted per session: the greeting of
        // session 2 is its step 1, so the wrong STAT is reported at step 2.
        std::string failure;
    };
    const Case cases[] = {
        {"every session played", true, "NOOP\r\n", ""},
        {"a later session deviates", true, "STAT\r\n",
         "session 2, step 2, expect \"NOOP\": got \"STAT\\r\\n\""},
        {"a session never connected", false, "",
         "session 2: no client connected: nothing within 300 ms"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server;
        // Keeps the case without a second client short. The number returns in its failure text,
        // "nothing within 300 ms", so both have to change together.
        server.setTimeout(300);
        server.greet("220 one\r\n");
        Session &second = server.nextSession();
        second.greet("220 two\r\n");
        second.expect("NOOP", "200 ok\r\n");
        server.start();

        PlainClient first;
        ASSERT_TRUE(first.connect(server.address(), server.port()));
        EXPECT_EQ(first.receiveUntil("\r\n"), "220 one\r\n");
        first.close();
        if (c.secondConnects) {
            PlainClient client;
            ASSERT_TRUE(client.connect(server.address(), server.port()));
            EXPECT_EQ(client.receiveUntil("\r\n"), "220 two\r\n");
            client.send(c.secondSends);
            // Not compared, because the reply depends on the case; the failure text tells them
            // apart. Reading it keeps the client from closing before the server has dealt with the
            // line.
            client.receiveUntil("\r\n");
            client.close();
        }
        // The verdict must be true exactly when no failure text is expected.
        EXPECT_EQ(server.wait(), c.failure.empty());
        EXPECT_EQ(server.failure(), c.failure);
    }
}

// A session holds its next reply until another connection has received a command; waiting
// in vain is a failure of the step.
TEST(ScriptedServerSessions, ASessionAwaitsACommandOfAnother) {
    for (bool sent : {true, false}) {
        SCOPED_TRACE(sent ? "the command comes" : "it never comes");
        ScriptedServer server;
        // Has to be longer than the 200 ms of silence checked below, or the awaiting step would
        // give up before NOOP is sent.
        server.setTimeout(500);
        server.greet("220 one\r\n");
        Session &second = server.nextSession();
        // The wait is a step of its own between greeting and PWD: step 2, the number in the
        // failure text. It refers to `second`, so that session has to be created first.
        server.awaitCommand(second, "NOOP");
        server.expect("PWD", "257 \"/\"\r\n");
        second.greet("220 two\r\n");
        // Without this step the second session is just its greeting and ends well, which leaves
        // the vain wait of session 1 as the only failure.
        if (sent) {
            second.expect("NOOP", "200 ok\r\n");
        }
        server.start();

        PlainClient first, other;
        ASSERT_TRUE(first.connect(server.address(), server.port()));
        EXPECT_EQ(first.receiveUntil("\r\n"), "220 one\r\n");
        ASSERT_TRUE(other.connect(server.address(), server.port()));
        EXPECT_EQ(other.receiveUntil("\r\n"), "220 two\r\n");
        // PWD arrives while the session is still waiting. It must be neither answered nor refused
        // until NOOP has reached the other session, and then get its normal 257.
        first.send("PWD\r\n");
        EXPECT_TRUE(first.quietFor(200));
        if (sent) {
            other.send("NOOP\r\n");
            EXPECT_EQ(other.receiveUntil("\r\n"), "200 ok\r\n");
            EXPECT_EQ(first.receiveUntil("\r\n"), "257 \"/\"\r\n");
        }
        other.close();
        first.close();
        EXPECT_EQ(server.wait(), sent);
        // The second run also closes both clients early, long before 500 ms are over; the report
        // must still be the vain wait and not the closed connection.
        EXPECT_EQ(server.failure(),
                  sent ? ""
                       : "session 1, step 2, await \"NOOP\" on another session: waited 500 ms "
                         "in vain");
    }
}

TEST(ScriptedServerSessions, AConnectionMatchingNoSessionLeftFails) {
    ScriptedServer server;
    // The only session with steps, as the server's own script stays empty. The expected failure
    // text below therefore starts with the step and names no session.
    Session &only = server.matchedSession();
    login(only, "alice");
    server.start();

    PlainClient client;
    ASSERT_TRUE(client.connect(server.address(), server.port()));
    // The greeting comes before the client has sent anything to match; only USER decides that no
    // candidate is left.
    EXPECT_EQ(client.receiveUntil("\r\n"), "220 ready\r\n");
    client.send("USER mallory\r\n");
    EXPECT_EQ(client.receiveUntil("\r\n"), "500 unexpected\r\n");
    EXPECT_FALSE(server.wait());
    EXPECT_EQ(server.failure(), "step 2, expect \"USER alice\": got \"USER mallory\\r\\n\"");
}

} // namespace
} // namespace skifftest
