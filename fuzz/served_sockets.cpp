/*
 * Plays the socket library from memory, without touching a network. Opening the registered library
 * runs openServed, which copies the host's record and swaps in the functions here; each one that
 * needs the shared ServedSockets finds it through the record pointer it is handed. A target calls
 * reset before a connection, then receives walk through the script while sends pile up in one
 * string. Nothing here locks, so connections have to be played one after another.
 */
#include "fuzz/served_sockets.h"

#include <string.h>

namespace fuzzsupport {

namespace {

// The instance handed out: the host's own record with the connection operations replaced.
struct ServedInstance {
    SocketBase base; // first, so the instance pointer is the wrapper's
    ServedSockets *sockets;
};

// The cast holds only for a record that openServed handed out: base is the first member there, and
// the sockets pointer follows it.
ServedSockets &playing(SocketBase *sb) {
    return *reinterpret_cast<ServedInstance *>(sb)->sockets;
}

int32_t servedSocket(SocketBase *sb, int32_t, int32_t, int32_t) {
    ServedSockets &sockets = playing(sb);
    int32_t descriptor = sockets.nextDescriptor++;
    // The first socket after a reset gets the script and keeps that role even once closed: 200
    // serves it, 201 and later see the end.
    if (sockets.controlSocket == -1) {
        sockets.controlSocket = descriptor;
    }
    sockets.openDescriptors++;
    return descriptor;
}

int32_t servedSucceeds(SocketBase *, int32_t, int32_t, int32_t, const void *, int32_t) {
    return 0;
}

int32_t servedConnect(SocketBase *sb, int32_t, const SockAddr *address, int32_t length) {
    SocketAddress record = {};
    memcpy(&record, address, (size_t)length < sizeof record ? (size_t)length : sizeof record);
    playing(sb).connected.push_back(record);
    return 0;
}

int32_t servedBind(SocketBase *, int32_t, const SockAddr *, int32_t) {
    return 0;
}

int32_t servedListen(SocketBase *, int32_t, int32_t) {
    return 0;
}

int32_t servedGetsockname(SocketBase *, int32_t, SockAddr *address, int32_t *length) {
    SockAddrIn record = {};
    record.sin_len = sizeof record;
    record.sin_family = SKIFF_AF_INET;
    const uint8_t loopback[4] = {127, 0, 0, 1};
    memcpy(&record.sin_addr, loopback, sizeof loopback);
    const uint8_t port[2] = {0x9c, 0x40};
    memcpy(&record.sin_port, port, sizeof port);
    memcpy(address, &record, sizeof record);
    *length = sizeof record;
    return 0;
}

// Nobody ever connects to a listening socket here.
int32_t servedAccept(SocketBase *, int32_t, SockAddr *, int32_t *) {
    return -1;
}

int32_t servedSend(SocketBase *sb, int32_t, const void *bytes, int32_t length, int32_t) {
    playing(sb).sent.append(static_cast<const char *>(bytes), (size_t)length);
    return length;
}

int32_t servedRecv(SocketBase *sb, int32_t s, void *buffer, int32_t room, int32_t) {
    ServedSockets &sockets = playing(sb);
    if (s != sockets.controlSocket || room <= 0) {
        return 0;
    }
    size_t take = sockets.script.size() - sockets.served;
    if (!sockets.pieces.empty()) {
        // With a 10-byte script, pieces 4 and 1 and room for 8, successive receives give 4, 1, 4,
        // 1 and then 0, the end. A piece larger than the room is cut and its rest is not carried
        // over.
        size_t piece = sockets.pieces[sockets.nextPiece++ % sockets.pieces.size()];
        take = piece < take ? piece : take;
    }
    take = take < (size_t)room ? take : (size_t)room;
    memcpy(buffer, sockets.script.data() + sockets.served, take);
    sockets.served += take;
    return (int32_t)take;
}

int32_t servedShutdown(SocketBase *, int32_t, int32_t) {
    return 0;
}

int32_t servedClose(SocketBase *sb, int32_t) {
    playing(sb).openDescriptors--;
    return 0;
}

// Every descriptor asked about is ready at once, so the sets come back as they went in.
int32_t servedWaitSelect(SocketBase *, int32_t nfds, uint32_t *readSet, uint32_t *writeSet,
                         uint32_t *exceptSet, TimeVal *, uint32_t *) {
    int32_t ready = 0;
    const uint32_t words = nfds > 0 ? SKIFF_FDSET_WORDS(nfds - 1) : 0;
    for (uint32_t word = 0; word < words; word++) {
        uint32_t asked =
            (readSet != nullptr ? readSet[word] : 0) | (writeSet != nullptr ? writeSet[word] : 0);
        ready += __builtin_popcount(asked);
    }
    if (exceptSet != nullptr) {
        memset(exceptSet, 0, words * sizeof(uint32_t));
    }
    return ready;
}

struct Service {
    SocketBase *host;
    ServedSockets *sockets;
    ServedInstance instance;
};

Library *openServed(void *context, uint32_t) {
    auto *service = static_cast<Service *>(context);
    ServedInstance &instance = service->instance;
    // The copy has to come first, or it would overwrite the replacements; entries not replaced
    // below still run the host's functions.
    instance.base = *service->host;
    instance.sockets = service->sockets;
    instance.base.socket = servedSocket;
    instance.base.setsockopt = servedSucceeds;
    instance.base.connect = servedConnect;
    instance.base.bind = servedBind;
    instance.base.listen = servedListen;
    instance.base.getsockname = servedGetsockname;
    instance.base.accept = servedAccept;
    instance.base.send = servedSend;
    instance.base.recv = servedRecv;
    instance.base.shutdown = servedShutdown;
    instance.base.CloseSocket = servedClose;
    instance.base.WaitSelect = servedWaitSelect;
    return &instance.base.lib;
}

// There is nothing to release: the instance lies inside the static Service and is shared by all
// openers.
void closeServed(void *, Library *) {}

} // namespace

void ServedSockets::reset(std::string_view newScript, std::vector<size_t> newPieces) {
    // Only a view is kept, so the caller's bytes must stay in place until the connection has
    // ended.
    script = newScript;
    pieces = std::move(newPieces);
    served = 0;
    nextPiece = 0;
    sent.clear();
    controlSocket = -1;
    nextDescriptor = kFirstDescriptor;
    openDescriptors = 0;
    connected.clear();
}

bool installServedSockets(ServedSockets *sockets) {
    // This open has to precede the registration below, so that the record copied later is the
    // host's own and not a served instance.
    auto *host = reinterpret_cast<SocketBase *>(OpenLibrary("bsdsocket.library", 0));
    if (host == nullptr) {
        return false;
    }
    // Lives as long as the process: every connection of every run goes through it.
    static Service service;
    service.host = host;
    service.sockets = sockets;
    return HostRegisterLibrary("bsdsocket.library", openServed, closeServed, &service) == 1;
}

} // namespace fuzzsupport
