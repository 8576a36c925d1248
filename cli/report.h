// Messages of the tool on stderr: its own errors, and failures with the server's last reply.
#ifndef SKIFF_CLI_REPORT_H
#define SKIFF_CLI_REPORT_H

#include <string>

#include "cli/exit_codes.h"
#include "cli/text.h"
#include "skiff/skiff.h"

namespace cli {

// "skiff: <message>", made printable: it may quote names and replies.
void reportError(const std::string &message);

// "skiff: <what>: <the last reply or library text>", its line end removed; a positive reply
// (1xx to 3xx) is named as the last one read instead of as the reason, and an empty text
// says that no reply came. A reply that never came within the time-out is reported as
// "timed out after <timeoutSeconds> s" and gives exitTimedOut; anything else exitFailed.
ExitCode reportFailure(FTPHandle *handle, const std::string &what, int timeoutSeconds);

// Whether the handle's last exchange ended because the server did not answer in time.
bool replyTimedOut(FTPHandle *handle);

// The last reply or library text of the handle without its line end.
std::string lastReply(FTPHandle *handle);

// Every line of the last reply read from the server, each with its LF; empty when none was.
std::string wholeReply(FTPHandle *handle);

} // namespace cli

#endif
