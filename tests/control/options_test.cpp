// Lifecycle calls that need no server: the option table, blank handles from LIB_FTPInit,
// the last message, and what LIB_FTPQuit refuses.
#include <cstring>

#include <gtest/gtest.h>

#include "control/lifecycle.h"
#include "control/status.h"
#include "skiff/host/testing.h"
#include "tests/support/fixtures.h"

using controltest::PairedHandle;
using controltest::StatusListener;

namespace {

// The fields the option table may change.
struct Settings {
    uint32_t connMode;
    Hook *progressHook;
    // The idle time is split from milliseconds, with the sign kept in both parts: 2500 gives 2 and
    // 500000, 999 gives 0 and 999000, -1500 gives -1 and -500000.
    int32_t idleSeconds;
    int32_t idleMicros;
    intptr_t idleArg;
    int32_t cbBytes;
    int32_t hookInterval;
    // The table's cases change entries 0 to 2; entry 3 is compared as well, so a write that lands
    // one place too far shows up.
    intptr_t hookMsg[4];
    MsgPort *notifyPort;
    int32_t replyDeadline;
    // Compares field by field, so a field added to the struct must be added here and in settingsOf
    // too, or a change to it goes unnoticed.
    bool operator==(const Settings &other) const {
        return connMode == other.connMode && progressHook == other.progressHook &&
               idleSeconds == other.idleSeconds && idleMicros == other.idleMicros &&
               idleArg == other.idleArg && cbBytes == other.cbBytes &&
               hookInterval == other.hookInterval &&
               memcmp(hookMsg, other.hookMsg, sizeof hookMsg) == 0 &&
               notifyPort == other.notifyPort && replyDeadline == other.replyDeadline;
    }
};

// The initialiser is positional: its values must stay in the order in which Settings declares its
// fields. The four hook words are listed one by one because an array cannot be initialised from
// another array.
Settings settingsOf(const FTPHandle *h) {
    return {h->connMode,     h->progressHook,
            h->idleSeconds,  h->idleMicros,
            h->idleArg,      h->cbBytes,
            h->hookInterval, {h->hookMsg[0], h->hookMsg[1], h->hookMsg[2], h->hookMsg[3]},
            h->notifyPort,   h->replyDeadline};
}

} // namespace

// Each case runs on a fresh handle. The expected settings are a snapshot taken before the call
// with the case's one change applied, so the comparison proves both that the right field changed
// and that the others did not.
TEST(LIB_FTPOptions, Table) {
    // Static, like the port below, so that the lambdas in the table can name it without a capture;
    // only captureless lambdas convert to the plain function pointer in Case.
    static Hook hook;
    // A made-up address that is only stored and compared. Nothing may post to it, as there is no
    // port behind it.
    static MsgPort *const port = reinterpret_cast<MsgPort *>(0x1000);
    struct Case {
        uint32_t code;
        intptr_t value;
        // A result of 0 does not by itself mean that the value was refused: the hook interval, the
        // hook data and the notify port are stored and still give 0. The expected settings tell
        // the two apart.
        int32_t result;
        void (*expect)(Settings &); // the change from the starting settings
    } cases[] = {
        {FTPOPT_CONNMODE, FTP_MODE_ACTIVE, 1, [](Settings &s) { s.connMode = 2; }},
        {FTPOPT_CONNMODE, FTP_MODE_PASSIVE, 1, [](Settings &s) { s.connMode = 1; }},
        {FTPOPT_CONNMODE, 0, 0, [](Settings &) {}},
        {FTPOPT_CONNMODE, FTP_MODE_EXTPASSIVE, 1, [](Settings &s) { s.connMode = 3; }},
        {FTPOPT_CONNMODE, FTP_MODE_EXTACTIVE, 1, [](Settings &s) { s.connMode = 4; }},
        {FTPOPT_CONNMODE, 5, 0, [](Settings &) {}},
        {FTPOPT_CONNMODE, -1, 0, [](Settings &) {}},
        {FTPOPT_HOOK, reinterpret_cast<intptr_t>(&hook), 1,
         [](Settings &s) { s.progressHook = &hook; }},
        {FTPOPT_IDLETIME, 2500, 1,
         [](Settings &s) {
             s.idleSeconds = 2;
             s.idleMicros = 500000;
         }},
        {FTPOPT_IDLETIME, -1500, 1,
         [](Settings &s) {
             s.idleSeconds = -1;
             s.idleMicros = -500000;
         }},
        {FTPOPT_IDLETIME, 999, 1,
         [](Settings &s) {
             s.idleSeconds = 0;
             s.idleMicros = 999000;
         }},
        {FTPOPT_IDLEARG, 77, 1, [](Settings &s) { s.idleArg = 77; }},
        {FTPOPT_CBBYTES, 4096, 1, [](Settings &s) { s.cbBytes = 4096; }},
        {FTPOPT_HOOKINTERVAL, 3, 0, [](Settings &s) { s.hookInterval = 3; }},
        {FTPOPT_HOOKDATA0, 10, 0, [](Settings &s) { s.hookMsg[0] = 10; }},
        {FTPOPT_HOOKDATA1, 11, 0, [](Settings &s) { s.hookMsg[1] = 11; }},
        {FTPOPT_HOOKDATA2, 12, 0, [](Settings &s) { s.hookMsg[2] = 12; }},
        {FTPOPT_NOTIFYPORT, reinterpret_cast<intptr_t>(port), 0,
         [](Settings &s) { s.notifyPort = port; }},
        {0xF0003, 5, 0, [](Settings &) {}},
        {0xF000A, 5, 0, [](Settings &) {}},
        {0xF000F, 5, 0, [](Settings &) {}},
        {0xF0000, 5, 0, [](Settings &) {}},
        {FTPOPT_REPLYDEADLINE, 1500, 1, [](Settings &s) { s.replyDeadline = 1500; }},
        {FTPOPT_REPLYDEADLINE, 0, 1, [](Settings &s) { s.replyDeadline = 0; }},
        {FTPOPT_REPLYDEADLINE, -1, 0, [](Settings &) {}},
        {FTPOPT_REPLYDEADLINE, (intptr_t)INT32_MAX + 1, 0, [](Settings &) {}},
        {0xF0013, 5, 0, [](Settings &) {}},
        {0, 5, 0, [](Settings &) {}},
    };
    for (const Case &c : cases) {
        // Names the failing case by its code in hex and its value, since all cases share the same
        // assertions.
        SCOPED_TRACE(testing::Message() << std::hex << c.code << " " << std::dec << c.value);
        // A data record, so that setting a notify port makes no reply port here.
        FTPHandle handle = {};
        handle.kind = FTPKIND_READ;
        handle.connMode = FTP_MODE_PASSIVE;
        handle.hookInterval = 10;
        handle.replyDeadline = FTP_REPLY_DEADLINE_DEFAULT;
        // Must be taken before the call. For a refused value the expect function does nothing, so
        // the handle has to match this snapshot exactly.
        Settings expected = settingsOf(&handle);
        c.expect(expected);
        EXPECT_EQ(LIB_FTPOptions(nullptr, &handle, c.code, c.value), c.result);
        EXPECT_TRUE(settingsOf(&handle) == expected);
        EXPECT_EQ(handle.replyPort, nullptr);
    }
    // The same code gives 1 on a real handle in the table, so the 0 here comes from the null
    // handle alone.
    EXPECT_EQ(LIB_FTPOptions(nullptr, nullptr, FTPOPT_CBBYTES, 1), 0);
}

