/* Host stand-in for the utility services: client hooks and the debug output. */
#ifndef SKIFF_HOST_UTILITY_H
#define SKIFF_HOST_UTILITY_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct Hook {
    intptr_t (*entry)(struct Hook *hook, void *object, void *message);
    void *data; /* the client's own */
};

/* Calls the hook's entry with the hook, object and message; 0 for a hook without entry. */
intptr_t CallHookPkt(struct Hook *hook, void *object, void *message);

/* Formatted debug output: silent by default, stderr when SKIFF_DEBUG is set in the
 * environment, or into the capture buffer while a capture runs. */
void kprintf(const char *format, ...) __attribute__((format(printf, 1, 2)));

#ifdef __cplusplus
}
#endif

#endif
