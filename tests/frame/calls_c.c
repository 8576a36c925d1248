/* The call stubs from C, through a base variable of another name. */
#define SKIFF_BASE_NAME OtherSkiffBase
#include "skiff/calls.h"

#include "tests/frame/calls_c.h"

struct Library *OtherSkiffBase;

int32_t noopFromC(struct Library *base, FTPHandle *handle) {
    OtherSkiffBase = base;
    return FTPNoop(handle);
}
