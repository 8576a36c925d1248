/* TLS on the control connection: the handle's settings, the handshake with its status
 * messages, and the protection of the data channel ("PBSZ 0", "PROT P" or "PROT C"); also
 * LIB_FTPSetTLS, LIB_FTPStartTLS and LIB_FTPTLSInfo (declared in skiff.h). Each false
 * leaves the reason in `response`. */
#ifndef SKIFF_CONTROL_SECURE_H
#define SKIFF_CONTROL_SECURE_H

#include "skiff/skiff.h"

/* Copies `options` (null: the defaults) for the next handshake. */
bool storeTlsOptions(FTPHandle *control, const FTPTLSOptions *options);

/* Posts "Starting TLS...", runs the handshake with the host given to connect, and posts its
 * summary or its failure. After a failure nothing more is sent on the connection. */
bool startControlTls(FTPHandle *control);

/* "PBSZ 0", then "PROT P" (or "PROT C" when the settings ask for a clear data channel);
 * data connections are protected from then on. */
bool protectDataChannel(FTPHandle *control);

#endif
