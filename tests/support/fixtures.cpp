/*
 * Provides the parts that control tests run on: a socket service that records calls, a handle
 * joined to a local socket pair, resource counts and a listener for status messages. PairedHandle
 * puts the recording wrapper between its handle and the opened library, so a test sees the size of
 * each send and receive while it plays the server through the peer end. StatusListener answers
 * messages on a thread of its own and shares its list with the test under a lock.
 */
#include "tests/support/fixtures.h"

#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "skiff/host/testing.h"
#include "tests/support/descriptors.h"

namespace controltest {

namespace {

// Callers hold a pointer to the wrapper's base member, so this cast works only while base lies at
// the very start of RecordingSockets.
RecordingSockets *recorderOf(SocketBase *sb) {
    return reinterpret_cast<RecordingSockets *>(sb);
}
SocketBase *innerOf(SocketBase *sb) {
    return recorderOf(sb)->inner;
}

// Records the room asked for, then may offer less to force short reads. With recvLimit 10 a
// request for 4096 is recorded as 4096 but passed on as 10; a limit of 0 or less changes nothing.
int32_t recordingRecv(SocketBase *sb, int32_t s, void *buffer, int32_t room, int32_t flags) {
    RecordingSockets *wrapper = recorderOf(sb);
    wrapper->recvRooms.push_back(room);
    if (wrapper->recvLimit > 0 && room > wrapper->recvLimit) {
        room = wrapper->recvLimit;
    }
    return wrapper->inner->recv(wrapper->inner, s, buffer, room, flags);
}

int32_t recordingSend(SocketBase *sb, int32_t s, const void *bytes, int32_t length, int32_t flags) {
    // Noted before the call, so a send that fails or is cut short is listed with its full
    // requested length.
    recorderOf(sb)->sendLengths.push_back(length);
    return innerOf(sb)->send(innerOf(sb), s, bytes, length, flags);
}

// The other operations pass on unchanged, with the inner instance as theirs.
int32_t passSocket(SocketBase *sb, int32_t domain, int32_t type, int32_t protocol) {
    return innerOf(sb)->socket(innerOf(sb), domain, type, protocol);
}
int32_t passSetsockopt(SocketBase *sb, int32_t s, int32_t level, int32_t name, const void *value,
                       int32_t length) {
    return innerOf(sb)->setsockopt(innerOf(sb), s, level, name, value, length);
}
int32_t passConnect(SocketBase *sb, int32_t s, const SockAddr *address, int32_t length) {
    return innerOf(sb)->connect(innerOf(sb), s, address, length);
}
int32_t passBind(SocketBase *sb, int32_t s, const SockAddr *address, int32_t length) {
    return innerOf(sb)->bind(innerOf(sb), s, address, length);
}
int32_t passListen(SocketBase *sb, int32_t s, int32_t backlog) {
    return innerOf(sb)->listen(innerOf(sb), s, backlog);
}
int32_t passGetsockname(SocketBase *sb, int32_t s, SockAddr *address, int32_t *length) {
    return innerOf(sb)->getsockname(innerOf(sb), s, address, length);
}
int32_t passAccept(SocketBase *sb, int32_t s, SockAddr *address, int32_t *length) {
    return innerOf(sb)->accept(innerOf(sb), s, address, length);
}
int32_t passShutdown(SocketBase *sb, int32_t s, int32_t how) {
    return innerOf(sb)->shutdown(innerOf(sb), s, how);
}
int32_t passCloseSocket(SocketBase *sb, int32_t s) {
    return innerOf(sb)->CloseSocket(innerOf(sb), s);
}
int32_t passWaitSelect(SocketBase *sb, int32_t nfds, uint32_t *readSet, uint32_t *writeSet,
                       uint32_t *exceptSet, TimeVal *timeout, uint32_t *signalMask) {
    return innerOf(sb)->WaitSelect(innerOf(sb), nfds, readSet, writeSet, exceptSet, timeout,
                                   signalMask);
}
uint32_t passInetAddr(SocketBase *sb, const char *text) {
    return innerOf(sb)->inet_addr(innerOf(sb), text);
}
HostEnt *passGethostbyname(SocketBase *sb, const char *name) {
    return innerOf(sb)->gethostbyname(innerOf(sb), name);
}

int32_t passGetpeername(SocketBase *sb, int32_t s, SockAddr *address, int32_t *length) {
    return innerOf(sb)->getpeername(innerOf(sb), s, address, length);
}
int32_t passGetaddrinfo(SocketBase *sb, const char *node, const char *service,
                        const AddrInfo *hints, AddrInfo **result) {
    return innerOf(sb)->getaddrinfo(innerOf(sb), node, service, hints, result);
}
void passFreeaddrinfo(SocketBase *sb, AddrInfo *list) {
    innerOf(sb)->freeaddrinfo(innerOf(sb), list);
}

} // namespace

Failure lastFailure(FTPHandle *handle) {
    Failure failure{};
    failure.kind = LIB_FTPLastFailure(nullptr, handle, &failure.detail);
    return failure;
}

void PrintTo(const Failure &failure, std::ostream *out) {
    *out << "{kind " << failure.kind << ", detail " << failure.detail << "}";
}

// For connections that must fail: a successful one fails the test. The caller keeps the record
// after the failed connect, so its failure can be read, and that happens before LIB_FTPQuit ends
// the record.
Failure connectFailure(const char *host, int32_t port) {
    FTPHandle *handle = LIB_FTPInit(nullptr);
    if (handle == nullptr) {
        ADD_FAILURE() << "no blank record";
        // The test is already marked as failed; the zeroed result just gives the caller something
        // to compare.
        return {};
    }
    EXPECT_EQ(LIB_FTPConnectHandle(nullptr, handle, host, port, 30, nullptr), 0);
    EXPECT_EQ(handle->socketBase, nullptr) << "blank again";
    Failure failure = lastFailure(handle);
    EXPECT_EQ(LIB_FTPQuit(nullptr, handle), 1);
    return failure;
}

Resources currentResources() {
    return {HostLiveAllocations(), HostOpenSocketInstances(), skifftest::openDescriptorCount()};
}

// Uses EXPECT for each count, so one leak does not hide another.
void expectResourcesBack(const Resources &before) {
    Resources after = currentResources();
    EXPECT_EQ(after.allocations, before.allocations);
    EXPECT_EQ(after.socketInstances, before.socketInstances);
    EXPECT_EQ(after.descriptors, before.descriptors) << skifftest::describeOpenDescriptors();
}

void wrapSockets(RecordingSockets &wrapper, SocketBase *inner) {
    // Clearing first leaves every operation not assigned below null instead of passing it on. A
    // new operation in SocketBase therefore needs both a forwarding function and a line here.
    wrapper.base = SocketBase{};
    // The library part and the state are copied once, at this moment. The wrapper does not own the
    // inner instance, which must outlive it.
    wrapper.base.lib = inner->lib;
    wrapper.base.state = inner->state;
    wrapper.inner = inner;
    wrapper.base.socket = passSocket;
    wrapper.base.setsockopt = passSetsockopt;
    wrapper.base.connect = passConnect;
    wrapper.base.bind = passBind;
    wrapper.base.listen = passListen;
    wrapper.base.getsockname = passGetsockname;
    wrapper.base.accept = passAccept;
    wrapper.base.send = recordingSend;
    wrapper.base.recv = recordingRecv;
    wrapper.base.shutdown = passShutdown;
    wrapper.base.CloseSocket = passCloseSocket;
    wrapper.base.WaitSelect = passWaitSelect;
    wrapper.base.inet_addr = passInetAddr;
    wrapper.base.gethostbyname = passGethostbyname;
    wrapper.base.getpeername = passGetpeername;
    wrapper.base.getaddrinfo = passGetaddrinfo;
    wrapper.base.freeaddrinfo = passFreeaddrinfo;
}

// Builds a connected handle without any connect or login: one end of a socket pair becomes its
// control socket, the other stays with the test as peer_.
PairedHandle::PairedHandle(uint32_t kind)
    : handle_(static_cast<FTPHandle *>(AllocVec(sizeof(FTPHandle), MEMF_CLEAR))),
      opened_(reinterpret_cast<SocketBase *>(OpenLibrary("bsdsocket.library", 0))) {
    int ends[2];
    // The pair is made only when both allocations succeeded, as || stops at the first failure.
    if (handle_ == nullptr || opened_ == nullptr ||
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        // Nothing of a test can run without it.
        fprintf(stderr, "cannot make a paired handle\n");
        abort();
    }
    wrapSockets(recorder_, opened_);
    handle_->kind = kind;
    // Points into this object, so a PairedHandle must stay where it was built.
    handle_->socketBase = &recorder_.base;
    handle_->sock = ends[0];
    handle_->buffer = static_cast<char *>(AllocVec(FTP_BUFFER_SIZE, MEMF_CLEAR));
    peer_ = ends[1];
}

PairedHandle::~PairedHandle() {
    if (handle_ != nullptr) {
        // A negative sock means there is nothing left to close, so code that closed it must also
        // have reset it.
        if (handle_->sock >= 0) {
            close(handle_->sock);
        }
        FreeVec(handle_->buffer);
        // Not allocated by the constructor, but freed here because use of the handle may have put
        // a buffer there.
        FreeVec(handle_->replyLines);
        FreeVec(handle_);
    }
    if (peer_ >= 0) {
        close(peer_);
    }
    // The library goes last, after the handle that reached it through the recorder.
    if (opened_ != nullptr) {
        CloseLibrary(&opened_->lib);
    }
}

void PairedHandle::peerSend(std::string_view bytes) const {
    // A partial send fails the test as well, so later checks can rely on all bytes being on their
    // way.
    ASSERT_EQ(send(peer_, bytes.data(), bytes.size(), MSG_NOSIGNAL), (ssize_t)bytes.size());
}

void PairedHandle::peerEndSending() const {
    // Half-close: the handle reads the end of the stream, but what it sends still reaches
    // peerReceived.
    shutdown(peer_, SHUT_WR);
}

std::string PairedHandle::peerReceived() const {
    std::string bytes;
    char block[4096];
    for (;;) {
        // Takes what is queued now and never waits, so the sending call must have finished before.
        // An empty queue, the end of the stream and an error all end the loop.
        ssize_t n = recv(peer_, block, sizeof block, MSG_DONTWAIT);
        if (n <= 0) {
            return bytes;
        }
        bytes.append(block, (size_t)n);
    }
}

StatusListener::StatusListener(std::function<void(const FTPStatusMessage &)> onMessage)
    : port_(CreateMsgPort()), onMessage_(std::move(onMessage)) {
    // Started in the body, when all members are initialised, because serve() uses them at once.
    thread_ = std::thread([this] { serve(); });
}

StatusListener::~StatusListener() {
    // The stop message queues behind those already in the port, so they are still answered.
    // Joining before deleting the port keeps the thread from waiting on a port that is gone.
    PutMsg(port_, &stop_);
    thread_.join();
    DeleteMsgPort(port_);
}

void StatusListener::serve() {
    for (;;) {
        // WaitPort only waits; GetMsg removes the message. Each round takes one, and WaitPort
        // returns at once while others are queued.
        WaitPort(port_);
        Message *message = GetMsg(port_);
        if (message == &stop_) {
            return;
        }
        auto *status = reinterpret_cast<FTPStatusMessage *>(message);
        {
            // The lock covers just the copy. onMessage_ runs after it is released, so the callback
            // may call received() or texts() without a deadlock.
            std::lock_guard<std::mutex> guard(lock_);
            received_.push_back(
                {std::string(status->text, strnlen(status->text, sizeof status->text)),
                 message->mn_Length, message->mn_ReplyPort});
        }
        if (onMessage_) {
            onMessage_(*status);
        }
        // Replying hands the message back to its sender, so everything needed from it is copied or
        // used before this point.
        ReplyMsg(message);
    }
}

std::vector<StatusListener::Received> StatusListener::received() {
    // Returns a copy made under the lock, since the thread may append at any moment.
    std::lock_guard<std::mutex> guard(lock_);
    return received_;
}

std::vector<std::string> StatusListener::texts() {
    std::vector<std::string> texts;
    // Locking is left to received(); holding lock_ here too would deadlock, as std::mutex cannot
    // be locked twice by one thread.
    for (const Received &message : received()) {
        texts.push_back(message.text);
    }
    return texts;
}

} // namespace controltest
