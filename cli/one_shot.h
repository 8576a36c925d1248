// The commands that are one exchange with the server (or a few, for mkdir -p and rm -r): their
// outcome judged by the reply, which some of them print to stdout.
#ifndef SKIFF_CLI_ONE_SHOT_H
#define SKIFF_CLI_ONE_SHOT_H

#include "cli/commands.h"

namespace cli {

ExitCode runCd(Session &session, const CommandPlan &plan, const Invocation &invocation);
ExitCode runMkdir(Session &session, const CommandPlan &plan, const Invocation &invocation);
ExitCode runRmdir(Session &session, const CommandPlan &plan, const Invocation &invocation);
ExitCode runRm(Session &session, const CommandPlan &plan, const Invocation &invocation);
ExitCode runMv(Session &session, const CommandPlan &plan, const Invocation &invocation);
// size, mdtm, pwd, syst: the answer on one line.
ExitCode runSize(Session &session, const CommandPlan &plan, const Invocation &invocation);
ExitCode runMdtm(Session &session, const CommandPlan &plan, const Invocation &invocation);
ExitCode runPwd(Session &session, const CommandPlan &plan, const Invocation &invocation);
ExitCode runSyst(Session &session, const CommandPlan &plan, const Invocation &invocation);
// site, help, feat: every line of the server's reply.
ExitCode runSite(Session &session, const CommandPlan &plan, const Invocation &invocation);
ExitCode runHelp(Session &session, const CommandPlan &plan, const Invocation &invocation);
ExitCode runFeat(Session &session, const CommandPlan &plan, const Invocation &invocation);

} // namespace cli

#endif
