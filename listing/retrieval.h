/* Listing retrieval (LIB_FTPList and LIB_FTPDir, declared in skiff.h): one NLST or LIST
 * transfer of type 'A', each line parsed into an entry and appended in the order the server
 * sent it. Both list `path` when it is given and not empty, else the server's current
 * directory; the result belongs to the client
 * (LIB_FTPDeleteFileList) and is null when no line gave an entry or the transfer failed.
 * LIB_FTPDir clears `abortFlag` on entry and stops after the line during which it became 1;
 * it leaves `resultText` alone. LIB_FTPList never looks at `abortFlag`. A listing of more
 * entries or more bytes than the handle's bounds (FTPOPT_LISTMAXENTRIES, FTPOPT_LISTMAXBYTES)
 * is abandoned: null, with "Listing too long: more than N entries" (or bytes) in `response`.
 * A listing cut by a failed receive gives the entries read before it and leaves the failure's
 * text in `response` in place of the completion reply. */
#ifndef SKIFF_LISTING_RETRIEVAL_H
#define SKIFF_LISTING_RETRIEVAL_H

#include "skiff/skiff.h"

#endif
