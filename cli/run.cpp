#include "cli/run.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cli/command_support.h"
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
    if (!invocation.outputDir.empty() && !isFolder(invocation.outputDir)) {
        reportError("-O: there is no folder " + invocation.outputDir);
        return exitFailed;
    }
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
        // A URL without a password looks in the netrc file.
        if (planned.hasUrl && !planned.url.hasPassword) {
            if (std::string problem = netrcProblem(); !problem.empty()) {
                reportError(problem);
                return exitUsage;
            }
        }
        steps.push_back(std::move(planned));
    }
    const bool severalUrls = steps.size() > 1 && steps[1].hasUrl;
    if (!openSkiffLibrary()) {
        reportError("cannot open skiff.library version " + std::to_string(SKIFF_VERSION));
        return exitNoLibrary;
    }

    TimeLimit timeLimit;
    timeLimit.start(invocation.maxTimeMilliseconds);
    ExitCode result = exitOk;
    {
        Session session(timeLimit);
        std::map<std::string, Credentials> credentialsOf; // asked for once per user and server
        std::string connectedAs;
        std::string loginFolder;
        const FtpUrl *chainUrl = nullptr; // the URL the current chain of commands runs on
        bool skipChain = false;
        Invocation forStep = invocation; // with the transfer type of the latest URL

        // Connects for the chain's URL unless the session is on it already.
        auto connectFor = [&](const FtpUrl &url) {
            std::string userKey =
                url.host + '\n' + std::to_string(url.port) + '\n' + url.user + '\n' + url.password;
            if (!credentialsOf.contains(userKey)) {
                credentialsOf[userKey] = resolveCredentials(url);
            }
            const Credentials &credentials = credentialsOf[userKey];
            std::string key = connectionKey(url, credentials);
            if (session.connected() && key == connectedAs) {
                return loginFolder.empty() ? exitOk : session.enterFolder(loginFolder);
            }
            session.close();
            connectedAs.clear();
            ExitCode code = session.connect(url, credentials, invocation);
            if (code != exitOk) {
                session.close();
                return code;
            }
            connectedAs = key;
            // Each later URL's path starts from here again.
            loginFolder = severalUrls ? session.currentFolder() : "";
            return exitOk;
        };

        for (const PlannedStep &step : steps) {
            if (step.hasUrl) {
                skipChain = false;
                chainUrl = &step.url;
                forStep.ascii =
                    step.url.transferType != 0 ? step.url.transferType == 'A' : invocation.ascii;
            } else if (skipChain) {
                continue;
            }
            forStep.resume = invocation.resume;
            // Where the command runs, to come back to after a reconnect.
            std::string folder;
            ExitCode code = exitOk;
            for (int attempt = 0;; ++attempt) {
                if (attempt == 0 && step.hasUrl) {
                    code = connectFor(step.url);
                    if (code == exitOk) {
                        code = session.enterFolder(step.plan.folder);
                    }
                } else if (attempt > 0) {
                    connectedAs.clear();
                    code = connectFor(*chainUrl);
                    if (code == exitOk) {
                        code = session.enterFolder(!folder.empty() ? folder
                                                   : step.hasUrl   ? step.plan.folder
                                                                   : std::string());
                    }
                }
                if (code == exitOk) {
                    // A command after ';' may run where an earlier cd took it.
                    if (invocation.retries > 0 && !step.hasUrl && attempt == 0) {
                        folder = session.currentFolder();
                    }
                    code = runCommand(session, step.plan, forStep);
                    std::fflush(stdout);
                }
                // A stream cannot be sent or taken again: what went through is gone.
                const int retries = streamsStandardIo(step.plan) ? 0 : invocation.retries;
                if (code == exitOk || attempt >= retries || !session.retryable() ||
                    timeLimit.passed()) {
                    break;
                }
                // 1 s, 2 s, 4 s, ... up to a minute; a transfer then resumes where it was cut.
                int delay = attempt < 6 ? 1 << attempt : 60;
                reportError("retrying in " + std::to_string(delay) + " s (" +
                            std::to_string(attempt + 1) + " of " +
                            std::to_string(invocation.retries) + ")");
                session.close();
                std::this_thread::sleep_for(std::chrono::seconds(delay));
                forStep.resume = true;
            }
            if (code != exitOk) {
                result = result == exitOk ? code : result;
                skipChain = true; // the rest of this chain of commands
                if (code == exitTimedOut) {
                    session.close(); // a later URL connects afresh
                    connectedAs.clear();
                }
                if (!severalUrls) {
                    break;
                }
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
