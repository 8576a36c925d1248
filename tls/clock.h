/* The clock that reply and handshake deadlines are told in. */
#ifndef SKIFF_TLS_CLOCK_H
#define SKIFF_TLS_CLOCK_H

#include <stdint.h>

/* Milliseconds of a clock that only moves forward. */
int64_t steadyMilliseconds();

#endif
