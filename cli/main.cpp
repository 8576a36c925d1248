// skiff: an FTP command-line client over skiff.library.
#include <csignal>
#include <cstdio>
#include <string>

#include "cli/exit_codes.h"
#include "cli/options.h"
#include "cli/report.h"
#include "cli/run.h"
#include "cli/session.h"
#include "cli/url.h"

using namespace cli;

namespace {

int usageError(const std::string &message) {
    reportError(message);
    std::fprintf(stderr, "Try 'skiff --help'.\n");
    return exitUsage;
}

int noLibrary() {
    reportError("cannot open skiff.library version " + std::to_string(SKIFF_VERSION));
    return exitNoLibrary;
}

} // namespace

int main(int argc, char **argv) {
    // A reader of standard output or of a pipe that goes away makes the write fail (EPIPE),
    // which ends the transfer with that error, rather than killing the program.
    std::signal(SIGPIPE, SIG_IGN);
    Invocation invocation;
    std::string error;
    if (!parseArguments(argc, argv, invocation, error)) {
        return usageError(error);
    }
    for (int i = 1; i < argc; ++i) {
        hidePassword(argv[i]);
    }
    if (invocation.help) {
        std::fputs(usageText(), stdout);
        return exitOk;
    }
    if (invocation.version) {
        if (!openSkiffLibrary()) {
            return noLibrary();
        }
        std::printf("skiff.library %u.%u\n", libraryVersion(), libraryRevision());
        closeSkiffLibrary();
        return exitOk;
    }
    return runSteps(invocation);
}
