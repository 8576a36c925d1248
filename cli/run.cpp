#include "cli/run.h"

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/credentials.h"
#include "cli/report.h"
#include "cli/session.h"
#include "cli/time_limit.h"
#include "cli/url.h"

namespace cli {

namespace {

struct PlannedStep {
    bool hasUrl = false;
    FtpUrl url;
    CommandPlan plan;
};

ExitCode usageError(const std::string &message) {
    reportError(message);
    std::fprintf(stderr, "Try 'skiff --help'.\n");
    return exitUsage;
}

// Who a URL logs in as on which server: URLs with the same one share a connection.
std::string connectionKey(const FtpUrl &url, const Credentials &credentials) {
    return url.host + '\n' + std::to_string(url.port) + '\n' + credentials.user + '\n' +
           credentials.password;
}

} // namespace

ExitCode runSteps(const Invocation &invocation) {
    // Everything that can be judged without the library and the network is judged first.
    std::vector<PlannedStep> steps;
    for (const Step &step : invocation.steps) {
        PlannedStep planned;
        std::string error;
        planned.hasUrl = !step.url.empty();
        if (planned.hasUrl && !parseFtpUrl(step.url, planned.url, error)) {
            return usageError("bad URL: " + error);
        }
        if (!planCommand(step, planned.hasUrl ? &planned.url : nullptr, planned.plan, error)) {
            return usageError(error);
        }
        if (ExitCode code = checkLocalSide(planned.plan, invocation); code != exitOk) {
            return code;
        }
        steps.push_back(std::move(planned));
    }
    const bool severalUrls = steps.size() > 1 && steps[1].hasUrl;
    if (!openSkiffLibrary()) {
        reportError("cannot open skiff.library version " + std::to_string(SKIFF_VERSION));
        return exitNoLibrary;
    }

    TimeLimit timeLimit;
    timeLimit.start(invocation.maxTimeSeconds);
    ExitCode result = exitOk;
    {
        Session session(timeLimit);
        std::map<std::string, Credentials> credentialsOf; // asked for once per user and server
        std::string connectedAs;
        std::string loginFolder;
        bool skipChain = false;
        for (const PlannedStep &step : steps) {
            if (step.hasUrl) {
                skipChain = false;
                std::string userKey = step.url.host + '\n' + std::to_string(step.url.port) + '\n' +
                                      step.url.user + '\n' + step.url.password;
                if (!credentialsOf.contains(userKey)) {
                    credentialsOf[userKey] = resolveCredentials(step.url);
                }
                const Credentials &credentials = credentialsOf[userKey];
                std::string key = connectionKey(step.url, credentials);
                ExitCode code = exitOk;
                if (!session.connected() || key != connectedAs) {
                    session.close();
                    connectedAs.clear();
                    code = session.connect(step.url, credentials, invocation);
                    if (code == exitOk) {
                        connectedAs = key;
                        // Each later URL's path starts from here again.
                        loginFolder = severalUrls ? session.currentFolder() : "";
                    } else {
                        session.close();
                    }
                } else if (!loginFolder.empty()) {
                    code = session.enterFolder(loginFolder);
                }
                if (code == exitOk) {
                    code = session.enterFolder(step.plan.folder);
                }
                if (code != exitOk) {
                    result = result == exitOk ? code : result;
                    skipChain = true;
                    continue;
                }
            } else if (skipChain) {
                continue;
            }
            ExitCode code = runCommand(session, step.plan, invocation);
            std::fflush(stdout);
            if (code != exitOk) {
                result = result == exitOk ? code : result;
                skipChain = true; // the rest of this chain of commands
                if (code == exitTimedOut) {
                    session.close(); // a later URL connects afresh
                    connectedAs.clear();
                }
            }
            if (!severalUrls && code != exitOk) {
                break;
            }
        }
        // The command's output before the quit's status lines, also when stdout is a pipe.
        std::fflush(stdout);
        session.close();
    }
    closeSkiffLibrary();
    return result;
}

} // namespace cli
