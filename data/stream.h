/* Moving bytes over a data handle (LIB_FTPRead and LIB_FTPWrite, declared in skiff.h): one
 * line per read through the line buffer for type 'A', one receive or send for type 'I'.
 * Both count the bytes in `xfered` and call the idle callback after every `cbBytes` bytes;
 * the counters wrap at 32 bits. A failed receive makes LIB_FTPRead return -1 with
 * "Data connection failed: <reason>" in the control handle's `response`; the end of the data
 * and every other failure return 0. */
#ifndef SKIFF_DATA_STREAM_H
#define SKIFF_DATA_STREAM_H

#include "skiff/skiff.h"

#endif
