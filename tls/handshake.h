/* The client side of TLS handshakes over a handle's socket service: the control
 * connection's with SNI and verification of the chain and of `host` (a DNS name, or an
 * address against the certificate's IP entries), and each data connection's, which resumes
 * the control connection's session. Each is bounded as a reply is: by the control handle's
 * reply deadline on top of the socket service's time-out of each receive. */
#ifndef SKIFF_TLS_HANDSHAKE_H
#define SKIFF_TLS_HANDSHAKE_H

#include <stddef.h>

#include "skiff/skiff.h"

/* Makes the control handle's context from its settings and runs the handshake. False with
 * a text in `why`; after a failed handshake the session counts as broken (see tlsActive)
 * and nothing more may be sent on the connection. */
bool tlsStartControl(FTPHandle *control, const char *host, char *why, size_t capacity);

/* Runs the handshake of a data handle in the control handle's context, offering the
 * session the control connection holds now. False with a text in `why`; the data handle's
 * record is then broken and is released with the handle. `resumed` tells whether the server
 * took the session. */
bool tlsStartData(FTPHandle *data, FTPHandle *control, char *why, size_t capacity, bool *resumed);

#endif
