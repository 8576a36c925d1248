/* Whole-file transfers between a local file and the server: LIB_FTPGet and LIB_FTPPut
 * (declared in skiff.h). One transfer, moved in blocks of at most 16284 bytes through a
 * scratch buffer, counted in `fileBytes`, reported to the progress hook every `hookInterval`
 * blocks and stopped by `abortFlag`. The result is `resultText` once the transfer was opened
 * (and, for a download, the local file too), null otherwise, with the reason in `response`. */
#ifndef SKIFF_COMMANDS_TRANSFER_H
#define SKIFF_COMMANDS_TRANSFER_H

#include "skiff/skiff.h"

#endif
