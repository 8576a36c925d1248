// Line reads and writes over a socketpair: line-end handling, buffer limits, chunking,
// stops from the idle callback, failures, and waits on high descriptors.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "control/buffered_io.h"
#include "data/buffered_io.h"
#include "skiff/host/testing.h"
#include "tests/support/fixtures.h"

using controltest::FaultySockets;
using controltest::PairedHandle;

namespace {

// The room offered to a receive on an empty buffer, and the most bytes one send carries; the
// expected receives and sends below are worked out from it.
constexpr int32_t kChunk = FTP_RESPONSE_SIZE;
constexpr char kWaitFailed[] = "sockedWait returns -1";

// Shared between a test and idleCallback through the handle's idleArg. The test sets the call
// numbers beforehand and reads the counts and the seen values afterwards.
struct IdleState {
    int calls = 0;
    int stopAtCall = 0; // 0: never stop
    int peer = -1;      // where to send `sendAtCall`'s bytes from
    int sendAtCall = 0; // 0: send nothing
    FTPHandle *seenHandle = nullptr;
    int32_t seenBytes = -1;
};

// The call is counted before the comparisons, so the first call is number 1 and a 0 in stopAtCall
// or sendAtCall never matches. Returning 0 asks for a stop, 1 for another wait. Bytes sent here
// arrive between two waits, which makes the moment of arrival exact without a second thread.
int32_t idleCallback(FTPHandle *handle, int32_t bytes, intptr_t arg) {
    auto *state = reinterpret_cast<IdleState *>(arg);
    state->calls++;
    state->seenHandle = handle;
    state->seenBytes = bytes;
    if (state->calls == state->sendAtCall) {
        EXPECT_EQ(write(state->peer, "hi\n", 3), 3);
    }
    return state->calls == state->stopAtCall ? 0 : 1;
}

int32_t failingIdleCallback(FTPHandle *, int32_t, intptr_t) {
    ADD_FAILURE() << "the control connection must not wait idly";
    return 0;
}

// Only the address of the state is stored, so the state must live as long as the handle may still
// call back.
void setIdle(FTPHandle *handle, IdleState &state) {
    handle->idleCallback = idleCallback;
    handle->idleArg = reinterpret_cast<intptr_t>(&state);
}

} // namespace

// A found stop byte gives the address just past its copy, otherwise null. With "abc\ndef", a limit
// of 4 still reaches the LF and a limit of 3 ends right before it. The '#' filling shows that
// nothing is written past the copied bytes.
TEST(Ftpmemccpy, CopiesUpToAndIncludingTheStopByte) {
    struct Case {
        const char *source;
        size_t n;
        size_t copied;
        bool found;
    } cases[] = {
        {"abc\ndef", 7, 4, true}, {"abc\ndef", 4, 4, true}, {"abc\ndef", 3, 3, false},
        {"abcdef", 6, 6, false},  {"\nabc", 4, 1, true},    {"abc", 0, 0, false},
    };
    for (const Case &c : cases) {
        char out[16];
        memset(out, '#', sizeof out);
        char *end = static_cast<char *>(ftpmemccpy(out, c.source, '\n', c.n));
        SCOPED_TRACE(std::string(c.source, c.n));
        EXPECT_EQ(end, c.found ? out + c.copied : nullptr);
        EXPECT_EQ(std::string(out, c.copied), std::string(c.source, c.copied));
        EXPECT_EQ(out[c.copied], '#');
    }
}

