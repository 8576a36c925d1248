#pragma once
// The process's open descriptors, for leak checks: count before and after a call.

#include <string>

namespace skifftest {

// The number of entries in /proc/self/fd, not counting the one used to read it; -1 on failure.
int openDescriptorCount();
// One line per open descriptor, "3 -> socket:[1234]", to show in the message of a failed check.
std::string describeOpenDescriptors();

} // namespace skifftest
