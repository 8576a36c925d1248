// Status messages posted to a client thread serving the notify port, and the release
// routines that post "Close connection...".
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "control/handle.h"
#include "control/status.h"
#include "skiff/host/testing.h"
#include "tests/support/fixtures.h"

using controltest::PairedHandle;
using controltest::StatusListener;

namespace {

// make_unique value-initialises the record, so a test sets only the fields it needs. The handle
// does not come from LIB_FTPInit and is not passed to LIB_FTPQuit, so a test that gives it a reply
// port deletes that port itself.
std::unique_ptr<FTPHandle> blankHandle() {
    return std::make_unique<FTPHandle>();
}

} // namespace

TEST(SafePutToPort, PostsNothingWithoutBothPorts) {
    StatusListener listener;
    MsgPort *replyPort = CreateMsgPort();
    struct Case {
        MsgPort *notify;
        // Neither port, only the reply port, only the notify port: each must give 0 at once.
        // Posting without a reply port would leave no place for the client's answer to arrive.
        MsgPort *reply;
    } cases[] = {{nullptr, nullptr}, {nullptr, replyPort}, {listener.port(), nullptr}};
    for (const Case &c : cases) {
        auto handle = blankHandle();
        handle->notifyPort = c.notify;
        handle->replyPort = c.reply;
        EXPECT_EQ(SafePutToPort(handle.get(), "Opening socket..."), 0);
    }
    DeleteMsgPort(replyPort);
    EXPECT_TRUE(listener.received().empty());
}

TEST(SafePutToPort, TextsAreCutTo99Characters) {
    StatusListener listener;
    auto handle = blankHandle();
    handle->notifyPort = listener.port();
    handle->replyPort = CreateMsgPort();
    const std::string exact(99, 'a');
    // One character over the limit, with a different last letter: a cut at 100 instead of 99 would
    // let the "c" through.
    const std::string longer = std::string(99, 'b') + "c";
    const std::string muchLonger(300, 'd');
    for (const std::string *text : {&exact, &longer, &muchLonger}) {
        EXPECT_EQ(SafePutToPort(handle.get(), text->c_str()), 1);
    }
    auto received = listener.received();
    // Asserted rather than expected, because the lines below index the three messages.
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[0].text, exact);
    EXPECT_EQ(received[1].text, std::string(99, 'b'));
    EXPECT_EQ(received[2].text, std::string(99, 'd'));
    for (const auto &message : received) {
        EXPECT_EQ(message.length, sizeof(FTPStatusMessage));
        EXPECT_EQ(message.replyPort, handle->replyPort);
    }
    DeleteMsgPort(handle->replyPort);
}

TEST(SafePutToPort, ReturnsOnlyAfterTheClientReplied) {
    std::atomic<int> replied{0};
    StatusListener listener([&](const FTPStatusMessage &) {
        // The delay makes an early return visible: a SafePutToPort that did not wait would come
        // back while the counter still had its old value.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        replied++;
    });
    auto handle = blankHandle();
    handle->notifyPort = listener.port();
    handle->replyPort = CreateMsgPort();
    // The second round shows that each post waits for its own reply; returning early there would
    // read 1 where 2 is due. The counter is atomic because the listener's thread raises it while
    // this one reads it.
    for (int post = 1; post <= 2; post++) {
        EXPECT_EQ(SafePutToPort(handle.get(), "step"), 1);
        EXPECT_EQ(replied.load(), post);
    }
    DeleteMsgPort(handle->replyPort);
}

// A data handle linked to a control handle, sharing its ports, as a transfer has it.
struct LinkedTransfer {
    // Declared first and so destroyed last: the port stays served until both handles are gone.
    StatusListener listener;
    PairedHandle control{FTPKIND_CONTROL};
    PairedHandle data{FTPKIND_READ};
    LinkedTransfer() {
        control.handle()->notifyPort = listener.port();
        control.handle()->replyPort = CreateMsgPort();
        data.handle()->notifyPort = listener.port();
        // Both handles hold the same reply port, but it counts as the control handle's. Releasing
        // the data handle must leave it alone, as the destructor deletes it once through the
        // control handle.
        data.handle()->replyPort = control.handle()->replyPort;
        data.handle()->ctrl = control.handle();
        control.handle()->dataConn = data.handle();
    }
    ~LinkedTransfer() { DeleteMsgPort(control.handle()->replyPort); }
    // The data socket was closed: its peer sees the end.
    bool dataSocketClosed() const {
        char byte;
        // recv gives 0 only when the other end has closed and no bytes are left. On an open,
        // silent socket it gives -1, and MSG_DONTWAIT keeps it from blocking there.
        return recv(data.peer(), &byte, 1, MSG_DONTWAIT) == 0;
    }
};