// The failure kind tells a value taken from one refused, for every option that can refuse one:
// a refused value is a usage failure even where the result alone (0) cannot say so.
TEST(LIB_FTPOptions, ARefusedValueIsAUsageFailure) {
    struct Case {
        uint32_t code;
        intptr_t value;
        int32_t failure;
    };
    const Case cases[] = {
        {FTPOPT_REPLYDEADLINE, -1, FTPFAIL_USAGE},
        {FTPOPT_REPLYDEADLINE, (intptr_t)0x80000000u, FTPFAIL_USAGE},
        {FTPOPT_REPLYDEADLINE, 0, FTPFAIL_NONE},
        {FTPOPT_LISTMAXENTRIES, -1, FTPFAIL_USAGE},
        {FTPOPT_LISTMAXENTRIES, 10, FTPFAIL_NONE},
        {FTPOPT_LISTMAXBYTES, -1, FTPFAIL_USAGE},
        {FTPOPT_LISTMAXBYTES, 0, FTPFAIL_NONE},
        {FTPOPT_KEEPTYPE, 2, FTPFAIL_USAGE},
        {FTPOPT_KEEPTYPE, -1, FTPFAIL_USAGE},
        {FTPOPT_KEEPTYPE, 1, FTPFAIL_NONE},
        {FTPOPT_CONNMODE, 7, FTPFAIL_USAGE},
        {FTPOPT_HOOKINTERVAL, 3, FTPFAIL_NONE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.code << " " << std::dec << c.value);
        FTPHandle *handle = LIB_FTPInit(nullptr);
        ASSERT_NE(handle, nullptr);
        // A failure left by the call before must not show through.
        handle->failureKind = FTPFAIL_CLOSED;
        LIB_FTPOptions(nullptr, handle, c.code, c.value);
        EXPECT_EQ(LIB_FTPLastFailure(nullptr, handle, nullptr), c.failure);
        EXPECT_EQ(LIB_FTPQuit(nullptr, handle), 1);
    }
}

