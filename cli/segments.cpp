/*
 * Downloads one remote file in several ranges by handing a single job to the engine's queue, and
 * turns the outcome into an exit code. The session lends its connection to a pool, the queue draws
 * on that pool while it runs, and the connection is taken back before the result is judged. A
 * separate check looks on disk for the trace of an earlier download that stopped.
 */
#include "cli/segments.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "cli/report.h"
#include "cli/status_listener.h"
#include "cli/text.h"
#include "skiff/engine/jobs.hpp"
#include "skiff/engine/local_tree.hpp"
#include "skiff/engine/queue.hpp"

namespace cli {

namespace {

namespace engine = skiff::engine;

// Name look-up, connect and TLS failures share one exit code; a kind not listed here falls to
// exitFailed.
ExitCode exitFor(const skiff::failure &failed) {
    switch (failed.kind) {
    case skiff::errc::timed_out:
        return exitTimedOut;
    case skiff::errc::lookup:
    case skiff::errc::connect:
    case skiff::errc::tls:
        return exitConnect;
    default:
        return exitFailed;
    }
}

} // namespace

// Only the last part of the path is replaced, so the status file is sought in the folder of
// `local`. Its existence decides; its contents are not read.
bool stoppedInSegments(const std::string &local) {
    std::filesystem::path status(local);
    status.replace_filename(engine::status_name_of(status.filename().string()));
    return ::access(status.c_str(), F_OK) == 0;
}

std::optional<ExitCode> getInSegments(Session &session, const std::string &remote,
                                      const std::string &local, const Invocation &invocation) {
    const std::string what = "get " + remote;
    // The engine's connections start in the login folder: the path from this session's.
    std::string path = remote;
    if (!remote.starts_with('/')) {
        std::string folder = session.currentFolder();
        if (folder.empty()) {
            return std::nullopt;
        }
        // Folder "/pub" and "a.bin" give "/pub/a.bin"; the root "/" gives "/a.bin", without a
        // doubled slash.
        path = (folder.ends_with('/') ? folder : folder + "/") + remote;
    }
    // 0 becomes 1 and 100 becomes 64. The pool, the workers and the job all take this one number.
    const int ranges = std::clamp(invocation.segments, 1, 64);
    skiff::library library;
    engine::pool pool(library, session.engineServer(), {.max_connections = ranges});
    if (invocation.verbose) {
        pool.on_status(showStatusLine);
    }
    engine::queue_options options;
    options.workers = ranges;
    options.retry.retries = invocation.retries;
    options.limit_rate = invocation.limitRate;
    // This session's connection is the first of the run: a server that takes one gets the
    // ranges over it, one after another.
    pool.lend(session.handle(), session.underTls());
    engine::queue queue(pool, options);
    engine::job work;
    work.kind = engine::job_kind::get;
    work.remote = path;
    work.local = local;
    work.segments = ranges;
    work.resume = invocation.resume;
    queue.add(std::move(work)).value(); // a get of 1 to 64 segments is always taken
    auto began = std::chrono::steady_clock::now();
    engine::summary outcome = queue.finish([&](const engine::event &happened) {
        if (invocation.quiet) {
            return;
        }
        if (happened.kind == engine::event_kind::note) {
            reportError("note: " + what + ": " + happened.text);
        } else if (happened.kind == engine::event_kind::retrying) {
            reportError("retrying " + what + " in " +
                        std::to_string(happened.delay.count() / 1000) +
                        " s: " + happened.result.failure.text);
        }
    });
    // Null means the lent connection is gone. The session must forget it before any return below,
    // or its close() would use the dead handle.
    if (pool.take_back() == nullptr) {
        session.forgetClosedHandle();
    }
    if (!outcome.ok()) {
        const skiff::failure &failed = outcome.failures[0].failure;
        reportError(what + ": " + printable(failed.text, stderr));
        return exitFor(failed);
    }
    if (!invocation.quiet) {
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        // With 8 ranges and a pool cap of 3 this tells 3; a cap of 0 still counts as 1.
        std::fprintf(stderr, "%lld bytes received in %.2f s over %d connections\n",
                     static_cast<long long>(outcome.overall.bytes_done), seconds,
                     std::min(ranges, std::max(pool.cap(), 1)));
    }
    return exitOk;
}

} // namespace cli
