/* Data channel set-up: making a data handle for a control handle over a passive connection
 * or an active-mode listening socket, and taking over the server's active-mode connection.
 * Internal to the data subsystem; called by LIB_FTPAccess. */
#ifndef SKIFF_DATA_CHANNEL_H
#define SKIFF_DATA_CHANNEL_H

#include <stdint.h>

#include "skiff/skiff.h"

/* True for the modes in which the client makes the data connection (FTP_MODE_PASSIVE,
 * FTP_MODE_EXTPASSIVE); any other mode is active. */
bool passiveMode(const FTPHandle *control);

/* Makes a data handle of kind `direction` (FTPKIND_READ or FTPKIND_WRITE) for transfer type
 * 'A' (with a line buffer) or 'I', not yet linked to `control`. Passive mode connects to the
 * control connection's peer on the port of the "EPSV" or "PASV" reply; active mode listens on
 * the control connection's local address and announces it with "EPRT" or "PORT". Returns 1 with the
 * handle in `*data`; 0 when the active-mode socket could not be set up; -1 for every other failure.
 * No failure leaves a socket or allocation behind or writes `*data`. */
int32_t LIB_FTPOpenPort(LibBase *base, FTPHandle *control, FTPHandle **data, char type,
                        int32_t direction);

/* How waiting for the server's active-mode connection ended. */
enum class AcceptOutcome {
    Connected,      /* the server's connection is the data handle's `sock` */
    NoConnection,   /* wait failure, time-out, accept failure or a foreign peer */
    ServerAnswered, /* the server replied instead; its reply stands in `response` */
};

/* Waits up to the control handle's `acceptTimeout` seconds for a connection to the data
 * handle's listening socket from the control connection's peer, or a reply on the control
 * connection. The listening socket is closed in every case; unless connected, the data
 * handle's `sock` is -1 and the control handle's `response` says why. */
AcceptOutcome acceptDataConnection(FTPHandle *data, FTPHandle *control);

/* 1 when acceptDataConnection connected, else 0. */
int32_t LIB_FTPAcceptConnection(LibBase *base, FTPHandle *data, FTPHandle *control);

#endif
