// Stalls, early closes, time limits, and a destructor that ends everything at once.

#include "tests/scripted_server/plain_client.h"
#include "tests/support/scripted_server.h"

#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <thread>

namespace skifftest {
namespace {

// Steps are queued before start() and played in that order, so the client's checks below follow
// the script as a timeline.
TEST(ScriptedServerMisbehaviour, StallsAndClosesEarly) {
    ScriptedServer server;
    server.greet("220 first\r\n");
    // Twice the 200 ms for which the client checks for quiet below, so that check ends well before
    // the late line is due.
    server.stall(400);
    server.send("220 late\r\n");
    server.expect("USER bob", "331 password\r\n");
    server.closeControl();
    // A step behind closeControl() is not played: the client never sends PASS, yet wait() is
    // expected to succeed.
    server.expect("PASS never", "230 never\r\n");
    server.start();

    PlainClient client;
    ASSERT_TRUE(client.connect(server.address(), server.port()));
    EXPECT_EQ(client.receiveUntil("\r\n"), "220 first\r\n");
    EXPECT_TRUE(client.quietFor(200));
    EXPECT_EQ(client.receiveUntil("\r\n"), "220 late\r\n");
    client.send("USER bob\r\n");
    EXPECT_EQ(client.receiveAll(), "331 password\r\n");
    // A client that is slow to notice the end still has its last words recorded before wait()
    // returns.
    std::thread slowClient([&client] {
        // The delay lets wait() begin first, so QUIT arrives while the server is already waiting
        // for the client's end.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        client.send("QUIT\r\n");
        client.close();
    });
    // EXPECT rather than ASSERT, so a failure still reaches the join below; destroying a joinable
    // std::thread would terminate the whole test program.
    EXPECT_TRUE(server.wait()) << server.failure();
    EXPECT_EQ(server.controlReceived(), "USER bob\r\nQUIT\r\n");
    slowClient.join();
}

// A client that gives up on a stalled server and closes ends the stall, so a script can end on
// a stall and still be judged at once.
TEST(ScriptedServerMisbehaviour, AStallEndsWhenTheClientCloses) {
    ScriptedServer server;
    server.greet("220 ready\r\n");
    // The empty reply leaves PWD unanswered, and the script moves straight on to the stall.
    server.expect("PWD", "");
    server.stall(60000);
    server.start();

    PlainClient client;
    ASSERT_TRUE(client.connect(server.address(), server.port()));
    EXPECT_EQ(client.receiveUntil("\r\n"), "220 ready\r\n");
    client.send("PWD\r\n");
    client.close();
    // Well short of the stall: wait() would fail with the stall's step if it still ran.
    EXPECT_TRUE(server.wait(20000)) << server.failure();
    EXPECT_EQ(server.controlReceived(), "PWD\r\n");
}

// Two limits are at work: setTimeout() bounds a single wait for the client, while the argument of
// wait() bounds the whole script. The failure text counts steps from 1, so after a greeting the
// next step is step 2.
TEST(ScriptedServerMisbehaviour, EveryWaitForTheClientHasATimeLimit) {
    {
        ScriptedServer server;
        server.setTimeout(200);
        server.start();
        EXPECT_FALSE(server.wait());
        EXPECT_EQ(server.failure(), "no client connected: nothing within 200 ms");
    }
    {
        ScriptedServer server;
        server.setTimeout(200);
        server.greet("220 ready\r\n");
        server.expect("USER bob", "331 password\r\n");
        server.start();
        PlainClient client;
        ASSERT_TRUE(client.connect(server.address(), server.port()));
        EXPECT_FALSE(server.wait());
        EXPECT_EQ(server.failure(), "step 2, expect \"USER bob\": nothing within 200 ms");
        EXPECT_EQ(client.receiveAll(), "220 ready\r\n");
    }
    {
        ScriptedServer server;
        server.setTimeout(200);
        server.greet("220 ready\r\n");
        server.start();
        PlainClient client;
        ASSERT_TRUE(client.connect(server.address(), server.port()));
        // Playing the last step is not enough for success: the client must close too, and this one
        // stays open until the end of the block.
        EXPECT_FALSE(server.wait());
        EXPECT_EQ(server.failure(),
                  "after the script: the client kept the control connection open for 200 ms");
    }
    {
        ScriptedServer server;
        server.setTimeout(200);
        server.greet("220 bye\r\n");
        server.closeControl();
        server.start();
        PlainClient client;
        ASSERT_TRUE(client.connect(server.address(), server.port()));
        EXPECT_EQ(client.receiveAll(), "220 bye\r\n");
        EXPECT_FALSE(server.wait());
        EXPECT_EQ(server.failure(),
                  "after closing the control connection: the client kept its end open for 200 ms");
    }
    {
        ScriptedServer server;
        server.greet("220 ready\r\n");
        server.stall(60000);
        server.start();
        PlainClient client;
        ASSERT_TRUE(client.connect(server.address(), server.port()));
        // The stall is the server's own step and not a wait for the client, so the 300 ms given
        // here is what ends it.
        EXPECT_FALSE(server.wait(300));
        EXPECT_EQ(server.failure(), "script not finished within 300 ms, at step 2, stall 60000 ms");
    }
}

TEST(ScriptedServerMisbehaviour, TheDestructorEndsEveryWaitAtOnce) {
    enum class Where { notStarted, acceptingTheClient, stalled, sendingUnreadData };
    for (Where where :
         {Where::notStarted, Where::acceptingTheClient, Where::stalled, Where::sendingUnreadData}) {
        SCOPED_TRACE(static_cast<int>(where));
        auto server = std::make_unique<ScriptedServer>();
        // Every wait would last ten minutes without the stop.
        server->setTimeout(600000);
        server->greet("220 ready\r\n");
        // A stall of 0 ms keeps the script the same in all four cases without holding up the other
        // three.
        server->stall(where == Where::stalled ? 600000 : 0);
        server->expectPassive();
        // 64 << 20 is 67108864 bytes, far more than socket buffers usually hold, so sending blocks
        // while the client leaves the data unread.
        server->expect("RETR big", "150 go\r\n").sendData(std::string(64 << 20, 'x'));
        if (where != Where::notStarted)
            server->start();
        // Both clients outlive the reset() below. If one closed earlier, that alone could end the
        // server's wait, and the destructor would not be what is tested.
        PlainClient control;
        PlainClient data;
        if (where == Where::stalled || where == Where::sendingUnreadData) {
            ASSERT_TRUE(control.connect(server->address(), server->port()));
            // Having the greeting means the script is past step 1, with the stall next.
            control.receiveUntil("\r\n");
        }
        if (where == Where::sendingUnreadData) {
            std::string address;
            ASSERT_TRUE(openPassive(control, data, address));
            control.send("RETR big\r\n");
            // The 150 line shows that the server has taken RETR and is turning to the data, which
            // is never read here.
            control.receiveUntil("\r\n");
        }
        // A bound far above a loaded machine's delays and far below the waits.
        auto before = std::chrono::steady_clock::now();
        server.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(60));
    }
}

} // namespace
} // namespace skifftest
