/* A handle's sends and receives: through its TLS session when it has one, else straight to
 * its socket service. Results follow the socket service's: the count, 0 for the end of the
 * stream, -1 for a failure. */
#ifndef SKIFF_TLS_IO_H
#define SKIFF_TLS_IO_H

#include <stdint.h>

#include "skiff/skiff.h"

/* True for a handle whose bytes go over its socket as they are: no TLS session. */
bool handleInTheClear(const FTPHandle *handle);

/* Under TLS, sends all `length` bytes on a control handle and at least one record's on a data
 * handle (a TLS failure gives -1 and breaks the session, after reading for up to a second for
 * the alert of a server that wanted a client certificate it asked for: see tlsEndReason); in
 * the clear, one `send` with its result. After a failed start or a broken session nothing is
 * sent or received any more: -1. */
int32_t handleSend(FTPHandle *handle, const void *bytes, int32_t length);

/* What one receive delivers. Under TLS, the peer's close alert gives 0, and so does a
 * stream that ends without it, which the record notes as a missing close. */
int32_t handleReceive(FTPHandle *handle, void *buffer, int32_t room);

/* Returned by handleReceiveArrived when taking bytes would mean waiting for them. */
constexpr int32_t kNothingArrived = -2;

/* handleReceive of only what is there without waiting: in the clear, what the socket holds;
 * under TLS, what the session holds. kNothingArrived when that is nothing. */
int32_t handleReceiveArrived(FTPHandle *handle, void *buffer, int32_t room);

/* True when the TLS session holds received bytes that no wait on the socket would show. */
bool handleHasPending(const FTPHandle *handle);

/* Why the handle's session ended, where TLS knows more than the stream does: the server
 * wanted the client certificate it had asked for (kTlsCertificateWanted). Null otherwise. */
const char *tlsEndReason(const FTPHandle *handle);

/* Releases a data handle's TLS record after one close alert; true when the peer's stream
 * had ended without its close alert. */
bool endDataTls(FTPHandle *data);

#endif
