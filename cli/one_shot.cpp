/*
 * Runs commands on a logged-in session and turns each outcome into an exit code. Commands judged
 * by success alone pass their library call's result to judge(), which fails through the session
 * or, when asked, prints the server's reply. Those that fetch a value print it themselves, mostly
 * through printAnswer(). The reply is read from the handle after the call, so no other exchange
 * may come between the call and judge().
 */
#include "cli/one_shot.h"

#include <cstdio>
#include <string>

#include "cli/command_support.h"
#include "cli/report.h"
#include "cli/tree.h"
#include "skiff/calls.h"

namespace cli {

namespace {

// The outcome of a one-shot command: on success the reply line goes to stdout when asked.
ExitCode judge(Session &session, const CommandPlan &plan, bool succeeded, bool printReply) {
    if (!succeeded) {
        return session.fail(label(plan));
    }
    if (printReply) {
        std::string lines = wholeReply(session.handle());
        // With no stored lines the last reply stands in; the added line end makes the loop run
        // once even if that reply is empty.
        if (lines.empty()) {
            lines = lastReply(session.handle()) + "\n";
        }
        // For "211-Features\n211 End\n" the line ends are at 12 and 20, so `at` goes 0, 13, 21 and
        // stops without an extra blank line. A last line with no line end gives npos, and substr
        // then takes the rest.
        for (size_t at = 0; at < lines.size();) {
            size_t end = lines.find('\n', at);
            std::printf("%s\n", printable(lines.substr(at, end - at), stdout).c_str());
            at = end == std::string::npos ? lines.size() : end + 1;
        }
    }
    return exitOk;
}

// mkdir, rmdir, rm: one path, nothing to print.
template <int32_t (*call)(FTPHandle *, const char *)>
ExitCode runOnPath(Session &session, const CommandPlan &plan, const Invocation &) {
    return judge(session, plan, call(session.handle(), plan.arguments[0].c_str()), false);
}

} // namespace

ExitCode runRmdir(Session &session, const CommandPlan &plan, const Invocation &invocation) {
    return runOnPath<FTPDeleteDir>(session, plan, invocation);
}

ExitCode runSite(Session &session, const CommandPlan &plan, const Invocation &) {
    // The plan has already joined the words, so "site chmod 644 a" arrives here as one argument.
    return judge(session, plan, FTPSite(session.handle(), plan.arguments[0].c_str()), true);
}

ExitCode runHelp(Session &session, const CommandPlan &plan, const Invocation &) {
    return judge(session, plan, FTPHelp(session.handle()), true);
}

ExitCode runFeat(Session &session, const CommandPlan &plan, const Invocation &) {
    return judge(session, plan, FTPFeat(session.handle()), true);
}

ExitCode runMv(Session &session, const CommandPlan &plan, const Invocation &) {
    // Both arguments must be there: the indexing relies on the count checked when the plan was
    // made.
    const char *from = plan.arguments[0].c_str();
    const char *to = plan.arguments[1].c_str();
    return judge(session, plan, FTPRename(session.handle(), from, to), false);
}

ExitCode runSize(Session &session, const CommandPlan &plan, const Invocation &) {
    int64_t size = 0;
    // Only a result of 1 lets the number be printed, so a failed query leaves standard output
    // empty.
    if (FTPSize(session.handle(), plan.arguments[0].c_str(), &size) != 1) {
        return session.fail(label(plan));
    }
    std::printf("%lld\n", static_cast<long long>(size));
    return exitOk;
}

namespace {

// pwd, syst, mdtm: the library copies the answer out of the reply into a buffer.
template <typename Query>
ExitCode printAnswer(Session &session, const CommandPlan &plan, Query query) {
    char answer[4096] = {};
    // One byte short of the buffer: a copy that fills it still ends in a terminator.
    if (!query(session.handle(), answer, static_cast<int32_t>(sizeof answer - 1))) {
        return session.fail(label(plan));
    }
    // SYST and MDTM bring the reply's line end along when it fits.
    std::printf("%s\n", printable(withoutLineEnd(answer), stdout).c_str());
    return exitOk;
}

} // namespace

ExitCode runPwd(Session &session, const CommandPlan &plan, const Invocation &) {
    return printAnswer(session, plan, FTPGetPath);
}

ExitCode runSyst(Session &session, const CommandPlan &plan, const Invocation &) {
    return printAnswer(session, plan, FTPSysType);
}

ExitCode runMdtm(Session &session, const CommandPlan &plan, const Invocation &) {
    const char *path = plan.arguments[0].c_str();
    // The lambda binds the path, giving FTPModDate the three-argument form that printAnswer()
    // calls. The pointer stays valid because the plan outlives the call.
    return printAnswer(session, plan, [path](FTPHandle *handle, char *buffer, int32_t length) {
        return FTPModDate(handle, path, buffer, length);
    });
}

ExitCode runCd(Session &session, const CommandPlan &plan, const Invocation &) {
    return session.enterFolder(plan.arguments[0], label(plan));
}

ExitCode runMkdir(Session &session, const CommandPlan &plan, const Invocation &invocation) {
    if (plan.recursive) {
        // With -p the outcome may span several exchanges, so the helper's own exit code is
        // returned instead of judging a single result.
        return makeRemotePath(session, plan.arguments[0], invocation);
    }
    return judge(session, plan, FTPMakeDir(session.handle(), plan.arguments[0].c_str()), false);
}

ExitCode runRm(Session &session, const CommandPlan &plan, const Invocation &invocation) {
    if (plan.recursive) {
        return removeRemoteTree(session, plan.arguments[0], invocation);
    }
    return judge(session, plan, FTPDeleteFile(session.handle(), plan.arguments[0].c_str()), false);
}

} // namespace cli
