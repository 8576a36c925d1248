// A DateStamp of a given moment, in local time: what DateStamp gives for the system clock, and
// what the test controls' fixed clock gives for its own.
#ifndef SKIFF_HOST_DATE_STAMP_H
#define SKIFF_HOST_DATE_STAMP_H

#include <ctime>

#include "skiff/host/dos.h"

void stampOfMoment(const timespec &moment, struct DateStamp *stamp);

#endif
