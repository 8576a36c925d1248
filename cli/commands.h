// The commands of the tool: which exist, what arguments they take, how the URL's path fills
// in a missing file argument, and how each runs on a logged-in session.
#ifndef SKIFF_CLI_COMMANDS_H
#define SKIFF_CLI_COMMANDS_H

#include <string>
#include <vector>

#include "cli/exit_codes.h"
#include "cli/options.h"
#include "cli/session.h"
#include "cli/url.h"

namespace cli {

struct CommandSpec;

struct CommandPlan {
    const CommandSpec *command = nullptr;
    std::string folder; // where to CWD before the command; empty: where the session is
    std::vector<std::string> arguments;
    bool chosenByUrl = false; // the command was chosen by the URL's path
    bool recursive = false;   // get -r, put -r, rm -r, mkdir -p
    bool reverse = false;     // mirror -R: local to remote
};

using Runner = ExitCode (*)(Session &, const CommandPlan &, const Invocation &);

// A command of the table: its name, usage, argument counts and the function that runs it.
struct CommandSpec {
    const char *name;
    const char *synopsis;
    size_t minArguments;
    size_t maxArguments;
    // The argument that a URL naming a file stands in for when it is left out; -1 for none.
    int urlFileArgument;
    Runner run;
    // The flag it takes before its arguments ("-r", "-R", "-p"), or null.
    const char *flag = nullptr;
    // Its words go to the server as one text (site).
    bool joinsWords = false;
};

// Picks the command (dir or get when none is given) and its arguments. A URL path that does
// not end in '/' names the file a command works on when that argument is left out; the rest
// of the path is then the folder. `url` is null for a command after ";", which runs where the
// session is. site's words are joined into one argument. False with a usage message in
// `error` for a wrong count, an empty argument, a line break or a text too long for a command
// line.
bool planCommand(const Step &step, const FtpUrl *url, CommandPlan &plan, std::string &error);

// Checks what the command needs on the local side before anything goes over the network (the
// file to upload, the folder to download into); exitFailed or exitUsage with the reason on
// stderr.
ExitCode checkLocalSide(const CommandPlan &plan, const Invocation &invocation);

// Whether the command moves standard input or output ("-"), which a retry cannot repeat.
bool streamsStandardIo(const CommandPlan &plan);

// Runs the command on a logged-in session that is in the plan's folder.
ExitCode runCommand(Session &session, const CommandPlan &plan, const Invocation &invocation);

} // namespace cli

#endif
