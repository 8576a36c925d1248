// get REMOTE - and put - REMOTE: a transfer to standard output or from standard input, block
// by block through the data connection, its size unknown beforehand on the local side.
#ifndef SKIFF_CLI_STANDARD_STREAMS_H
#define SKIFF_CLI_STANDARD_STREAMS_H

#include <string>

#include "cli/exit_codes.h"
#include "cli/options.h"
#include "cli/session.h"

namespace cli {

// Downloads `remote` onto standard output. A reader that goes away ends it with the local error.
ExitCode getToStandardOutput(Session &session, const std::string &remote,
                             const Invocation &invocation);

// Uploads standard input to `remote`.
ExitCode putFromStandardInput(Session &session, const std::string &remote,
                              const Invocation &invocation);

} // namespace cli

#endif
