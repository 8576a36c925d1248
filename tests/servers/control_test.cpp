// The control connection against each real server: greeting, login with the right and a wrong
// password, a command exchange and quit, leaving no allocation, socket service instance or
// descriptor behind.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control/exchange.h"
#include "skiff/host/exec.h"
#include "skiff/host/socket.h"
#include "skiff/host/testing.h"
#include "skiff/host/utility.h"
#include "skiff/skiff.h"
#include "tests/support/descriptors.h"
#include "tests/support/real_server.h"

namespace {

// Takes the three counts before each test and compares them afterwards. A test must therefore end
// each handle it got from connect() with LIB_FTPQuit; one that stops early at a failed ASSERT can
// report leaks here as a consequence.
class ControlOnRealServer : public skifftest::RealServerTest {
  protected:
    void SetUp() override {
        // Runs first so that whatever the base class sets up is part of the starting counts and
        // not taken for a leak.
        RealServerTest::SetUp();
        allocations_ = HostLiveAllocations();
        socketInstances_ = HostOpenSocketInstances();
        descriptors_ = skifftest::openDescriptorCount();
    }
    void TearDown() override {
        EXPECT_EQ(HostLiveAllocations(), allocations_);
        EXPECT_EQ(HostOpenSocketInstances(), socketInstances_);
        EXPECT_EQ(skifftest::openDescriptorCount(), descriptors_)
            << skifftest::describeOpenDescriptors();
    }

    // Gives null when no connection comes about, so callers check the handle before using it.
    FTPHandle *connect() {
        return LIB_FTPConnect(nullptr, server.host.c_str(), server.port, 30, nullptr);
    }
    static std::string lastMessage(FTPHandle *handle) {
        return LIB_FTPGetLastMessage(nullptr, handle);
    }

  private:
    size_t allocations_ = 0;
    int32_t socketInstances_ = 0;
    int descriptors_ = 0;
};

// Hook function that copies each text into the vector behind hook->data, so the texts can be
// searched after the login.
intptr_t keepStatusText(Hook *hook, void *, void *message) {
    static_cast<std::vector<std::string> *>(hook->data)
        ->emplace_back(static_cast<const char *>(message));
    return 0;
}

// HOST goes out exactly where the server lists it before the login (proftpd does), and every
// server still takes the login after it.
TEST_F(ControlOnRealServer, HostIsSentWhereListed) {
    FTPHandle *handle = connect();
    ASSERT_NE(handle, nullptr) << server.name << " on port " << server.port;
    std::vector<std::string> texts;
    Hook hook = {keepStatusText, &texts};
    ASSERT_EQ(LIB_FTPOptions(nullptr, handle, FTPOPT_STATUSHOOK, (intptr_t)&hook), 1);
    // Must be set before the login, since HOST is sent ahead of it.
    ASSERT_EQ(LIB_FTPOptions(nullptr, handle, FTPOPT_HOST, FTP_HOST_LISTED), 1);
    EXPECT_EQ(LIB_FTPLogin(nullptr, handle, server.user.c_str(), server.password.c_str()), 1)
        << lastMessage(handle);
    bool sent = false;
    for (const std::string &text : texts) {
        // Compares the beginning only, as the status text goes on after the host name.
        sent = sent || text.starts_with("HOST " + server.host);
    }
    // Other servers may or may not list HOST; for them the successful login above is the whole
    // check.
    if (server.name.starts_with("proftpd")) {
        EXPECT_TRUE(sent) << "proftpd lists HOST";
    }
    // Takes the hook off while `hook` and `texts` still exist, so the handle keeps no pointer to
    // these locals.
    EXPECT_EQ(LIB_FTPOptions(nullptr, handle, FTPOPT_STATUSHOOK, 0), 1);
    EXPECT_EQ(LIB_FTPQuit(nullptr, handle), 1);
}

TEST_F(ControlOnRealServer, LoginCommandAndQuit) {
    FTPHandle *handle = connect();
    ASSERT_NE(handle, nullptr) << server.name << " on port " << server.port;
    // Multi-line greetings (pure-ftpd's) leave their final line.
    EXPECT_EQ(lastMessage(handle).substr(0, 4), "220 ");

    EXPECT_EQ(LIB_FTPLogin(nullptr, handle, server.user.c_str(), server.password.c_str()), 1);
    // Three characters only, because the text may go on with a blank or a hyphen after the code.
    // The greeting check above includes the blank and so insists on a final line.
    EXPECT_EQ(lastMessage(handle).substr(0, 3), "230") << lastMessage(handle);

    // The last argument is the first digit the reply must have; 215 meets '2'.
    EXPECT_EQ(FTPSendCmd(handle, "SYST", '2'), 1);
    EXPECT_EQ(lastMessage(handle), "215 UNIX Type: L8\n");

    EXPECT_EQ(LIB_FTPQuit(nullptr, handle), 1);
}

TEST_F(ControlOnRealServer, WrongPasswordGivesTheServersReplyAndAllowsAnotherTry) {
    FTPHandle *handle = connect();
    ASSERT_NE(handle, nullptr) << server.name << " on port " << server.port;

    EXPECT_EQ(LIB_FTPLogin(nullptr, handle, server.user.c_str(), "not-the-password"), 0);
    EXPECT_EQ(lastMessage(handle).substr(0, 4), "530 ") << lastMessage(handle);

    // Same handle as before: the refused password must leave the connection usable, without a new
    // connect.
    EXPECT_EQ(LIB_FTPLogin(nullptr, handle, server.user.c_str(), server.password.c_str()), 1);
    EXPECT_EQ(lastMessage(handle).substr(0, 3), "230") << lastMessage(handle);

    EXPECT_EQ(LIB_FTPQuit(nullptr, handle), 1);
}

} // namespace
