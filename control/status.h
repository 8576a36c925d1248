/* Status messages: a handle's one FTPStatusMessage, posted to the client's notify port and
 * waited for on the handle's reply port until the client returns it, or the status hook. */
#ifndef SKIFF_CONTROL_STATUS_H
#define SKIFF_CONTROL_STATUS_H

#include <stdint.h>

#include "skiff/skiff.h"

/* Posts `status` (cut to 99 characters) and waits until the client returned it. Returns 1
 * when posted, 0 when nothing happened: no notify port, or no reply port to get the record
 * back on (rewriting it while the client may still hold it is not safe). With a status hook
 * the hook gets the text instead, on the calling thread (object: the handle), and nothing
 * is posted; 1. */
int32_t SafePutToPort(FTPHandle *handle, const char *status);

#endif
