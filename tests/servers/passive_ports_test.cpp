// Many sessions of one real server asking for passive ports at the same time each get one.
// Servers that bind a port of a range and then listen can hand one port to two sessions at
// once, and the later one's listen fails with a 425; under the parallel transfers of the suite
// that was a transfer failing now and then with "Cannot open port".
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "control/exchange.h"
#include "skiff/skiff.h"
#include "tests/support/real_server.h"

namespace {

constexpr int kSessions = 16;
constexpr int kRequestsPerSession = 300;

// What one session saw: the requests the server answered with 229, and the first other reply.
struct SessionResult {
    int granted = 0;
    std::string refusal;
};

class PassivePortsOnRealServer : public skifftest::RealServerTest {};

TEST_F(PassivePortsOnRealServer, ManySessionsAskingAtOnceEachGetAPort) {
    std::vector<FTPHandle *> sessions;
    for (int k = 0; k < kSessions; k++) {
        FTPHandle *handle = LIB_FTPConnect(nullptr, server.host.c_str(), server.port, 30, nullptr);
        ASSERT_NE(handle, nullptr) << server.name << " on port " << server.port;
        sessions.push_back(handle);
        ASSERT_EQ(LIB_FTPLogin(nullptr, handle, server.user.c_str(), server.password.c_str()), 1)
            << LIB_FTPGetLastMessage(nullptr, handle);
    }

    std::vector<SessionResult> results(kSessions);
    {
        std::latch ready(kSessions);
        std::vector<std::jthread> askers;
        for (int k = 0; k < kSessions; k++) {
            askers.emplace_back([&, k] {
                ready.arrive_and_wait();
                for (int n = 0; n < kRequestsPerSession; n++) {
                    if (FTPSendCmd(sessions[k], "EPSV", '2') != 1) {
                        results[k].refusal = LIB_FTPGetLastMessage(nullptr, sessions[k]);
                        return;
                    }
                    results[k].granted++;
                }
            });
        }
    }

    for (int k = 0; k < kSessions; k++) {
        EXPECT_EQ(results[k].granted, kRequestsPerSession)
            << "session " << k << " after " << results[k].granted << ": " << results[k].refusal;
        EXPECT_EQ(LIB_FTPQuit(nullptr, sessions[k]), 1);
    }
}

} // namespace
