// Messages of the tool on stderr: its own errors, and failures with the server's last reply.
#ifndef SKIFF_CLI_REPORT_H
#define SKIFF_CLI_REPORT_H

#include <string>

#include "cli/text.h"
#include "skiff/skiff.h"

namespace cli {

// "skiff: <message>", made printable: it may quote names and replies.
void reportError(const std::string &message);

// "skiff: <what>: <the last reply or library text>", its line end removed; a positive reply
// (1xx to 3xx) is named as the last one read instead of as the reason, and an empty text
// says that no reply came.
void reportFailure(FTPHandle *handle, const std::string &what);

// The last reply or library text of the handle without its line end.
std::string lastReply(FTPHandle *handle);

} // namespace cli

#endif
