// A control connection kept alive during a slow download (FTPOPT_KEEPALIVE): the NOOP that goes
// out while the data flows, and its reply told from the completion reply whether the server
// answers it before the completion, after it, or refuses it, so that the next command still
// gets its own reply.
#include <string>

#include <gtest/gtest.h>

#include "skiff/skiff.h"
#include "tests/commands/local_files.h"
#include "tests/control/session.h"

using commandstest::LocalFiles;
using commandstest::randomBytes;
using controltest::Session;
using controltest::SessionOptions;

namespace {

struct Order {
    const char *name;
    bool answeredBeforeCompletion;
    const char *noopReply;
};

class KeepAlive : public testing::TestWithParam<Order> {};

TEST_P(KeepAlive, TheNoopRepliesNeverTakeAnotherReplysPlace) {
    const Order order = GetParam();
    // Two halves 1.5 s apart: the second comes after the one-second quiet, so one NOOP goes
    // out between them and none at the end of the data, which follows at once.
    const std::string bytes = randomBytes(20000, 3);
    LocalFiles local;
    Session session;
    auto &server = session.server();
    server.expect("TYPE I", "200 type set\r\n");
    server.expectPassive();
    auto &retrieve =
        server.expect("RETR slow.bin", "150 opening\r\n").sendData(bytes).inChunks(10000, 1500);
    if (order.answeredBeforeCompletion) {
        server.expect("NOOP", order.noopReply);
        server.send("226 done\r\n");
    } else {
        retrieve.then("226 done\r\n");
        server.expect("NOOP", order.noopReply);
    }
    server.expect("PWD", "257 \"/in\" is the folder\r\n");
    ASSERT_NE(session.connect(), nullptr);
    ASSERT_EQ(LIB_FTPOptions(nullptr, session.handle, FTPOPT_KEEPALIVE, 1), 1);
    const std::string path = local.path("slow.bin");
    EXPECT_NE(LIB_FTPGet(nullptr, session.handle, path.c_str(), "slow.bin", 'I', 0), nullptr);
    EXPECT_STREQ(LIB_FTPGetLastMessage(nullptr, session.handle), "226 done\n");
    EXPECT_EQ(local.read("slow.bin"), bytes);
    char folder[64];
    ASSERT_EQ(LIB_FTPGetPath(nullptr, session.handle, folder, sizeof folder), 1)
        << session.handle->response;
    EXPECT_STREQ(folder, "/in");
    session.finish();
    EXPECT_FALSE(session.listener.texts().empty());
    for (const std::string &text : session.listener.texts()) {
        EXPECT_EQ(text.find("NOOP"), std::string::npos) << "a NOOP posts nothing: " << text;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Replies, KeepAlive,
    testing::Values(Order{"after_the_completion", false, "200 NOOP ok\r\n"},
                    Order{"before_the_completion", true, "200 NOOP ok\r\n"},
                    Order{"refused_before_the_completion", true, "500 not during a transfer\r\n"},
                    Order{"refused_after_the_completion", false, "502 not now\r\n"}),
    [](const testing::TestParamInfo<Order> &info) { return info.param.name; });

// Off by default: a slow transfer sends nothing on the control connection.
TEST(KeepAliveOff, ASlowTransferSendsNothingElse) {
    const std::string bytes = randomBytes(20000, 4);
    LocalFiles local;
    Session session;
    auto &server = session.server();
    server.expect("TYPE I", "200 type set\r\n");
    server.expectPassive();
    server.expect("RETR slow.bin", "150 opening\r\n")
        .sendData(bytes)
        .inChunks(10000, 1200)
        .then("226 done\r\n");
    ASSERT_NE(session.connect(), nullptr);
    const std::string path = local.path("slow.bin");
    EXPECT_NE(LIB_FTPGet(nullptr, session.handle, path.c_str(), "slow.bin", 'I', 0), nullptr);
    session.finish();
    EXPECT_EQ(session.controlReceived().find("NOOP"), std::string::npos);
}

// A firewall that drops a control connection quiet for 1.25 s, during a download whose ten
// chunks come 150 ms apart (1.35 s in all): the NOOP the option sends after a second keeps it
// open, and none comes without the option.
struct QuietControlDropped {
    static constexpr int kIdleLimitMs = 1250;
    const std::string bytes = randomBytes(20000, 5);
    LocalFiles local;
    Session session;

    explicit QuietControlDropped(bool keptAlive) : session(SessionOptions{.quitStep = keptAlive}) {
        auto &server = session.server();
        server.closeWhenIdle(kIdleLimitMs);
        server.expect("TYPE I", "200 type set\r\n");
        server.expectPassive();
        server.expect("RETR slow.bin", "150 opening\r\n")
            .sendData(bytes)
            .inChunks(2000, 150)
            .then("226 done\r\n");
        server.expect("NOOP", "200 NOOP ok\r\n");
        server.expect("PWD", "257 \"/in\" is the folder\r\n");
    }
    char *get() {
        const std::string path = local.path("slow.bin");
        return LIB_FTPGet(nullptr, session.handle, path.c_str(), "slow.bin", 'I', 0);
    }
};

TEST(KeepAliveIdleLimit, ANoopKeepsTheControlConnectionAndTheRepliesInStep) {
    QuietControlDropped script(true);
    ASSERT_NE(script.session.connect(), nullptr);
    ASSERT_EQ(LIB_FTPOptions(nullptr, script.session.handle, FTPOPT_KEEPALIVE, 1), 1);
    EXPECT_NE(script.get(), nullptr) << script.session.handle->response;
    EXPECT_STREQ(LIB_FTPGetLastMessage(nullptr, script.session.handle), "226 done\n");
    EXPECT_EQ(script.local.read("slow.bin"), script.bytes);
    char folder[64];
    ASSERT_EQ(LIB_FTPGetPath(nullptr, script.session.handle, folder, sizeof folder), 1)
        << script.session.handle->response;
    EXPECT_STREQ(folder, "/in");
    script.session.finish();
}

TEST(KeepAliveIdleLimit, WithoutItTheLostControlConnectionFailsTheDownload) {
    QuietControlDropped script(false);
    ASSERT_NE(script.session.connect(), nullptr);
    // The data all came, but with no completion reply the transfer is not confirmed.
    script.get();
    EXPECT_EQ(LIB_FTPLastFailure(nullptr, script.session.handle, nullptr), FTPFAIL_CLOSED)
        << script.session.handle->response;
    EXPECT_FALSE(script.session.server().wait());
    EXPECT_NE(script.session.server().failure().find("closed idle"), std::string::npos)
        << script.session.server().failure();
    script.session.abandon();
}

TEST(KeepAliveOption, TakesSecondsUpToADay) {
    FTPHandle *handle = LIB_FTPInit(nullptr);
    ASSERT_NE(handle, nullptr);
    for (intptr_t refused : {(intptr_t)-1, (intptr_t)86401}) {
        EXPECT_EQ(LIB_FTPOptions(nullptr, handle, FTPOPT_KEEPALIVE, refused), 0);
        EXPECT_EQ(LIB_FTPLastFailure(nullptr, handle, nullptr), FTPFAIL_USAGE);
    }
    EXPECT_EQ(LIB_FTPOptions(nullptr, handle, FTPOPT_KEEPALIVE, 60), 1);
    EXPECT_EQ(handle->keepAliveSeconds, 60);
    EXPECT_EQ(LIB_FTPQuit(nullptr, handle), 1);
}

} // namespace
