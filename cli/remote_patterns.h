// Remote patterns whose folder part is a pattern too ("su*/*.csv"): each such folder part is
// matched against the folders the server lists, level by level, so that the commands that take
// patterns get folders they can enter. The server is never asked to match a pattern.
#ifndef SKIFF_CLI_REMOTE_PATTERNS_H
#define SKIFF_CLI_REMOTE_PATTERNS_H

#include <string>
#include <vector>

#include "cli/exit_codes.h"
#include "cli/options.h"
#include "cli/session.h"

namespace cli {

// `patterns` with every one whose folder part holds a pattern replaced by one pattern per
// remote folder it matches (in listing order; links are not taken for folders), the last part
// kept. exitOk, or the failure of a listing (the reason on stderr) or exitFailed for a folder
// pattern that matches no folder; `expanded` then holds what could be expanded.
ExitCode expandFolderPatterns(Session &session, const std::vector<std::string> &patterns,
                              const Invocation &invocation, std::vector<std::string> &expanded);

} // namespace cli

#endif
