// A socket service for the fuzz targets that plays every connection from memory: receives on
// the first socket made (the control connection) serve a script in pieces of given sizes,
// receives on any other socket see the end, sends are recorded, and the other operations
// succeed on descriptors of its own, counted so that a target can check all were closed.
// Name look-up stays with the host's own service.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

#include "skiff/host/socket.h"

namespace fuzzsupport {

struct ServedSockets {
    // Above the few descriptors the process has open itself.
    static constexpr int32_t kFirstDescriptor = 200;

    // Set by the target before each connection.
    std::string_view script;
    std::vector<size_t> pieces; // sizes of successive receives, used in turn; empty: all room

    // Kept by the service.
    size_t served = 0;
    size_t nextPiece = 0;
    std::string sent; // everything sent on any socket, in order
    int32_t controlSocket = -1;
    int32_t nextDescriptor = kFirstDescriptor;
    int32_t openDescriptors = 0;
    std::vector<SocketAddress> connected; // every address connected to, in order

    // Starts a new connection over `script`, cut into `pieces`.
    void reset(std::string_view newScript, std::vector<size_t> newPieces);
};

// Makes every OpenLibrary("bsdsocket.library") from now on an instance that plays `sockets`.
// Returns false when the host's own service cannot be opened.
bool installServedSockets(ServedSockets *sockets);

} // namespace fuzzsupport
