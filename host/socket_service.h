// The POSIX socket service: instances of "bsdsocket.library" for the registry and
// for the fault-injecting wrapper, which builds on a plain instance.
#ifndef SKIFF_HOST_SOCKET_SERVICE_H
#define SKIFF_HOST_SOCKET_SERVICE_H

#include "skiff/host/socket.h"

inline constexpr const char *socketServiceName = "bsdsocket.library";
inline constexpr uint16_t socketServiceVersion = 4;

// A new instance with the current default time-out, or null.
SocketBase *openSocketService();
// Releases an instance from openSocketService. Its sockets are the caller's to close.
void closeSocketService(SocketBase *sb);

#endif
