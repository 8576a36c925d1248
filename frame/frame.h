/* The library frame: initialisation, the four standard vectors (open, close, expunge,
 * reserved) with open counting and delayed expunge, and the answer of the library file
 * when it is started as a program. Each routine takes the library base first. */
#ifndef SKIFF_FRAME_FRAME_H
#define SKIFF_FRAME_FRAME_H

#include <stdint.h>

#include "skiff/skiff.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Fills the base and opens the utility and DOS libraries: the base, or null with the
 * base's memory block released and nothing left open. */
struct Library *LIB_Init(struct Library *base, intptr_t segList, void *sysBase);
/* One more client: cancels a pending expunge; the base. */
struct Library *LIB_Open(struct Library *base);
/* One client fewer: the segment list when this close completes a pending expunge, else 0. */
intptr_t LIB_Close(struct Library *base);
/* The segment list when the library was removed, else 0 (removal waits for the last close). */
intptr_t LIB_Expunge(struct Library *base);
/* 0 */
intptr_t LIB_Reserved(struct Library *base);
/* The worker of LIB_Expunge and LIB_Close: removes and releases the library when no client
 * holds it and gives its segment list, else marks the expunge as pending and gives 0. */
intptr_t LibExpunge(LibBase *base);
/* -1 */
int32_t NoExecute(void);

#ifdef __cplusplus
}
#endif

#endif
