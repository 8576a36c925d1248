/* The connection lifecycle: LIB_FTPInit, LIB_FTPConnect, LIB_FTPOptions, LIB_FTPLogin and
 * LIB_FTPQuit (declared in skiff.h), and the text copy they use. */
#ifndef SKIFF_CONTROL_LIFECYCLE_H
#define SKIFF_CONTROL_LIFECYCLE_H

#include "skiff/skiff.h"

/* A copy of `source` in a zero-filled block of its length plus 10, or null; the caller
 * frees it with FreeVec. */
char *makeString(const char *source);

#endif
