// Data connections: passive listeners, active connects, content both ways.

#include "tests/scripted_server/plain_client.h"
#include "tests/support/scripted_server.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace skifftest {
namespace {

// Each test scripts a ScriptedServer, starts it, then plays the FTP client by hand with one
// PlainClient for the control connection and, where a transfer is reached, another for the data.
// Script steps run in order, so the client sends its commands in that order and reads each reply
// before acting on it. Where success is expected, the client closes the control connection before
// server.wait(), and the recorded commands and data are compared only after that call.
std::string binaryContent(std::size_t size) {
    std::string bytes(size, '\0');
    // 7 shares no factor with 256, so every run of 256 bytes holds each value once, zero, CR and
    // LF included: i = 38 gives 266 % 256 = 10, a line feed. A transfer that stopped at a zero
    // byte or changed line ends would fail the comparison.
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(i * 7 % 256);
    return bytes;
}

TEST(ScriptedServerData, PassiveSendsAndReceivesData) {
    const std::string download = binaryContent(5000);
    const std::string upload = "line one\r\nline two\r\n" + binaryContent(70000);
    ScriptedServer server;
    server.greet("220 ready\r\n");
    server.expectPassive();
    server.expect("RETR a.bin", "150 go\r\n")
        .sendData(download)
        .inChunks(2500, 300)
        .then("226 sent\r\n");
    // A second loopback address shows that the reply names the address really listened on, not a
    // fixed one.
    server.expectPassive({.listenAddress = "127.0.0.2"});
    server.expect("STOR b.bin", "150 go\r\n").receiveData().then("226 stored\r\n");
    server.start();

    PlainClient control;
    ASSERT_TRUE(control.connect(server.address(), server.port()));
    control.receiveUntil("\r\n");

    PlainClient data;
    std::string named;
    ASSERT_TRUE(openPassive(control, data, named));
    EXPECT_EQ(named, "127.0.0.1");
    control.send("RETR a.bin\r\n");
    EXPECT_EQ(control.receiveUntil("\r\n"), "150 go\r\n");
    std::string first = data.receiveOnce();
    EXPECT_EQ(first.size(), 2500u);
    // 5000 bytes in chunks of 2500 make two chunks. The pause of 300 between them must outlast
    // this check of 100, or the second chunk would break the silence.
    EXPECT_TRUE(data.quietFor(100));
    EXPECT_EQ(first + data.receiveAll(), download);
    EXPECT_EQ(control.receiveUntil("\r\n"), "226 sent\r\n");

    ASSERT_TRUE(openPassive(control, data, named));
    EXPECT_EQ(named, "127.0.0.2");
    control.send("STOR b.bin\r\n");
    EXPECT_EQ(control.receiveUntil("\r\n"), "150 go\r\n");
    data.send(upload);
    // Closing the connection is what marks the end of an upload in FTP stream mode; until then the
    // server cannot know that the data is complete and send the 226.
    data.close();
    EXPECT_EQ(control.receiveUntil("\r\n"), "226 stored\r\n");
    control.close();

    EXPECT_TRUE(server.wait()) << server.failure();
    ASSERT_EQ(server.dataConnections(), 2u);
    // Data connections are numbered in the order they were opened: 0 is the download, on which the
    // client sent nothing.
    EXPECT_EQ(server.dataReceived(0), "");
    EXPECT_EQ(server.dataReceived(1), upload);
    EXPECT_EQ(server.controlReceived(), "PASV\r\nRETR a.bin\r\nPASV\r\nSTOR b.bin\r\n");
}

TEST(ScriptedServerData, PassiveReplyTextIsFreeAndTheListenerCanBeWithheld) {
    ScriptedServer server;
    // The placeholders are filled with the address and port on offer, so port 50000 gives 195 and
    // 80 for the two port bytes (195 * 256 + 80) and 50000 for {port}.
    server.expectPassive({.reply = "227 at ({h},{p1},{p2}) = {port}\r\n", .listen = false});
    server.start();

    PlainClient control;
    ASSERT_TRUE(control.connect(server.address(), server.port()));
    control.send("PASV\r\n");
    std::string reply = control.receiveUntil("\r\n");
    std::string address;
    int port = 0;
    ASSERT_TRUE(parsePassiveReply(reply, address, port)) << reply;
    EXPECT_EQ(address, "127.0.0.1");
    EXPECT_TRUE(reply.ends_with(") = " + std::to_string(port) + "\r\n")) << reply;
    PlainClient data;
    // The reply still names a port, but nothing listens on it, so the connection is refused.
    EXPECT_FALSE(data.connect(address, port));
    control.close();
    EXPECT_TRUE(server.wait()) << server.failure();
}

TEST(ScriptedServerData, ActiveConnectsToThePortAddressOnlyForDataSteps) {
    int port = 0;
    int listener = listenForData(port);
    ASSERT_GE(listener, 0);
    // PORT carries the port as two decimal bytes, high one first: 50000 becomes 195,80. The same
    // listener serves all three PORT commands below.
    const std::string portLine =
        "PORT 127,0,0,1," + std::to_string(port / 256) + "," + std::to_string(port % 256) + "\r\n";
    ScriptedServer server;
    server.expectActive();
    server.expect("LIST", "150 here\r\n")
        .sendData("a\r\nb\r\n")
        .stallData(5000)
        .then("226 listed\r\n");
    server.expectActive({.reply = "200 ok\r\n", .connectFrom = "127.0.0.2"});
    server.expect("STOR x", "150 go\r\n").receiveData().then("226 stored\r\n");
    server.expectActive();
    server.expect("RETR y", "150 go\r\n").then("425 no connection\r\n");
    server.start();

    PlainClient control;
    ASSERT_TRUE(control.connect(server.address(), server.port()));
    std::string peer;
    PlainClient data;

    control.send(portLine);
    EXPECT_EQ(control.receiveUntil("\r\n"), "200 PORT command successful\r\n");
    control.send("LIST\r\n");
    EXPECT_EQ(control.receiveUntil("\r\n"), "150 here\r\n");
    data.adopt(acceptData(listener, peer));
    EXPECT_EQ(peer, "127.0.0.1");
    EXPECT_EQ(data.receiveUntil("b\r\n"), "a\r\nb\r\n");
    // The stall holds the connection open until the client closes it.
    EXPECT_TRUE(data.quietFor(100));
    // Bytes the client sends during a download are recorded too; the check of dataReceived(0) at
    // the end relies on this.
    data.send("stray");
    data.close();
    EXPECT_EQ(control.receiveUntil("\r\n"), "226 listed\r\n");

    control.send(portLine);
    EXPECT_EQ(control.receiveUntil("\r\n"), "200 ok\r\n");
    control.send("STOR x\r\n");
    EXPECT_EQ(control.receiveUntil("\r\n"), "150 go\r\n");
    data.adopt(acceptData(listener, peer));
    EXPECT_EQ(peer, "127.0.0.2");
    data.send("uploaded");
    data.close();
    EXPECT_EQ(control.receiveUntil("\r\n"), "226 stored\r\n");

    // A transfer step without data replies instead of connecting: had it connected, the
    // connection would be waiting before the 425 was sent.
    control.send(portLine);
    control.receiveUntil("\r\n");
    control.send("RETR y\r\n");
    EXPECT_EQ(control.receiveUntil("425 no connection\r\n"), "150 go\r\n425 no connection\r\n");
    // With a wait of 0 this only looks for a connection already pending; a negative result means
    // there is none.
    EXPECT_LT(acceptData(listener, peer, 0), 0);
    control.close();
    close(listener);

    EXPECT_TRUE(server.wait()) << server.failure();
    // The refused RETR opened no connection, so the count stays at two after three transfer
    // commands.
    ASSERT_EQ(server.dataConnections(), 2u);
    EXPECT_EQ(server.dataReceived(0), "stray");
    EXPECT_EQ(server.dataReceived(1), "uploaded");
}

TEST(ScriptedServerData, ATransferWithoutDataConnectionIsAFailure) {
    ScriptedServer server;
    server.setTimeout(300);
    server.expectPassive();
    server.expect("RETR a", "150 go\r\n").sendData("x").then("226 sent\r\n");
    server.start();

    PlainClient control;
    ASSERT_TRUE(control.connect(server.address(), server.port()));
    // Both commands go out at once and the client never connects to the offered port, so the
    // transfer step runs into the limit of 300 ms.
    control.send("PASV\r\nRETR a\r\n");
    EXPECT_FALSE(server.wait());
    // Steps count from 1 and expectPassive is one of them, which makes RETR step 2.
    EXPECT_EQ(server.failure(),
              "step 2, expect \"RETR a\": no data connection: nothing within 300 ms");
}

} // namespace
} // namespace skifftest
