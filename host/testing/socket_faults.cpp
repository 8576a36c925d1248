// The fault-injecting socket service for tests: each instance wraps a plain one and
// consults one shared SocketFaults record on every call, so a test can make the
// n-th call of an operation fail or cut every send or receive short.
#include <cerrno>
#include <mutex>
#include <new>

#include "host/socket_service.h"
#include "skiff/host/testing.h"

namespace {

struct FaultySocketBase {
    SocketBase base; // first, so the instance pointer is the wrapper's
    SocketBase *inner;
    SocketFaults *faults;
};

std::mutex faultsLock; // the record is shared by all instances

SocketBase *innerOf(SocketBase *sb) {
    return reinterpret_cast<FaultySocketBase *>(sb)->inner;
}

SocketFaults &faultsOf(SocketBase *sb) {
    return *reinterpret_cast<FaultySocketBase *>(sb)->faults;
}

// Counts one call down; true for the call the counter was set to fail.
bool failsNow(int32_t &counter) {
    std::lock_guard<std::mutex> guard(faultsLock);
    if (counter <= 0) {
        return false;
    }
    counter--;
    if (counter == 0) {
        errno = EIO;
        return true;
    }
    return false;
}

// The record is read live, so a test may change it between calls.
int32_t currentValue(const int32_t &field) {
    std::lock_guard<std::mutex> guard(faultsLock);
    return field;
}

int32_t faultySocket(SocketBase *sb, int32_t domain, int32_t type, int32_t protocol) {
    if (failsNow(faultsOf(sb).failAtSocket)) {
        return -1;
    }
    return innerOf(sb)->socket(innerOf(sb), domain, type, protocol);
}

int32_t faultySetsockopt(SocketBase *sb, int32_t s, int32_t level, int32_t name, const void *value,
                         int32_t length) {
    if (failsNow(faultsOf(sb).failAtSetsockopt)) {
        return -1;
    }
    return innerOf(sb)->setsockopt(innerOf(sb), s, level, name, value, length);
}

int32_t faultyConnect(SocketBase *sb, int32_t s, const SockAddr *address, int32_t length) {
    if (failsNow(faultsOf(sb).failAtConnect)) {
        return -1;
    }
    return innerOf(sb)->connect(innerOf(sb), s, address, length);
}

int32_t faultyBind(SocketBase *sb, int32_t s, const SockAddr *address, int32_t length) {
    if (failsNow(faultsOf(sb).failAtBind)) {
        return -1;
    }
    return innerOf(sb)->bind(innerOf(sb), s, address, length);
}

int32_t faultyListen(SocketBase *sb, int32_t s, int32_t backlog) {
    if (failsNow(faultsOf(sb).failAtListen)) {
        return -1;
    }
    return innerOf(sb)->listen(innerOf(sb), s, backlog);
}

int32_t faultyGetsockname(SocketBase *sb, int32_t s, SockAddr *address, int32_t *length) {
    if (failsNow(faultsOf(sb).failAtGetsockname)) {
        return -1;
    }
    return innerOf(sb)->getsockname(innerOf(sb), s, address, length);
}

int32_t faultyAccept(SocketBase *sb, int32_t s, SockAddr *address, int32_t *length) {
    if (failsNow(faultsOf(sb).failAtAccept)) {
        return -1;
    }
    return innerOf(sb)->accept(innerOf(sb), s, address, length);
}

int32_t faultySend(SocketBase *sb, int32_t s, const void *bytes, int32_t length, int32_t flags) {
    if (failsNow(faultsOf(sb).failAtSend)) {
        return -1;
    }
    int32_t limit = currentValue(faultsOf(sb).shortSendLimit);
    if (limit > 0 && length > limit) {
        length = limit;
    }
    return innerOf(sb)->send(innerOf(sb), s, bytes, length, flags);
}

int32_t faultyRecv(SocketBase *sb, int32_t s, void *buffer, int32_t room, int32_t flags) {
    if (failsNow(faultsOf(sb).failAtRecv)) {
        return -1;
    }
    int32_t limit = currentValue(faultsOf(sb).shortRecvLimit);
    if (limit > 0 && room > limit) {
        room = limit;
    }
    return innerOf(sb)->recv(innerOf(sb), s, buffer, room, flags);
}

// The zero-copy moves fail and fall short as send and receive do, and exist only where the
// inner instance has them.
int32_t faultyRecvpipe(SocketBase *sb, int32_t s, int32_t pipe, int32_t length) {
    if (failsNow(faultsOf(sb).failAtRecv)) {
        return -1;
    }
    int32_t limit = currentValue(faultsOf(sb).shortRecvLimit);
    if (limit > 0 && length > limit) {
        length = limit;
    }
    return innerOf(sb)->recvpipe(innerOf(sb), s, pipe, length);
}

int32_t faultySendfile(SocketBase *sb, int32_t s, int32_t file, int32_t length) {
    if (failsNow(faultsOf(sb).failAtSend)) {
        return -1;
    }
    int32_t limit = currentValue(faultsOf(sb).shortSendLimit);
    if (limit > 0 && length > limit) {
        length = limit;
    }
    return innerOf(sb)->sendfile(innerOf(sb), s, file, length);
}

int32_t passShutdown(SocketBase *sb, int32_t s, int32_t how) {
    return innerOf(sb)->shutdown(innerOf(sb), s, how);
}

int32_t passCloseSocket(SocketBase *sb, int32_t s) {
    return innerOf(sb)->CloseSocket(innerOf(sb), s);
}

int32_t faultyWaitSelect(SocketBase *sb, int32_t nfds, uint32_t *readSet, uint32_t *writeSet,
                         uint32_t *exceptSet, TimeVal *timeout, uint32_t *signalMask) {
    if (failsNow(faultsOf(sb).failAtWait)) {
        return -1;
    }
    return innerOf(sb)->WaitSelect(innerOf(sb), nfds, readSet, writeSet, exceptSet, timeout,
                                   signalMask);
}

uint32_t faultyInetAddr(SocketBase *sb, const char *text) {
    if (currentValue(faultsOf(sb).failInetAddr) != 0) {
        return 0xffffffffu;
    }
    return innerOf(sb)->inet_addr(innerOf(sb), text);
}

HostEnt *faultyGethostbyname(SocketBase *sb, const char *name) {
    if (currentValue(faultsOf(sb).failLookup) != 0) {
        return nullptr;
    }
    return innerOf(sb)->gethostbyname(innerOf(sb), name);
}

int32_t faultyGetpeername(SocketBase *sb, int32_t s, SockAddr *address, int32_t *length) {
    if (failsNow(faultsOf(sb).failAtGetpeername)) {
        return -1;
    }
    return innerOf(sb)->getpeername(innerOf(sb), s, address, length);
}

int32_t faultyGetaddrinfo(SocketBase *sb, const char *node, const char *service,
                          const AddrInfo *hints, AddrInfo **result) {
    if (currentValue(faultsOf(sb).failLookup) != 0) {
        if (result != nullptr) {
            *result = nullptr;
        }
        return SKIFF_EAI_FAIL;
    }
    return innerOf(sb)->getaddrinfo(innerOf(sb), node, service, hints, result);
}

void passFreeaddrinfo(SocketBase *sb, AddrInfo *list) {
    innerOf(sb)->freeaddrinfo(innerOf(sb), list);
}

Library *openFaultySockets(void *context, uint32_t) {
    SocketBase *inner = openSocketService();
    if (inner == nullptr) {
        return nullptr;
    }
    auto *wrapper = new (std::nothrow) FaultySocketBase{};
    if (wrapper == nullptr) {
        closeSocketService(inner);
        return nullptr;
    }
    wrapper->inner = inner;
    wrapper->faults = static_cast<SocketFaults *>(context);
    SocketBase &sb = wrapper->base;
    sb.lib = inner->lib;
    sb.lib.posSize = sizeof *wrapper;
    sb.socket = faultySocket;
    sb.setsockopt = faultySetsockopt;
    sb.connect = faultyConnect;
    sb.bind = faultyBind;
    sb.listen = faultyListen;
    sb.getsockname = faultyGetsockname;
    sb.accept = faultyAccept;
    sb.send = faultySend;
    sb.recv = faultyRecv;
    sb.shutdown = passShutdown;
    sb.CloseSocket = passCloseSocket;
    sb.WaitSelect = faultyWaitSelect;
    sb.inet_addr = faultyInetAddr;
    sb.gethostbyname = faultyGethostbyname;
    sb.getpeername = faultyGetpeername;
    sb.getaddrinfo = faultyGetaddrinfo;
    sb.freeaddrinfo = passFreeaddrinfo;
    sb.recvpipe = inner->recvpipe != nullptr ? faultyRecvpipe : nullptr;
    sb.sendfile = inner->sendfile != nullptr ? faultySendfile : nullptr;
    sb.state = inner->state; // SocketSetTimeout on the wrapper reaches the inner sockets
    return &sb.lib;
}

void closeFaultySockets(void *, Library *library) {
    auto *wrapper = reinterpret_cast<FaultySocketBase *>(library);
    closeSocketService(wrapper->inner);
    delete wrapper;
}

} // namespace

extern "C" void HostInstallFaultySockets(SocketFaults *faults) {
    if (faults != nullptr) {
        HostRegisterLibrary(socketServiceName, openFaultySockets, closeFaultySockets, faults);
    }
}
