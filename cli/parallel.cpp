#include "cli/parallel.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "cli/progress.h"
#include "cli/report.h"
#include "cli/status_listener.h"
#include "skiff/engine/queue.hpp"

namespace cli {

namespace {

namespace engine = skiff::engine;

// The one line that stands for all the transfers on a terminal: files and bytes done. Drawn
// from the run's events, on the thread that runs the command.
class CombinedProgress {
  public:
    CombinedProgress(bool shown, size_t files, int64_t bytes)
        : shown_(shown), files_(files), bytes_(bytes) {}

    void done(int64_t bytes) {
        ++filesDone_;
        bytesDone_ = engine::saturating_add(bytesDone_, std::max<int64_t>(bytes, 0));
        if (shown_) {
            std::fprintf(stderr, "\r\x1b[K%zu of %zu files, %s of %s", filesDone_, files_,
                         formatBytes(bytesDone_).c_str(), formatBytes(bytes_).c_str());
            std::fflush(stderr);
        }
    }
    void finish() {
        if (shown_ && filesDone_ > 0) {
            std::fputc('\n', stderr);
        }
    }

  private:
    bool shown_;
    size_t files_;
    int64_t bytes_;
    size_t filesDone_ = 0;
    int64_t bytesDone_ = 0;
};

// A job's failure as the engine judges it: what the library recorded on the connection (a
// broken connection or a 4xx may pass on another try), else one that never does.
skiff::error failureOf(FTPHandle *handle) {
    int32_t detail = 0;
    auto kind = static_cast<skiff::errc>(FTPLastFailure(handle, &detail));
    if (kind == skiff::errc::none) {
        kind = skiff::errc::usage;
    }
    return skiff::error(kind, detail, lastReply(handle));
}

// The exit status of a job that never ran: no connection could be had for it.
ExitCode unreached(const skiff::failure &failed) {
    switch (failed.kind) {
    case skiff::errc::timed_out:
        return exitTimedOut;
    case skiff::errc::refused:
        return failed.detail == 530 ? exitLogin : exitConnect;
    case skiff::errc::aborted:
        return exitFailed;
    default:
        return exitConnect;
    }
}

} // namespace

TransferSink::TransferSink(Session &session, const Invocation &invocation)
    : session_(session), invocation_(invocation), connections_(invocation.parallel) {}

void TransferSink::add(const std::string &remoteFolder, int64_t bytes, TransferJob job) {
    if (!gathers()) {
        ExitCode code = job(session_, invocation_);
        first_ = first_ == exitOk ? code : first_;
        return;
    }
    pending_.push_back({remoteFolder, bytes, std::move(job)});
}

ExitCode TransferSink::finish() {
    if (pending_.empty()) {
        return first_;
    }
    const bool combined = isatty(STDERR_FILENO) && invocation_.progress != ProgressChoice::off &&
                          (!invocation_.quiet || invocation_.progress == ProgressChoice::on);
    Invocation forJobs = invocation_;
    forJobs.progress = ProgressChoice::off; // one bar per file would fight over the line
    forJobs.quiet = invocation_.quiet || combined;
    int64_t total = 0;
    for (const Pending &item : pending_) {
        total = engine::saturating_add(total, std::max<int64_t>(item.bytes, 0));
    }
    CombinedProgress progress(combined, pending_.size(), total);

    const TimeLimit &timeLimit = session_.timeLimit();
    const int timeout = timeLimit.boundedTimeout(invocation_.timeoutSeconds);
    skiff::library library;
    engine::pool pool(library, session_.engineServer(), {.max_connections = connections_});
    if (invocation_.verbose) {
        pool.on_status(showStatusLine);
    }
    // The command's own connection is the first of the run (a server that takes one gets
    // every job over it); it comes back to the folder it was in.
    const std::string home = session_.currentFolder();
    pool.lend(session_.handle(), session_.underTls());
    engine::queue_options options;
    options.workers = connections_;
    options.retry.retries = invocation_.retries;
    engine::queue queue(pool, options);

    // Each job's own exit status, written by the worker that ran it last.
    std::vector<ExitCode> codes(pending_.size(), exitOk);
    std::vector<uint64_t> ids;
    for (size_t index = 0; index < pending_.size(); ++index) {
        engine::job work;
        work.kind = engine::job_kind::call;
        work.size = pending_[index].bytes;
        work.steps = [&, index](skiff::session &connection, int attempt) {
            const Pending &item = pending_[index];
            FTPHandle *handle = connection.native_handle();
            timeLimit.watch(handle);
            Session on(timeLimit, handle, timeout);
            Invocation forTry = forJobs;
            forTry.resume = invocation_.resume || attempt > 1; // a retry goes on where it was cut
            ExitCode code = on.enterFolder(item.remoteFolder);
            if (code == exitOk) {
                code = item.job(on, forTry);
            }
            codes[index] = code;
            if (code != exitOk) {
                throw failureOf(handle);
            }
        };
        ids.push_back(queue.add(std::move(work)).value());
    }
    ExitCode first = first_;
    engine::summary outcome = queue.finish([&](const engine::event &happened) {
        switch (happened.kind) {
        case engine::event_kind::done:
        case engine::event_kind::failed:
            progress.done(happened.result.bytes > 0 ? happened.result.bytes : 0);
            break;
        case engine::event_kind::retrying:
            if (!invocation_.quiet) {
                reportError("retrying in " + std::to_string(happened.delay.count() / 1000) +
                            " s: " + happened.result.failure.text);
            }
            break;
        case engine::event_kind::note:
            if (!invocation_.quiet) {
                reportError("note: " + happened.text);
            }
            break;
        default:
            break;
        }
    });
    progress.finish();
    if (pool.take_back() == nullptr) {
        session_.forgetClosedHandle();
    } else if (!home.empty()) {
        first = first == exitOk ? session_.enterFolder(home) : first;
    }
    for (const engine::job_result &failed : outcome.failures) {
        auto at = std::find(ids.begin(), ids.end(), failed.id);
        size_t index = static_cast<size_t>(at - ids.begin());
        ExitCode code = codes[index] != exitOk ? codes[index] : unreached(failed.failure);
        if (codes[index] == exitOk) {
            reportError(failed.failure.text);
        }
        first = first == exitOk ? code : first;
    }
    pending_.clear();
    return first;
}

} // namespace cli
