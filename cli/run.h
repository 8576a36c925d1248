// A whole run of the tool: every step planned and checked before the library is opened, then
// the steps in order, on as few connections as they allow: commands after ";" on the connection
// of the one before, and URLs of the same server and user on one connection.
#ifndef SKIFF_CLI_RUN_H
#define SKIFF_CLI_RUN_H

#include "cli/exit_codes.h"
#include "cli/options.h"

namespace cli {

// Runs the invocation's steps. A chain of commands (";") stops at its first failure; of several
// URLs each is tried, and the first failure's status is the run's.
ExitCode runSteps(const Invocation &invocation);

} // namespace cli

#endif