TEST(ReleaseDataHandle, ClosesAndFreesAndUnlinks) {
    LinkedTransfer transfer;
    size_t before = HostLiveAllocations();
    EXPECT_EQ(releaseDataHandle(transfer.data.handle()), transfer.control.handle());
    // Tells the pair that its handle is already freed, so that it does not release it again. The
    // peer socket stays usable for the check below.
    transfer.data.released();
    EXPECT_EQ(HostLiveAllocations(), before - 2);
    EXPECT_EQ(transfer.control.handle()->dataConn, nullptr);
    EXPECT_TRUE(transfer.dataSocketClosed());
    EXPECT_EQ(transfer.listener.texts(), std::vector<std::string>{"Close connection..."});
}

TEST(ReleaseDataHandle, AnUnlinkedHandleWithAClosedSocket) {
    PairedHandle data(FTPKIND_READ);
    FTPHandle *handle = data.handle();
    // The socket is closed here and the field set to -1, so the release has no descriptor to
    // close. With no control handle linked it returns null, yet still frees the same two
    // allocations.
    close(handle->sock);
    handle->sock = -1;
    size_t before = HostLiveAllocations();
    EXPECT_EQ(releaseDataHandle(handle), nullptr);
    data.released();
    EXPECT_EQ(HostLiveAllocations(), before - 2);
}

TEST(ReleaseOpenTransfer, ReleasesWithoutReadingAReply) {
    LinkedTransfer transfer;
    // Leaves a reply waiting on the control connection. The empty list of receives below shows
    // that releaseOpenTransfer did not read it, so fetching that reply remains the caller's task.
    transfer.control.peerSend("226 done\r\n");
    releaseOpenTransfer(transfer.control.handle());
    transfer.data.released();
    EXPECT_EQ(transfer.control.handle()->dataConn, nullptr);
    EXPECT_TRUE(transfer.dataSocketClosed());
    EXPECT_TRUE(transfer.control.recorder().recvRooms.empty());
    EXPECT_EQ(transfer.listener.texts(), std::vector<std::string>{"Close connection..."});

    releaseOpenTransfer(transfer.control.handle()); // nothing open: nothing happens
    EXPECT_EQ(transfer.listener.texts().size(), 1u);
}

namespace {

struct Trace {
    std::vector<std::string> texts;
    std::vector<void *> objects;
    std::thread::id thread;
};

// Finds its Trace through the hook's data pointer and copies the text, so the checks do not depend
// on the message pointer after the call.
intptr_t traceStatus(Hook *hook, void *object, void *message) {
    auto *trace = static_cast<Trace *>(hook->data);
    trace->texts.emplace_back(static_cast<const char *>(message));
    trace->objects.push_back(object);
    trace->thread = std::this_thread::get_id();
    return 0;
}

} // namespace

// Both ports are set and served, so the empty listener proves that the hook takes precedence, not
// that posting was impossible. The 150-character text reaches the hook cut to 99, the same limit
// as for the port.
TEST(SafePutToPort, AStatusHookGetsTheTextOnTheCallingThreadInsteadOfThePort) {
    StatusListener listener;
    Trace trace;
    Hook hook = {traceStatus, &trace};
    auto handle = blankHandle();
    handle->notifyPort = listener.port();
    handle->replyPort = CreateMsgPort();
    EXPECT_EQ(LIB_FTPOptions(nullptr, handle.get(), FTPOPT_STATUSHOOK, (intptr_t)&hook), 1);
    EXPECT_EQ(SafePutToPort(handle.get(), "Opening socket..."), 1);
    EXPECT_EQ(SafePutToPort(handle.get(), std::string(150, 'x').c_str()), 1);
    EXPECT_EQ(trace.texts, (std::vector<std::string>{"Opening socket...", std::string(99, 'x')}));
    EXPECT_EQ(trace.objects, (std::vector<void *>{handle.get(), handle.get()}));
    EXPECT_EQ(trace.thread, std::this_thread::get_id());
    EXPECT_TRUE(listener.received().empty());

    // Without the hook the port is served again.
    EXPECT_EQ(LIB_FTPOptions(nullptr, handle.get(), FTPOPT_STATUSHOOK, 0), 1);
    EXPECT_EQ(SafePutToPort(handle.get(), "Close connection..."), 1);
    EXPECT_EQ(listener.received().size(), 1u);
    // Still the two texts from before: a status goes to the hook or to the port, not to both.
    EXPECT_EQ(trace.texts.size(), 2u);
    DeleteMsgPort(handle->replyPort);
}
