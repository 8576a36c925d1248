// Messages of the tool on stderr: its own errors, and failures with the server's last reply.
// Text from the server is shown with control characters replaced when it goes to a terminal,
// so a hostile name or reply cannot drive the terminal.
#ifndef SKIFF_CLI_REPORT_H
#define SKIFF_CLI_REPORT_H

#include <cstdio>
#include <string>
#include <string_view>

#include "skiff/skiff.h"

namespace cli {

// `text` for `stream`: unchanged for a file or pipe; on a terminal every control character
// (and DEL) becomes '?'.
std::string printable(std::string_view text, std::FILE *stream);

// "skiff: <message>"
void reportError(const std::string &message);

// "skiff: <what>: <the last reply or library text>", its line end removed.
void reportFailure(FTPHandle *handle, const std::string &what);

// The last reply or library text of the handle without its line end.
std::string lastReply(FTPHandle *handle);

} // namespace cli

#endif
