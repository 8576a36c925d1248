/* Opening and closing transfers (LIB_FTPAccess and LIB_FTPClose, declared in skiff.h).
 * LIB_FTPAccess sends "TYPE", makes the data channel, sends "REST" for a resumed download
 * and the transfer command, and links the data handle to its control handle; a second
 * transfer while one is open, and a path holding CR or LF, are refused before any data
 * connection is made. LIB_FTPClose releases a data handle and reads the completion reply
 * when it was linked; on a control handle it releases everything the handle owns, as
 * LIB_FTPQuit does, without "QUIT". */
#ifndef SKIFF_DATA_TRANSFER_H
#define SKIFF_DATA_TRANSFER_H

#include "skiff/skiff.h"

#endif
