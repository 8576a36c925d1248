/* Releasing handles: a data handle with its socket and buffer, and a control handle with
 * everything it owns. The client's notify port is never touched. */
#ifndef SKIFF_CONTROL_HANDLE_H
#define SKIFF_CONTROL_HANDLE_H

#include "skiff/skiff.h"

/* Posts "Close connection..." on the data handle, frees its buffer, shuts down and closes
 * its socket unless it is -1, and frees the record. Returns the control handle it was
 * linked to, whose dataConn is then null, or null when it was not linked. */
FTPHandle *releaseDataHandle(FTPHandle *data);

/* Releases the control handle's open data handle, if any, unlinked first so that no reply
 * is waited for; dataConn is null afterwards. */
void releaseOpenTransfer(FTPHandle *control);

/* Releases what a connection of a control handle acquired: `resultText`, `buffer`,
 * `hostName`, the server's features, its TLS session and settings (after the close alert of a
 * working session), its socket (when a socket service is open and `sock` is not -1) and the socket
 * service instance. The record and its ports stay, blank as from LIB_FTPInit with `sock` -1. */
void releaseConnection(FTPHandle *control);

/* Releases a control handle: closes its socket (when a socket service is open and `sock`
 * is not -1), the socket service instance, `resultText`, `buffer`, the kept reply, `replyPort` and
 * the record. A blank record from LIB_FTPInit is released as well. */
void releaseControlHandle(FTPHandle *control);

#endif
