/* Host stand-in for the DOS services the library uses: local files over POSIX and
 * the current date, with a clock that tests can set. */
#ifndef SKIFF_HOST_DOS_H
#define SKIFF_HOST_DOS_H

#include <stdint.h>

#include "skiff/host/exec.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MODE_OLDFILE 1005 /* existing file, read from its start */
#define MODE_NEWFILE 1006 /* created, or emptied when it exists */

#define ACCESS_READ -2
#define ACCESS_WRITE -1 /* exclusive */

#define OFFSET_BEGINNING -1
#define OFFSET_CURRENT 0
#define OFFSET_END 1

struct FileHandle; /* an open local file */
struct FileLock;   /* a lock on an existing local file */

/* An open file holds its name like a lock: shared with MODE_OLDFILE (read only), exclusive
 * with MODE_NEWFILE. Null for a folder, a missing file with MODE_OLDFILE, or while the
 * file is held in a way that excludes this (a file to be emptied then keeps its content). */
struct FileHandle *Open(const char *name, int32_t mode);
/* Writes out what FWrite holds back and closes the file; a caller that must know that every
 * byte reached the file calls Flush first. */
void Close(struct FileHandle *file);
/* An exclusive lock (ACCESS_WRITE) fails while another lock or open file holds the
 * file, a shared one (ACCESS_READ) while an exclusive holder does; null also for a
 * missing file. */
struct FileLock *Lock(const char *name, int32_t accessMode);
void UnLock(struct FileLock *lock);
/* A file handle that takes the lock over, or null (the lock stays the caller's). */
struct FileHandle *OpenFromLock(struct FileLock *lock);
/* Moves the position; returns the previous position, or -1. */
int64_t Seek(struct FileHandle *file, int64_t position, int32_t offsetMode);
/* Counts are in blocks of `blockLength` bytes; results are blocks moved, -1 on error. FWrite
 * to a regular file opened for writing may hold the bytes back. A failure to write them out
 * is then told by the call that writes them (a later FWrite, or Seek, FRead or Flush), the
 * bytes not written are dropped, and Seek(file, 0, OFFSET_CURRENT) tells how far the file
 * got. */
int32_t FRead(struct FileHandle *file, void *buffer, uint32_t blockLength, uint32_t blocks);
int32_t FWrite(struct FileHandle *file, const void *buffer, uint32_t blockLength, uint32_t blocks);
/* Writes out what FWrite holds back: 1 when it all reached the file, else 0 (errno tells). */
int32_t Flush(struct FileHandle *file);

/* The system descriptor of an open regular file, for moves that bypass FRead and FWrite
 * (the socket service's recvpipe and sendfile); -1 for anything else (a pipe, a device).
 * Writes out what FWrite holds back first: -1 when that fails (errno tells). The descriptor
 * stays the file's: Close releases it. */
int32_t FileDescriptor(struct FileHandle *file);
/* A pipe for received bytes on their way into a file: its read end in ends[0], its write end
 * in ends[1], room for at least `room` bytes where the system allows it. 1, or 0 (errno). */
int32_t MakePipe(int32_t ends[2], int32_t room);
/* Closes both ends; what they still hold is dropped. */
void ClosePipe(int32_t ends[2]);
/* Moves `length` bytes waiting in the pipe's read end `pipe` into the file at its position:
 * 1 when all of them reached it, else 0 (errno; ENOSPC for a file that took no more without
 * saying why), and Seek(file, 0, OFFSET_CURRENT) tells how far the file got. */
int32_t FWriteFromPipe(struct FileHandle *file, int32_t pipe, int32_t length);
/* Positioned writes into the regular file of system descriptor `file` (FileDescriptor's, or a
 * program's own), at `position`, leaving its position where it was: `length` bytes of
 * `buffer`, or `length` bytes waiting in the pipe's read end `pipe` as FWriteFromPipe takes
 * them. 1 when all of them reached the file, else 0 (errno; ENOSPC for a file that took no
 * more without saying why); how many did is not told. */
int32_t WriteAt(int32_t file, const void *buffer, int32_t length, int64_t position);
int32_t WriteFromPipeAt(int32_t file, int32_t pipe, int32_t length, int64_t position);

/* Days since 1978-01-01, minutes since midnight, ticks (1/50 s) in the minute; local time. */
struct DateStamp {
    int32_t days;
    int32_t minute;
    int32_t tick;
};

#define FORMAT_YMD 1 /* "yy-mm-dd" */

struct DateTime {
    struct DateStamp stamp;
    uint8_t format;
    uint8_t flags;
    char *dayText; /* buffers the caller provides, or null; at least 16 bytes each */
    char *dateText;
    char *timeText;
};

struct DateStamp *DateStamp(struct DateStamp *stamp);
/* Fills the texts that are not null; 1 on success, 0 for an unknown format. */
int32_t DateToStr(struct DateTime *dateTime);

#ifdef __cplusplus
}
#endif

#endif