// Each case lists the reads in order with their result and text. The result counts the bytes
// placed, with CR LF counted as one: "123456789\r\n" gives 10. With max 5 there is room for 4
// bytes: "abc\r" fills it, and the LF that follows replaces the CR instead of being left for the
// next read, which then starts at "d". A recvLimit of 4 splits the same input between CR and LF
// and must give the same lines.
TEST(ReadLine, LineShapes) {
    struct Case {
        const char *name;
        std::string input; // then the peer ends sending
        int32_t recvLimit;
        int32_t max;
        std::vector<std::pair<int32_t, std::string>> reads;
    } cases[] = {
        {"nine characters and CR LF", "123456789\r\n", 0, 64, {{10, "123456789\n"}, {-1, ""}}},
        {"three characters and LF", "abc\n", 0, 64, {{4, "abc\n"}}},
        {"lone LF", "\n", 0, 64, {{1, "\n"}}},
        {"CR LF alone", "\r\n", 0, 64, {{1, "\n"}}},
        {"CR inside a line stays", "a\rb\r\n", 0, 64, {{4, "a\rb\n"}}},
        {"data ending in CR", "abc\r", 0, 64, {{4, "abc\r"}, {-1, ""}}},
        {"line longer than max - 1", "abcdef\n", 0, 5, {{4, "abcd"}, {3, "ef\n"}}},
        {"CR and LF in separate receives", "abc\r\n", 4, 64, {{4, "abc\n"}}},
        {"CR LF past max - 1: the LF takes the CR's place",
         "abc\r\nd\n",
         0,
         5,
         {{4, "abc\n"}, {2, "d\n"}}},
        {"the same with the LF in the next receive",
         "abc\r\nd\n",
         4,
         5,
         {{4, "abc\n"}, {2, "d\n"}}},
        {"a lone CR past max - 1 stays", "abc\rd\n", 0, 5, {{4, "abc\r"}, {2, "d\n"}}},
        {"CR LF with max 2", "\r\n", 0, 2, {{1, "\n"}, {-1, ""}}},
        {"line across many receives", "abcdefgh\r\n", 3, 64, {{9, "abcdefgh\n"}}},
        {"max 1", "abc\n", 0, 1, {{0, ""}, {0, ""}}},
        {"no data", "", 0, 64, {{-1, ""}}},
        {"lines served from one buffer", "a\nbc\r\n", 0, 64, {{2, "a\n"}, {3, "bc\n"}, {-1, ""}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PairedHandle pair(FTPKIND_CONTROL);
        pair.recorder().recvLimit = c.recvLimit;
        pair.peerSend(c.input);
        pair.peerEndSending();
        for (const auto &[result, text] : c.reads) {
            char out[64];
            memset(out, '#', sizeof out);
            ASSERT_EQ(readLine(pair.handle(), out, c.max), result);
            // After -1 only the result is compared. For the other results, reading out as a C
            // string also proves the end byte, since the rest is filled with '#'.
            if (result >= 0) {
                EXPECT_EQ(std::string(out), text);
            }
        }
    }
}

// The first receive brings both lines, so the second read takes "two" from the buffer without a
// receive. By the third read the buffer is used up and must start again from its beginning: the
// second receive is offered the full kChunk, not just what is left behind the old lines.
TEST(ReadLine, OneReceiveServesSeveralLinesAndStartsOnAnEmptyBuffer) {
    PairedHandle pair(FTPKIND_READ);
    pair.peerSend("one\r\ntwo\r\n");
    char out[64];
    EXPECT_EQ(readLine(pair.handle(), out, sizeof out), 4);
    EXPECT_EQ(readLine(pair.handle(), out, sizeof out), 4);
    EXPECT_STREQ(out, "two\n");
    pair.peerSend("three\n");
    EXPECT_EQ(readLine(pair.handle(), out, sizeof out), 6);
    EXPECT_EQ(pair.recorder().recvRooms, (std::vector<int32_t>{kChunk, kChunk}));
}

// With no room even for the end byte, the read must return before it touches out or receives
// anything.
TEST(ReadLine, MaxZeroLeavesOutUntouched) {
    PairedHandle pair(FTPKIND_CONTROL);
    pair.peerSend("abc\n");
    char out[4] = {'#', '#', '#', '#'};
    EXPECT_EQ(readLine(pair.handle(), out, 0), 0);
    EXPECT_EQ(out[0], '#');
    EXPECT_TRUE(pair.recorder().recvRooms.empty());
}

// The refusal comes from the kind of the handle and before a receive: a line is waiting, yet none
// is attempted.
TEST(ReadLine, WriteHandleIsRefused) {
    PairedHandle pair(FTPKIND_WRITE);
    pair.peerSend("abc\n");
    char out[16];
    EXPECT_EQ(readLine(pair.handle(), out, sizeof out), -1);
    EXPECT_TRUE(pair.recorder().recvRooms.empty());
}

// The first receive brings "ab" and the second fails. The result is -1, yet the two bytes stay in
// out with an end byte after them.
TEST(ReadLine, ReceiveFailureKeepsWhatWasPlaced) {
    FaultySockets faulty;
    faulty.faults.failAtRecv = 2;
    PairedHandle pair(FTPKIND_CONTROL);
    pair.peerSend("ab");
    char out[16];
    EXPECT_EQ(readLine(pair.handle(), out, sizeof out), -1);
    EXPECT_STREQ(out, "ab");
}

// The callback is set on purpose: a control handle has to ignore it, and failingIdleCallback fails
// the test if it is called at all.
TEST(ReadLine, ControlHandleNeverWaitsIdly) {
    PairedHandle pair(FTPKIND_CONTROL);
    pair.handle()->idleCallback = failingIdleCallback;
    pair.peerSend("220 x\r\n");
    char out[16];
    EXPECT_EQ(readLine(pair.handle(), out, sizeof out), 6);
}

// Calls 1 and 2 find nothing to read, and call 3 sends "hi\n" before it returns 1, so the next
// wait succeeds. The callback is given the handle's xfered, here 7, not the bytes of the line
// being read.
TEST(ReadLine, IdleCallbackPollsUntilDataArrives) {
    PairedHandle pair(FTPKIND_READ);
    IdleState state;
    state.peer = pair.peer();
    state.sendAtCall = 3;
    setIdle(pair.handle(), state);
    pair.handle()->xfered = 7;
    char out[16];
    EXPECT_EQ(readLine(pair.handle(), out, sizeof out), 3);
    EXPECT_STREQ(out, "hi\n");
    EXPECT_EQ(state.calls, 3);
    EXPECT_EQ(state.seenHandle, pair.handle());
    EXPECT_EQ(state.seenBytes, 7);
}

// The peer stays open, so only the callback can end these reads. A stop is not an error: the
// result is what was placed so far, 0 or 2, and never -1.
TEST(ReadLine, IdleCallbackStopsTheRead) {
    struct Case {
        const char *sent;
        int32_t result;
        const char *text;
    } cases[] = {{"", 0, ""}, {"ab", 2, "ab"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sent);
        PairedHandle pair(FTPKIND_READ);
        IdleState state;
        state.stopAtCall = 1;
        setIdle(pair.handle(), state);
        if (*c.sent != '\0') {
            pair.peerSend(c.sent);
        }
        char out[16] = "";
        EXPECT_EQ(readLine(pair.handle(), out, sizeof out), c.result);
        EXPECT_STREQ(out, c.text);
        EXPECT_EQ(state.calls, 1);
    }
}

// A block read with an idle time takes what has arrived without a wait (the first wait
// would fail here), and waits, calling the callback, only when nothing is there.
TEST(BlockRead, WaitsOnlyWhenNothingHasArrived) {
    // The line buffer is freed and its pointer cleared, so the block read has to place the bytes
    // straight into out.
    FaultySockets faulty;
    PairedHandle pair(FTPKIND_READ);
    FreeVec(pair.handle()->buffer);
    pair.handle()->buffer = nullptr;
    IdleState state;
    setIdle(pair.handle(), state);
    char out[16] = "";
    faulty.faults.failAtWait = 1;
    pair.peerSend("abc");
    EXPECT_EQ(LIB_FTPRead(nullptr, pair.handle(), out, sizeof out), 3);
    EXPECT_EQ(std::string(out, 3), "abc");
    EXPECT_EQ(state.calls, 0);
    EXPECT_EQ(pair.handle()->xfered, 3);

    // The wait works again and nothing has arrived: call 1 only polls, call 2 sends the bytes. The
    // callback still sees 3, the total from the read before, because the new bytes are not counted
    // until they are received.
    faulty.faults.failAtWait = 0;
    state.peer = pair.peer();
    state.sendAtCall = 2;
    EXPECT_EQ(LIB_FTPRead(nullptr, pair.handle(), out, sizeof out), 3);
    EXPECT_EQ(std::string(out, 3), "hi\n");
    EXPECT_EQ(state.calls, 2);
    EXPECT_EQ(state.seenBytes, 3);

    // The armed wait failure shows that the end of the data is noticed without a wait. The result
    // is 0 with no failure recorded, which sets the end apart from a failed read.
    faulty.faults.failAtWait = 1;
    pair.peerEndSending();
    EXPECT_EQ(LIB_FTPRead(nullptr, pair.handle(), out, sizeof out), 0);
    EXPECT_EQ(controltest::lastFailure(pair.handle()), controltest::Failure{FTPFAIL_NONE})
        << "the end";
    EXPECT_EQ(state.calls, 2);
}

// A failed wait ends the read like a stop, with 0, although a line lies ready. The text goes to
// the handle that ctrl points to; with ctrl null there is nowhere to put it and the control
// response must stay as it was. That response is set afresh in each pass because the linked one
// overwrites it.
TEST(SocketWait, WaitFailureStopsWithTextOnTheControlHandle) {
    FaultySockets faulty;
    PairedHandle control(FTPKIND_CONTROL);
    for (bool linked : {true, false}) {
        SCOPED_TRACE(linked ? "linked" : "not linked");
        PairedHandle pair(FTPKIND_READ);
        IdleState state;
        setIdle(pair.handle(), state);
        pair.handle()->ctrl = linked ? control.handle() : nullptr;
        strcpy(control.handle()->response, "220 before\n");
        faulty.faults.failAtWait = 1;
        pair.peerSend("abc\n");
        char out[16];
        EXPECT_EQ(readLine(pair.handle(), out, sizeof out), 0);
        EXPECT_STREQ(control.handle()->response, linked ? kWaitFailed : "220 before\n");
        EXPECT_EQ(state.calls, 0);
    }
}

// The result counts the caller's bytes, not the CRs added on the wire. Whether an LF needs a CR is
// judged within one call: "x\r" followed by "\ny" gets a second CR. Each call sends what it has
// gathered before it returns, hence sends of 2 and 3. With kChunk - 1 letters and an LF, the added
// CR fills the chunk and the LF goes out alone; with kChunk letters, CR and LF go together in the
// second send.
TEST(WriteLine, LineEndsAndChunks) {
    const std::string full(kChunk, 'a');
    struct Case {
        const char *name;
        std::vector<std::string> calls;
        std::string wire;
        std::vector<int32_t> sends;
    } cases[] = {
        {"lone LF becomes CR LF", {"x\ny"}, "x\r\ny", {4}},
        {"CR LF passes", {"x\r\ny"}, "x\r\ny", {4}},
        {"lone CR passes", {"x\ry"}, "x\ry", {3}},
        {"LF at the start of a call after a CR", {"x\r", "\ny"}, "x\r\r\ny", {2, 3}},
        {"a full chunk", {full}, full, {kChunk}},
        {"one byte more", {full + "b"}, full + "b", {kChunk, 1}},
        {"CR inserted as the last byte of a chunk",
         {full.substr(1) + "\n"},
         full.substr(1) + "\r\n",
         {kChunk, 1}},
        {"CR inserted after a full chunk", {full + "\n"}, full + "\r\n", {kChunk, 2}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PairedHandle pair(FTPKIND_WRITE);
        for (const std::string &call : c.calls) {
            EXPECT_EQ(writeLine(pair.handle(), call.data(), (int32_t)call.size()),
                      (int32_t)call.size());
        }
        EXPECT_EQ(pair.peerReceived(), c.wire);
        EXPECT_EQ(pair.recorder().sendLengths, c.sends);
    }
}

// The null pointer proves that the data is not read for these counts. Zero is a successful write
// of nothing, a negative count an error.
TEST(WriteLine, CountsZeroAndNegativeReadNothing) {
    PairedHandle pair(FTPKIND_WRITE);
    EXPECT_EQ(writeLine(pair.handle(), nullptr, 0), 0);
    EXPECT_EQ(writeLine(pair.handle(), nullptr, -1), -1);
    EXPECT_TRUE(pair.recorder().sendLengths.empty());
}

TEST(WriteLine, OtherKindsAreRefused) {
    for (uint32_t kind : {FTPKIND_CONTROL, FTPKIND_READ}) {
        PairedHandle pair(kind);
        EXPECT_EQ(writeLine(pair.handle(), "x\n", 2), -1);
        EXPECT_TRUE(pair.recorder().sendLengths.empty());
    }
}

// A short send is followed by the rest; only a send that fails ends the write.
TEST(WriteLine, ShortSendsSendTheRestAndAFailedSendFails) {
    // With at most 100 bytes a send, 250 bytes need three: 100, 100 and 50. In the second part the
    // first send passes and the next fails, so the result is -1 although the peer already holds
    // 100 bytes; the caller cannot learn from it how much went out.
    FaultySockets faulty;
    faulty.faults.shortSendLimit = 100;
    std::string text(250, 'x');
    {
        PairedHandle pair(FTPKIND_WRITE);
        EXPECT_EQ(writeLine(pair.handle(), text.data(), (int32_t)text.size()), 250);
        EXPECT_EQ(pair.peerReceived(), text);
    }
    PairedHandle pair(FTPKIND_WRITE);
    faulty.faults.failAtSend = 2;
    EXPECT_EQ(writeLine(pair.handle(), text.data(), (int32_t)text.size()), -1);
    EXPECT_EQ(pair.peerReceived(), std::string(100, 'x'));
}

// The wait before the first send fails, so nothing reaches the wire, yet the bytes already taken
// into the chunk are counted. "hello\n" is taken whole and gives 6. Of kChunk + 1 letters, kChunk
// fill the chunk and force the send, so the last letter is never taken.
TEST(WriteLine, StopDropsTheChunkAndCountsTheBytesTaken) {
    FaultySockets faulty;
    struct Case {
        std::string text;
        int32_t result;
    } cases[] = {{"hello\n", 6}, {std::string(kChunk + 1, 'a'), kChunk}};
    for (const Case &c : cases) {
        PairedHandle pair(FTPKIND_WRITE);
        IdleState state;
        setIdle(pair.handle(), state);
        faulty.faults.failAtWait = 1;
        EXPECT_EQ(writeLine(pair.handle(), c.text.data(), (int32_t)c.text.size()), c.result);
        EXPECT_TRUE(pair.recorder().sendLengths.empty());
    }
}

// A socket below 1024 is waited on with a set on the stack: an allocation failure pending
// for the next allocation is still pending afterwards.
TEST(SocketWait, LowDescriptorsAllocateNothing) {
    // Both handles get an idle callback so that the read and the write do go through the wait.
    PairedHandle reader(FTPKIND_READ);
    PairedHandle writer(FTPKIND_WRITE);
    IdleState state;
    setIdle(reader.handle(), state);
    setIdle(writer.handle(), state);
    reader.peerSend("x\n");
    HostFailAllocation(1);
    char out[16];
    EXPECT_EQ(readLine(reader.handle(), out, sizeof out), 2);
    EXPECT_EQ(writeLine(writer.handle(), "y\n", 2), 2);
    // This allocation must be the one that fails. Had a wait allocated its set, it would have used
    // up the pending failure and this block would be real, which is why it is freed below.
    void *block = AllocVec(1, MEMF_ANY);
    HostFailAllocation(0);
    EXPECT_EQ(block, nullptr);
    FreeVec(block);
}

TEST(SocketWait, HighDescriptorsWork) {
    rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    // The soft limit can be raised only as far as the hard one; 2100 leaves some room above the
    // 2000 that the duplicates start from.
    if (limit.rlim_cur < 2100) {
        limit.rlim_cur = limit.rlim_max < 2100 ? limit.rlim_max : 2100;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur < 2100) {
        GTEST_SKIP() << "cannot open descriptors above 2000";
    }
    PairedHandle control(FTPKIND_CONTROL);
    for (uint32_t kind : {FTPKIND_READ, FTPKIND_WRITE}) {
        PairedHandle pair(kind);
        FTPHandle *handle = pair.handle();
        // The duplicate gets the lowest free number from 2000 up and refers to the same socket, so
        // closing the old number leaves the connection open and the handle simply carries on with
        // the new one.
        int high = fcntl(handle->sock, F_DUPFD_CLOEXEC, 2000);
        ASSERT_GE(high, 2000);
        close(handle->sock);
        handle->sock = high;
        handle->ctrl = control.handle();
        IdleState state;
        setIdle(handle, state);
        char out[16];
        // Both kinds give 2 when all goes well: "x\n" read is two bytes, and "y\n" written counts
        // two although three go out.
        auto transfer = [&] {
            return kind == FTPKIND_READ ? readLine(handle, out, sizeof out)
                                        : writeLine(handle, "y\n", 2);
        };
        // An equal count afterwards shows that the set allocated for the wait is freed again.
        size_t before = HostLiveAllocations();
        pair.peerSend("x\n");
        EXPECT_EQ(transfer(), 2);
        EXPECT_EQ(HostLiveAllocations(), before);

        // The set for such a descriptor is allocated; failing that is a failed wait.
        pair.peerSend("x\n");
        // The read stops with nothing placed and gives 0; the write gives 2 because its bytes were
        // taken before the wait failed, though the chunk is dropped.
        HostFailAllocation(1);
        EXPECT_EQ(transfer(), kind == FTPKIND_READ ? 0 : 2);
        HostFailAllocation(0);
        EXPECT_STREQ(control.handle()->response, kWaitFailed);
        // Cleared so that the pass for the other kind cannot succeed on the text left by this one.
        memset(control.handle()->response, 0, 64);
    }
}
