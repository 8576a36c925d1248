// What the commands share: facts about local files, the label their messages begin with, the
// check of a transfer's completion reply, the transfer type and the summary line.
#ifndef SKIFF_CLI_COMMAND_SUPPORT_H
#define SKIFF_CLI_COMMAND_SUPPORT_H

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "cli/commands.h"
#include "cli/options.h"
#include "skiff/skiff.h"

namespace cli {

// The last part of a path: what follows its last '/'.
std::string baseName(const std::string &path);

// The size of a local file, or -1 when there is none.
int64_t localFileSize(const std::string &path);

bool isFolder(const std::string &path);

// The command as the user gave it, to begin its messages with: "mv a.txt b.txt".
std::string label(const CommandPlan &plan);

// Whether the transfer that just ended was confirmed with a 2xx completion reply; -v shows
// that reply, which the library reads without posting it.
bool completed(FTPHandle *handle, const Invocation &invocation);

// 'A' for --ascii, else 'I'.
int32_t transferType(const Invocation &invocation);

// Whether a progress bar is drawn: on a terminal, unless turned off or quiet.
bool showProgress(const Invocation &invocation);

// "<file>: <bytes> bytes <verb> in <s> s (<rate>)" on stderr; the file named, as one command
// may move many.
void printSummary(const std::string &file, const char *verb, int64_t bytes,
                  std::chrono::steady_clock::time_point began);

// The size a "150" reply announces, as in "150 Opening BINARY mode data connection for f
// (1000 bytes).", or -1 when it names none.
int64_t announcedSize(std::string_view reply);

// Whether `text` holds a character of a shell pattern: '*', '?' or '['.
bool holdsPattern(std::string_view text);

// "-" as the local side: standard output for get, standard input for put.
bool isStandardStream(const std::string &local);

} // namespace cli

#endif
