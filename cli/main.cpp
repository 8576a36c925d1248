// skiff: an FTP command-line client over skiff.library.
#include <csignal>
#include <cstdio>
#include <string>

#include "cli/commands.h"
#include "cli/credentials.h"
#include "cli/exit_codes.h"
#include "cli/options.h"
#include "cli/report.h"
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
    Session session;
    if (invocation.version) {
        if (!session.openLibrary()) {
            return noLibrary();
        }
        std::printf("skiff.library %u.%u\n", session.version(), session.revision());
        return exitOk;
    }

    // Everything that can be judged without the library and the network is judged first.
    FtpUrl url;
    if (!parseFtpUrl(invocation.url, url, error)) {
        return usageError("bad URL: " + error);
    }
    CommandPlan plan;
    if (!planCommand(invocation, url, plan, error)) {
        return usageError(error);
    }
    if (ExitCode code = checkLocalSide(plan, invocation); code != exitOk) {
        return code;
    }
    if (!session.openLibrary()) {
        return noLibrary();
    }

    ExitCode code = session.connect(url, resolveCredentials(url), invocation);
    if (code == exitOk) {
        code = session.enterFolder(plan.folder);
    }
    if (code == exitOk) {
        code = runCommand(session, plan, invocation);
    }
    // The command's output before the quit's status lines, also when stdout is a pipe.
    std::fflush(stdout);
    session.close();
    return code;
}
