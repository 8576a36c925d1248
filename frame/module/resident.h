/* What the library file shows the loader: the resident tag with its initialisation and
 * function tables, and the version texts. Only LibResident and version are exported. */
#ifndef SKIFF_FRAME_MODULE_RESIDENT_H
#define SKIFF_FRAME_MODULE_RESIDENT_H

#include <stdint.h>

#include "skiff/host/exec.h"

#ifdef __cplusplus
extern "C" {
#endif

extern const struct Resident LibResident;
extern const struct ResidentInit LibInitStruct;
/* The vectors in their fixed order: the standard four, then the 29 FTP functions. */
extern const uintptr_t LibFuncTable[];
/* A zero byte, then the "$VER: " text that version tools look for. */
extern const char version[];
/* The mark of a native object. */
extern const int32_t __abox__;

#ifdef __cplusplus
}
#endif

#endif
