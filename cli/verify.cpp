/*
 * Decides by digest whether a local file and its remote counterpart hold the same content. Both
 * comparisons open the local file read-only, hand the descriptor to the engine and close it
 * afterwards. One serves mirrors as a yes or no; the other drives the loop that repeats a
 * transfer.
 */
#include "cli/verify.h"

#include <fcntl.h>
#include <unistd.h>

#include "cli/report.h"

namespace cli {

Verdict compareDigests(Session &session, const std::string &remote, const std::string &local) {
    int fd = open(local.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return Verdict::failed;
    }
    Verdict verdict = skiff::engine::compare_digests(session.handle(), remote, fd);
    close(fd);
    return verdict;
}

bool ContentCheck::unchanged(Session &session, const std::string &remote, int folder,
                             const std::string &name) const {
    // O_NOFOLLOW makes the open fail when the name itself is a symbolic link, so a link counts as
    // changed.
    int fd = openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    // A local file that cannot be read, or a server's answer that is no digest, is no proof
    // of the same content: the file is moved.
    if (fd < 0) {
        return false;
    }
    Verdict verdict = skiff::engine::compare_digests(session.handle(), remote, fd);
    close(fd);
    // exchange returns the old value, so of several jobs sharing the flag just the first prints.
    if (verdict == Verdict::unavailable && !told_->exchange(true)) {
        reportError("the server offers no digest; --checksum compares sizes and times only");
    }
    return verdict == Verdict::same || verdict == Verdict::unavailable;
}

ExitCode verifiedMove(Session &session, const std::string &what, const std::string &remote,
                      const std::string &local, const Invocation &invocation,
                      const std::function<ExitCode()> &move,
                      const std::function<ExitCode()> &again) {
    ExitCode code = move();
    if (code != exitOk || !invocation.verify) {
        return code;
    }
    // At most two comparisons run: different, again() succeeds, different once more gives
    // exitFailed.
    for (bool retried = false;; retried = true) {
        switch (compareDigests(session, remote, local)) {
        case Verdict::same:
            return exitOk;
        case Verdict::unavailable:
            if (session.firstDigestsMissing()) {
                reportError("the server offers no digest; --verify checks nothing here");
            }
            return exitOk;
        case Verdict::failed:
            return session.fail(what + ": digest");
        case Verdict::different:
            break;
        }
        if (retried) {
            reportError(what + ": the server's digest still differs from the local file's");
            return exitFailed;
        }
        // A failed second move returns its own code without another comparison.
        if (code = again(); code != exitOk) {
            return code;
        }
    }
}

} // namespace cli
