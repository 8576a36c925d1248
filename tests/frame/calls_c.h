/* A call through the stubs compiled as C. */
#ifndef SKIFF_TESTS_FRAME_CALLS_C_H
#define SKIFF_TESTS_FRAME_CALLS_C_H

#include "skiff/skiff.h"

#ifdef __cplusplus
extern "C" {
#endif

/* FTPNoop through `base`, named to the stubs as OtherSkiffBase. */
int32_t noopFromC(struct Library *base, FTPHandle *handle);

#ifdef __cplusplus
}
#endif

#endif
