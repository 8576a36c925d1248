#include "cli/parallel.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <unordered_map>

#include "cli/progress.h"
#include "cli/report.h"
#include "cli/status_listener.h"
#include "skiff/engine/queue.hpp"

namespace cli {

namespace {

namespace engine = skiff::engine;

// Jobs queued and not ended before the command waits to find more: enough that no connection
// waits for the walk between two listings, few enough that a tree of millions of files holds
// no more than this of it.
constexpr std::size_t kMostQueued = 1024;

// The one line that stands for all the transfers on a terminal: files and bytes done of those
// found so far. Drawn from the run's events, on the thread that runs the command.
class CombinedProgress {
  public:
    explicit CombinedProgress(bool shown) : shown_(shown) {}

    void added(int64_t bytes) {
        ++files_;
        bytes_ = engine::saturating_add(bytes_, std::max<int64_t>(bytes, 0));
    }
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
    size_t files_ = 0;
    int64_t bytes_ = 0;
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

bool combinedProgressShown(const Invocation &invocation) {
    return isatty(STDERR_FILENO) && invocation.progress != ProgressChoice::off &&
           (!invocation.quiet || invocation.progress == ProgressChoice::on);
}

// What the client keeps of a job until it has ended. `code` is written by the worker that
// ran it last, and read once the job's end has come through the queue's events.
struct JobRecord {
    int64_t bytes = -1;
    ExitCode code = exitOk;
};

} // namespace

// The engine's run while the command's jobs go to other connections.
struct TransferSink::Run {
    Run(Session &session, const Invocation &invocation, int connections)
        : forJobs(invocation),
          timeout(session.timeLimit().boundedTimeout(invocation.timeoutSeconds)),
          pool(library, session.engineServer(), {.max_connections = connections}),
          queue(pool, optionsFor(invocation, connections)),
          progress(combinedProgressShown(invocation)) {
        forJobs.progress = ProgressChoice::off; // one bar per file would fight over the line
        forJobs.quiet = invocation.quiet || combinedProgressShown(invocation);
    }

    static engine::queue_options optionsFor(const Invocation &invocation, int connections) {
        engine::queue_options options;
        options.workers = connections;
        options.retry.retries = invocation.retries;
        return options;
    }

    skiff::library library;
    // What the jobs read while they run: made before the queue and gone only after it.
    Invocation forJobs;
    int timeout;
    engine::pool pool;
    engine::queue queue; // stops its workers before the pool goes
    CombinedProgress progress;
    // The jobs not ended yet, by the queue's id.
    std::unordered_map<uint64_t, std::shared_ptr<JobRecord>> unended;
    std::function<void(const engine::event &)> onEvent;
};

TransferSink::TransferSink(Session &session, const Invocation &invocation)
    : session_(session), invocation_(invocation), connections_(invocation.parallel) {}

// A sink left without finish() (the command ended early) stops what still runs.
TransferSink::~TransferSink() = default;

void TransferSink::add(const std::string &remoteFolder, int64_t bytes, TransferJob job) {
    if (!runsElsewhere()) {
        ExitCode code = job(session_, invocation_);
        first_ = first_ == exitOk ? code : first_;
        return;
    }
    if (!run_) {
        run_ = std::make_unique<Run>(session_, invocation_, connections_);
        Run &run = *run_;
        if (invocation_.verbose) {
            run.pool.on_status(showStatusLine);
        }
        // The command's connection walks on meanwhile; it counts as one of the N and joins
        // the others at finish(). Until then a server that takes no more connections leaves
        // the jobs waiting for it.
        run.pool.will_lend(session_.underTls());
        run.onEvent = [this, &run](const engine::event &happened) {
            switch (happened.kind) {
            case engine::event_kind::done:
            case engine::event_kind::failed: {
                auto found = run.unended.find(happened.result.id);
                if (found == run.unended.end()) {
                    break;
                }
                // The client's steps count no bytes for the engine: the listed size stands in.
                const JobRecord &record = *found->second;
                run.progress.done(record.bytes);
                if (happened.kind == engine::event_kind::failed) {
                    ExitCode code = record.code;
                    if (code == exitOk) {
                        reportError(happened.result.failure.text);
                        code = unreached(happened.result.failure);
                    }
                    first_ = first_ == exitOk ? code : first_;
                }
                run.unended.erase(found);
                break;
            }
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
        };
        run.queue.start();
    }
    Run &run = *run_;
    auto record = std::make_shared<JobRecord>();
    record->bytes = bytes;
    engine::job work;
    work.kind = engine::job_kind::call;
    work.size = bytes;
    work.steps = [&run, record, remoteFolder, job = std::move(job), &invocation = invocation_,
                  &command = session_](skiff::session &connection, int attempt) {
        FTPHandle *handle = connection.native_handle();
        command.timeLimit().boundReplies(handle);
        Session on(command, handle, run.timeout);
        Invocation forTry = run.forJobs;
        forTry.resume = invocation.resume || attempt > 1; // a retry goes on where it was cut
        // The jobs of one folder follow each other: a connection already there is not sent
        // CWD again. Only a job that ended well leaves the folder known; a failed one may have
        // moved the connection (or lost it).
        std::string &entered = *connection.entered_folder();
        const std::string known = std::exchange(entered, std::string());
        ExitCode code = exitOk;
        if (remoteFolder.empty() || known != remoteFolder) {
            code = on.enterFolder(remoteFolder);
        }
        if (code == exitOk) {
            code = job(on, forTry);
        }
        record->code = code;
        if (code != exitOk) {
            throw failureOf(handle);
        }
        entered = remoteFolder.empty() ? known : remoteFolder;
    };
    run.progress.added(bytes);
    run.unended.emplace(run.queue.add(std::move(work)).value(), std::move(record));
    run.queue.poll(run.onEvent);
    // The walk waits for room, unless only its own connection is left to the jobs: then
    // they wait for it. Once full it waits for a quarter to drain, to wake once for many.
    if (run.queue.unfinished() >= kMostQueued) {
        while (run.queue.unfinished() > kMostQueued * 3 / 4 && run.pool.cap() > 1 &&
               !session_.timeLimit().passed()) {
            run.queue.wait_below(kMostQueued * 3 / 4 + 1, std::chrono::milliseconds(100));
            run.queue.poll(run.onEvent);
        }
    }
}

ExitCode TransferSink::finish() {
    if (!run_) {
        return first_;
    }
    Run &run = *run_;
    // The command's own connection serves the jobs left; it comes back to the folder it was in.
    const std::string home = session_.currentFolder();
    run.pool.lend(session_.handle(), session_.underTls());
    run.queue.finish(run.onEvent);
    run.progress.finish();
    if (run.pool.take_back() == nullptr) {
        session_.forgetClosedHandle();
    } else if (!home.empty()) {
        ExitCode back = session_.enterFolder(home);
        first_ = first_ == exitOk ? back : first_;
    }
    run_.reset();
    return first_;
}

} // namespace cli
