// ls and dir: the name list and the long listing of a folder, printed to stdout. A pattern as
// the argument's last part ('*', '?', '[...]') lists its folder and keeps the names it matches.
#ifndef SKIFF_CLI_LISTING_OUTPUT_H
#define SKIFF_CLI_LISTING_OUTPUT_H

#include "cli/commands.h"

namespace cli {

// ls [DIR]: one name per line.
ExitCode runLs(Session &session, const CommandPlan &plan, const Invocation &invocation);

// dir [DIR]: one line per entry: type, permissions, size, date, name.
ExitCode runDir(Session &session, const CommandPlan &plan, const Invocation &invocation);

} // namespace cli

#endif
