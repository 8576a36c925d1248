// The descriptor count used for leak checks, and that the server itself leaks none.

#include "tests/scripted_server/plain_client.h"
#include "tests/support/descriptors.h"
#include "tests/support/scripted_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

namespace skifftest {
namespace {

// Both tests compare openDescriptorCount() before and after sockets are opened and closed, so
// nothing else in the process may open or close descriptors meanwhile. The first checks the
// counter itself against a single socket; the second relies on it to check a server taken through
// a passive, an active and an abandoned passive connection.
TEST(Descriptors, CountFollowsOpenAndClose) {
    int before = openDescriptorCount();
    ASSERT_GT(before, 0);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(openDescriptorCount(), before + 1);
    EXPECT_NE(describeOpenDescriptors().find(std::to_string(fd) + " -> socket:"), std::string::npos)
        << describeOpenDescriptors();
    close(fd);
    EXPECT_EQ(openDescriptorCount(), before);
}

TEST(Descriptors, TheServerReleasesEverySocket) {
    // Taken outside the block, whose end destroys the server and both clients, so the last count
    // sees what their destructors leave behind. The listener is a plain descriptor and needs its
    // own close().
    int before = openDescriptorCount();
    {
        int port = 0;
        int listener = listenForData(port);
        ASSERT_GE(listener, 0);
        ScriptedServer server;
        server.expectPassive();
        server.expect("RETR a", "150 go\r\n").sendData("abc").then("226 ok\r\n");
        server.expectActive();
        server.expect("STOR b", "150 go\r\n").receiveData().then("226 ok\r\n");
        // Left listening when the script ends.
        server.expectPassive();
        server.start();

        PlainClient control;
        PlainClient data;
        ASSERT_TRUE(control.connect(server.address(), server.port()));
        std::string address;
        ASSERT_TRUE(openPassive(control, data, address));
        control.send("RETR a\r\n");
        EXPECT_EQ(data.receiveAll(), "abc");
        control.receiveUntil("226 ok\r\n");
        control.send("PORT 127,0,0,1," + std::to_string(port / 256) + "," +
                     std::to_string(port % 256) + "\r\nSTOR b\r\n");
        std::string peer;
        data.adopt(acceptData(listener, peer));
        data.close();
        control.receiveUntil("226 ok\r\n");
        control.send("PASV\r\n");
        control.receiveUntil("\r\n");
        // Proves that the count moves while sockets are open; otherwise the final equality could
        // hold for a counter that sees nothing.
        EXPECT_GT(openDescriptorCount(), before);
        // The client still holds the control connection, so the wait fails, and the sockets must
        // be released after a failed run as well.
        EXPECT_FALSE(server.wait(300));
        close(listener);
    }
    EXPECT_EQ(openDescriptorCount(), before) << describeOpenDescriptors();
}

} // namespace
} // namespace skifftest
