#include "cli/parallel.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <thread>

#include "cli/progress.h"

namespace cli {

namespace {

// The one line that stands for all the transfers on a terminal: files and bytes done.
class CombinedProgress {
  public:
    CombinedProgress(bool shown, size_t files, int64_t bytes)
        : shown_(shown), files_(files), bytes_(bytes) {}

    void done(int64_t bytes) {
        std::lock_guard<std::mutex> guard(lock_);
        ++filesDone_;
        bytesDone_ += std::max<int64_t>(bytes, 0);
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
    std::mutex lock_;
    bool shown_;
    size_t files_;
    int64_t bytes_;
    size_t filesDone_ = 0;
    int64_t bytesDone_ = 0;
};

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
        total += std::max<int64_t>(item.bytes, 0);
    }
    CombinedProgress progress(combined, pending_.size(), total);

    std::mutex lock;
    size_t next = 0;
    ExitCode first = first_;
    auto record = [&](ExitCode code) {
        std::lock_guard<std::mutex> guard(lock);
        first = first == exitOk ? code : first;
    };
    // Takes jobs on `session`, which is in `folder`, until none are left; the folder it is in.
    auto work = [&](Session &session, std::string folder) {
        for (;;) {
            size_t index;
            {
                std::lock_guard<std::mutex> guard(lock);
                if (next == pending_.size()) {
                    break;
                }
                index = next++;
            }
            const Pending &item = pending_[index];
            ExitCode code = exitOk;
            if (folder != item.remoteFolder) {
                code = session.enterFolder(item.remoteFolder);
                folder = code == exitOk ? item.remoteFolder : "";
            }
            if (code == exitOk) {
                code = item.job(session, forJobs);
            }
            record(code);
            progress.done(item.bytes);
        }
        return folder;
    };
    auto worker = [&] {
        Session session(session_.timeLimit());
        if (ExitCode code = session.connectLike(session_); code != exitOk) {
            record(code);
            return;
        }
        work(session, "");
        session.close();
    };
    // N connections in all: the command's own session takes jobs too, and goes back to its
    // folder afterwards (where it cannot tell its folder, it takes none).
    const std::string home = session_.currentFolder();
    const size_t count = std::min(pending_.size(), static_cast<size_t>(connections_));
    std::vector<std::thread> threads;
    for (size_t i = home.empty() ? 0 : 1; i < count; ++i) {
        threads.emplace_back(worker);
    }
    if (!home.empty() && work(session_, home) != home) {
        record(session_.enterFolder(home));
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    progress.finish();
    if (next < pending_.size()) {
        first = first == exitOk ? exitConnect : first; // no connection was left to run them
    }
    pending_.clear();
    return first;
}

} // namespace cli
