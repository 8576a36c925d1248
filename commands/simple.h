/* The one-shot server commands: LIB_FTPSite, LIB_FTPHelp, LIB_FTPSysType, LIB_FTPMakeDir,
 * LIB_FTPChdir, LIB_FTPCDUp, LIB_FTPDeleteDir, LIB_FTPGetPath, LIB_FTPSize, LIB_FTPModDate,
 * LIB_FTPRename, LIB_FTPNoop, LIB_FTPDeleteFile and LIB_FTPFeat (declared in skiff.h). Each
 * sends its command line(s) through FTPSendCmd and leaves the final reply line in `response`;
 * output buffers are written only on success and never beyond the capacity the caller gave. */
#ifndef SKIFF_COMMANDS_SIMPLE_H
#define SKIFF_COMMANDS_SIMPLE_H

#include "skiff/skiff.h"

#endif
