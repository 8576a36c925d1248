// Many files per command: mget and mput with shell-style patterns matched by the tool (remote
// names from a long listing, local ones from the folder), mirrors of a folder tree both ways
// from parsed long listings, and the recursive rm and mkdir. Links are reported, not followed,
// unless --follow-links asks for what they lead to.
#ifndef SKIFF_CLI_TREE_H
#define SKIFF_CLI_TREE_H

#include <string>
#include <vector>

#include "cli/exit_codes.h"
#include "cli/options.h"
#include "cli/session.h"

namespace cli {

// Whether `name` matches the pattern: '*', '?' and '[...]' as in the shell; a leading '.' is
// matched only by a '.' in the pattern.
bool matchesPattern(const std::string &pattern, const std::string &name);

// mget: every remote file that a pattern matches, into the local working folder. A pattern may
// name a folder before its last '/'; the pattern itself is never sent to the server.
ExitCode getMatching(Session &session, const std::vector<std::string> &patterns,
                     const Invocation &invocation);

// mput: every local regular file that a pattern matches, into the remote working folder.
ExitCode putMatching(Session &session, const std::vector<std::string> &patterns,
                     const Invocation &invocation);

// get -r / mirror: the remote folder `remote` into the local folder `local` (default: its last
// part). Only files that are missing or differ in size are moved; with --only-newer also those
// whose remote time is later than the local one. --delete removes local entries the remote
// folder lacks; --dry-run prints the changes instead of making them.
ExitCode mirrorDown(Session &session, const std::string &remote, const std::string &local,
                    const Invocation &invocation);

// put -r / mirror -R: the local folder `local` into the remote folder `remote`, the same way.
ExitCode mirrorUp(Session &session, const std::string &local, const std::string &remote,
                  const Invocation &invocation);

// mkdir -p: every folder of `path` that is missing.
ExitCode makeRemotePath(Session &session, const std::string &path, const Invocation &invocation);

// rm -r: a file, or a folder with everything in it.
ExitCode removeRemoteTree(Session &session, const std::string &path, const Invocation &invocation);

} // namespace cli

#endif