TEST(LIB_FTPOptions, NotifyPortGivesAControlHandleAReplyPort) {
    StatusListener listener;
    FTPHandle *handle = LIB_FTPInit(nullptr);
    ASSERT_NE(handle, nullptr);
    // Setting a null notify port makes no reply port; only the real port below does.
    EXPECT_EQ(LIB_FTPOptions(nullptr, handle, FTPOPT_NOTIFYPORT, 0), 0);
    EXPECT_EQ(handle->replyPort, nullptr);
    EXPECT_EQ(LIB_FTPOptions(nullptr, handle, FTPOPT_NOTIFYPORT,
                             reinterpret_cast<intptr_t>(listener.port())),
              0);
    MsgPort *replyPort = handle->replyPort;
    ASSERT_NE(replyPort, nullptr);
    // SafePutToPort gives 1 only when both ports are there, so this shows that the new reply port
    // works and not merely that it is set.
    EXPECT_EQ(SafePutToPort(handle, "posted"), 1);
    EXPECT_EQ(listener.texts(), std::vector<std::string>{"posted"});

    // A second port keeps the reply port the handle has.
    StatusListener other;
    LIB_FTPOptions(nullptr, handle, FTPOPT_NOTIFYPORT, reinterpret_cast<intptr_t>(other.port()));
    EXPECT_EQ(handle->replyPort, replyPort);
    // Both listeners are still in scope here, so a post made while quitting would find its port
    // served.
    EXPECT_EQ(LIB_FTPQuit(nullptr, handle), 1);
}

TEST(LIB_FTPInit, BlankHandle) {
    // Baseline for both halves of the test: the count must return to it after a normal quit and
    // after a failed init.
    size_t before = HostLiveAllocations();
    FTPHandle *handle = LIB_FTPInit(nullptr);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->kind, (uint32_t)FTPKIND_CONTROL);
    EXPECT_EQ(handle->socketBase, nullptr);
    EXPECT_EQ(handle->buffer, nullptr);
    // Compares pointers, not text: the caller gets the handle's own response, which it must
    // neither free nor use after LIB_FTPQuit.
    EXPECT_EQ(LIB_FTPGetLastMessage(nullptr, handle), handle->response);
    EXPECT_STREQ(LIB_FTPGetLastMessage(nullptr, handle), "");
    EXPECT_EQ(LIB_FTPOptions(nullptr, handle, FTPOPT_CBBYTES, 9), 1);
    EXPECT_EQ(LIB_FTPQuit(nullptr, handle), 1);
    EXPECT_EQ(HostLiveAllocations(), before);

    // Makes the allocation that LIB_FTPInit needs fail. It must then return null, and the
    // unchanged count shows that nothing was left behind.
    HostFailAllocation(1);
    EXPECT_EQ(LIB_FTPInit(nullptr), nullptr);
    EXPECT_EQ(HostLiveAllocations(), before);
}

TEST(LIB_FTPGetLastMessage, OnlyControlHandlesHaveOne) {
    EXPECT_EQ(LIB_FTPGetLastMessage(nullptr, nullptr), nullptr);
    for (uint32_t kind : {FTPKIND_READ, FTPKIND_WRITE}) {
        PairedHandle pair(kind);
        EXPECT_EQ(LIB_FTPGetLastMessage(nullptr, pair.handle()), nullptr);
    }
}

TEST(LIB_FTPQuit, DataHandlesAndNullAreLeftAlone) {
    EXPECT_EQ(LIB_FTPQuit(nullptr, nullptr), 0);
    PairedHandle pair(FTPKIND_READ);
    // Taken after the pair is built, so that the pair's own allocations are part of the baseline
    // and only a release by LIB_FTPQuit could change the count.
    size_t before = HostLiveAllocations();
    EXPECT_EQ(LIB_FTPQuit(nullptr, pair.handle()), 0);
    EXPECT_EQ(HostLiveAllocations(), before);
    // The other end of the socket saw no bytes, so the refusal comes before any command is sent.
    EXPECT_EQ(pair.peerReceived(), "");
}

// Each of the three pointers is null in turn. The missing password matters most: it has to be
// noticed before the user name goes out, or the peer would have received a command.
TEST(LIB_FTPLogin, NullArgumentsSendNothing) {
    PairedHandle pair(FTPKIND_CONTROL);
    EXPECT_EQ(LIB_FTPLogin(nullptr, nullptr, "u", "p"), 0);
    EXPECT_EQ(LIB_FTPLogin(nullptr, pair.handle(), nullptr, "p"), 0);
    EXPECT_EQ(LIB_FTPLogin(nullptr, pair.handle(), "u", nullptr), 0);
    EXPECT_EQ(pair.peerReceived(), "");
}

TEST(MakeString, CopiesIntoTenBytesMore) {
    size_t before = HostLiveAllocations();
    char *copy = makeString("ftp.example");
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "ftp.example");
    EXPECT_EQ(HostLiveAllocations(), before + 1);
    // The copy belongs to the caller and is released with FreeVec. This comes before the forced
    // failure, so the second call starts with nothing outstanding.
    FreeVec(copy);
    HostFailAllocation(1);
    EXPECT_EQ(makeString("x"), nullptr);
}
