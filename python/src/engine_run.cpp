// The engine's runs for a Session (declared in session.h): segmented and parallel gets and
// the mirror. The engine works without the GIL; its events come to this thread and are
// handed to Python one by one, and whatever stops a run (abort(), a KeyboardInterrupt, a
// callable that raises) asks the queue and the walk to stop, then waits for them to end.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <stop_token>

#include <skiff/engine/pool.hpp>
#include <skiff/engine/queue.hpp>
#include <skiff/engine/tree_jobs.hpp>
#include <skiff/engine/walk.hpp>

#include "session.h"
#include "texts.h"

namespace py = pybind11;
namespace engine = skiff::engine;

namespace skiffpy {

namespace {

// The names go to Python as the first item of each event tuple, so changing one changes what
// callables see. The switch has no default label, which lets a compiler warn about an enumerator
// it does not handle; a value outside the enum ends at the return below it.
const char *kindName(engine::event_kind kind) {
    switch (kind) {
    case engine::event_kind::started:
        return "started";
    case engine::event_kind::progress:
        return "progress";
    case engine::event_kind::retrying:
        return "retrying";
    case engine::event_kind::done:
        return "done";
    case engine::event_kind::failed:
        return "failed";
    case engine::event_kind::note:
        return "note";
    }
    return "note";
}

const char *kindName(engine::walk_event_kind kind) {
    switch (kind) {
    case engine::walk_event_kind::made_folder:
        return "made_folder";
    case engine::walk_event_kind::removed:
        return "removed";
    case engine::walk_event_kind::skipped_link:
        return "skipped_link";
    case engine::walk_event_kind::refused:
        return "refused";
    case engine::walk_event_kind::failed:
        return "failed";
    case engine::walk_event_kind::would_transfer:
        return "would_transfer";
    case engine::walk_event_kind::would_make_folder:
        return "would_make_folder";
    case engine::walk_event_kind::would_remove:
        return "would_remove";
    case engine::walk_event_kind::already_walked:
        return "already_walked";
    case engine::walk_event_kind::would_compare:
        return "would_compare";
    }
    return "failed";
}

// The first thing that went wrong in a run, raised once everything has ended.
struct FirstFailure {
    // Empty until the first note(). Later notes are dropped, so the order in which a run calls
    // note() decides which failure is raised.
    std::optional<skiff::failure> failure;
    void note(skiff::failure failed) {
        if (!failure) {
            failure = std::move(failed);
        }
    }
};

// Hands events to the Python callable on the caller's thread and turns a KeyboardInterrupt
// or an exception of the callable into a stop of the run.
class EventRelay {
  public:
    // The queue is held by reference and must outlive the relay; both runs declare it first, so it
    // is destroyed after the relay.
    EventRelay(py::object onEvent, engine::queue &run) : onEvent_(std::move(onEvent)), run_(run) {}
    ~EventRelay() {
        // Both runs destroy the relay while the GIL is released. Letting go of the callable
        // changes a Python reference count, so the GIL is taken for it here rather than leaving it
        // to the member's destructor.
        py::gil_scoped_acquire gil;
        onEvent_ = py::none();
    }
    EventRelay(const EventRelay &) = delete;
    EventRelay &operator=(const EventRelay &) = delete;

    // Called without the GIL.
    void job(const engine::event &happened) {
        // The tuple is made inside a lambda because deliver() takes the GIL first, and skips the
        // work when there is no callable.
        deliver([&] {
            const engine::totals &overall = happened.overall;
            return py::make_tuple(
                kindName(happened.kind), nameText(happened.result.remote),
                nameText(happened.result.local.string()), happened.result.bytes,
                nameText(happened.kind == engine::event_kind::note ? happened.text
                                                                   : happened.result.failure.text),
                overall.files_done, overall.files_total, overall.bytes_done, overall.bytes_total);
        });
    }
    void walk(const engine::walk_event &happened) {
        // Walk events carry the same nine items as job events, with None for the local path and 0
        // for bytes and totals, so one callable can unpack both.
        deliver([&] {
            return py::make_tuple(kindName(happened.kind), nameText(happened.path), py::none(), 0,
                                  nameText(happened.detail), 0, 0, 0, 0);
        });
    }
    // May run on whichever thread calls abort(), through the stop callback of a run, so it touches
    // only the atomic flag and the queue and takes no GIL.
    void stop() noexcept {
        stopped_.store(true, std::memory_order_release);
        run_.request_stop();
    }
    bool stopped() const noexcept { return stopped_.load(std::memory_order_acquire); }
    // The Python exception that stopped the run, raised again; nothing when none did.
    void raiseCaught() {
        // The exception is moved out and the slot emptied before the throw, so a second call finds
        // nothing to raise.
        if (caught_) {
            py::error_already_set raised = std::move(*caught_);
            caught_.reset();
            throw raised;
        }
    }

  private:
    template <class MakeEvent> void deliver(MakeEvent &&make) {
        py::gil_scoped_acquire gil;
        // Once an exception is held, later events are dropped: the callable is not called again
        // and the first exception stays the one raised.
        if (caught_) {
            return;
        }
        try {
            // Python signal handlers do not run while this thread is inside the engine, so each
            // event gives a KeyboardInterrupt its chance, even when no callable was passed.
            if (PyErr_CheckSignals() != 0) {
                throw py::error_already_set();
            }
            if (!onEvent_.is_none()) {
                onEvent_(make());
            }
        } catch (py::error_already_set &raised) {
            // The exception is kept here rather than thrown through the engine code that delivered
            // the event; raiseCaught() throws it after the queue has finished.
            caught_.emplace(std::move(raised));
            stop();
        }
    }

    py::object onEvent_;
    engine::queue &run_;
    std::atomic<bool> stopped_ = false;
    std::optional<py::error_already_set> caught_;
};

void raiseFailure(const FirstFailure &first) {
    if (first.failure) {
        throw skiff::error(first.failure->kind, first.failure->detail, first.failure->text);
    }
}

// The walk enters folders on the session's connection: it goes back to where it was however
// the mirror ends.
class ReturnTo {
  public:
    // The folder is read at construction, so this object must be made before the walk first
    // changes folder.
    ReturnTo(skiff::session &connection) : connection_(connection), folder_(connection.pwd()) {}
    ~ReturnTo() {
        // With no known folder there is nothing to go back to. The result of the attempt is
        // dropped, since a destructor has nobody to report it to and may be running because of
        // another exception.
        if (!folder_.empty()) {
            (void)skiff::attempt([this] { connection_.cd(folder_); });
        }
    }
    ReturnTo(const ReturnTo &) = delete;
    ReturnTo &operator=(const ReturnTo &) = delete;

  private:
    skiff::session &connection_;
    std::string folder_;
};

// The engine's connections start in the login folder: a relative path is made from `folder`.
std::string absolute(const std::string &folder, const std::string &remote) {
    // With folder "/pub", "a.txt" becomes "/pub/a.txt"; with "/", it becomes "/a.txt" without a
    // doubled slash. An absolute path never looks at `folder`, which is why getMany() may leave it
    // empty.
    if (remote.starts_with('/')) {
        return remote;
    }
    return (folder.ends_with('/') ? folder : folder + "/") + remote;
}

int clampedWorkers(int count, const char *what) {
    // A count out of range is refused, not brought into range: 0 or 65 for parallel raises
    // "parallel is 1 to 64".
    if (count < 1 || count > 64) {
        throw skiff::error(skiff::errc::usage, 0, std::string(what) + " is 1 to 64");
    }
    return count;
}

} // namespace

// Queues one get per pair, starts the queue and delivers its events on this thread until all jobs
// have ended. It returns the total of bytes moved only if nothing failed and no stop was asked
// for; otherwise it raises, even though some files may have arrived.
int64_t Session::getMany(const std::vector<std::pair<std::string, std::string>> &files,
                         int segments, int parallel, int retries, py::object onEvent) {
    clampedWorkers(segments, "segments");
    clampedWorkers(parallel, "parallel");
    Claim claim(*this);
    if (!connected()) {
        throw skiff::error(skiff::errc::usage, 0, "the session is closed");
    }
    // The cast reads a Python object, so it comes before the GIL is released.
    const auto &opened = library_.cast<const skiff::library &>();
    std::stop_token stop = freshStop();
    py::gil_scoped_release nogil;
    // The larger count sets both the pool and the workers: segments 8 with parallel 2 gives 8
    // connections, segments 1 with parallel 4 gives 4.
    const int connections = std::max(parallel, segments);
    engine::pool pool(opened, server_, {.max_connections = connections});
    engine::queue_options options;
    options.workers = connections;
    options.retry.retries = retries;
    engine::queue run(pool, options);
    EventRelay relay(std::move(onEvent), run);
    // Declared after the relay so that it is destroyed before it; its destructor waits for a
    // callback running on another thread, so abort() cannot reach a dead relay. If the stop was
    // already requested, the callback runs right here.
    std::stop_callback onAbort(stop, [&relay] { relay.stop(); });
    std::string folder;
    for (const auto &[remote, local] : files) {
        engine::job get;
        get.kind = engine::job_kind::get;
        // The working folder is asked for at the first relative path and reused for the rest; a
        // list of absolute paths costs no request.
        if (!remote.starts_with('/') && folder.empty()) {
            folder = session_.pwd();
        }
        get.remote = absolute(folder, remote);
        get.local = local;
        get.segments = segments;
        run.add(std::move(get)).value();
    }
    run.start();
    engine::summary outcome = run.finish([&](const engine::event &e) { relay.job(e); });
    // A Python exception comes before the job failures, because it is what stopped the run and the
    // jobs it cut short would otherwise hide it.
    relay.raiseCaught();
    FirstFailure first;
    for (const engine::job_result &failed : outcome.failures) {
        first.note(failed.failure);
    }
    // A stop asked for while the run went on raises even when the last job beat it.
    if (relay.stopped()) {
        first.note({skiff::errc::aborted, 0, "the run was stopped"});
    }
    raiseFailure(first);
    return outcome.overall.bytes_done;
}

// Walks the tree on the session's own connection while the queue moves files over the pool's
// connections. Returns the planned steps as (action, path) tuples, collected from the walk's
// "would" events.
py::list Session::mirror(const std::string &remote, const std::string &local, bool up,
                         const MirrorChoices &choices, int parallel, int retries,
                         py::object onEvent) {
    clampedWorkers(parallel, "parallel");
    Claim claim(*this);
    if (!connected()) {
        throw skiff::error(skiff::errc::usage, 0, "the session is closed");
    }
    const auto &opened = library_.cast<const skiff::library &>();
    std::stop_token stop = freshStop();
    // Filled without the GIL, so it holds plain strings; the Python list is made from it after the
    // block below ends.
    std::vector<std::pair<std::string, std::string>> plan;
    {
        // Declared first in the block and so destroyed last: the callback, relay, queue, pool and
        // the return to the old folder all end before the GIL is taken back.
        py::gil_scoped_release nogil;
        ReturnTo back(session_);
        engine::handle_folders folders(session_.native_handle());
        // The remote folder is found before anything local is made for it.
        std::string remoteRoot = folders.enter(remote, true).value();
        std::optional<engine::local_tree> tree;
        std::error_code ignored;
        // An upload always opens the tree, so `*tree` in the walk_up call has a value. A download
        // opens it too, except for a dry run into a folder that does not exist.
        if (up || !choices.dryRun || std::filesystem::is_directory(local, ignored)) {
            tree = engine::local_tree::open(local, !up && !choices.dryRun).value();
        }
        engine::pool pool(opened, server_, {.max_connections = parallel});
        engine::queue_options options;
        options.workers = parallel;
        options.retry.retries = retries;
        engine::queue run(pool, options);
        EventRelay relay(std::move(onEvent), run);
        std::stop_callback onAbort(stop, [&relay] { relay.stop(); });
        FirstFailure first;
        engine::walk_options walking;
        walking.policy.delete_extra = choices.deleteExtra;
        walking.policy.only_newer = choices.onlyNewer;
        walking.follow_links = choices.followLinks;
        walking.policy.compare_digests = choices.checksum;
        walking.dry_run = choices.dryRun;
        walking.remote_shown = remote;
        // The queue's stop alone would not end the walk, so the walk asks the relay's flag as
        // well.
        walking.stop_requested = [&relay] { return relay.stopped(); };
        const auto onJob = [&](const engine::event &e) { relay.job(e); };
        // A dry run down into a folder that is not there has no tree, and moves nothing.
        engine::transfer_sink queued;
        if (tree) {
            queued = engine::queue_sink(
                run, *tree, false,
                [&](const engine::tree_transfer &, const skiff::failure &why) { first.note(why); });
        }
        // Polling after each transfer and each walk event delivers job events while the walk still
        // occupies this thread; finish() takes over only once the walk is done.
        const engine::transfer_sink transfers = [&](const engine::tree_transfer &transfer) {
            if (queued) {
                queued(transfer);
            }
            run.poll(onJob);
        };
        const engine::event_sink events = [&](const engine::walk_event &happened) {
            using Kind = engine::walk_event_kind;
            // Only the direction of the mirror tells "put" from "get"; the event itself is the
            // same for both.
            if (happened.kind == Kind::would_transfer) {
                plan.emplace_back(up ? "put" : "get", happened.path);
            } else if (happened.kind == Kind::would_make_folder) {
                plan.emplace_back("mkdir", happened.path);
            } else if (happened.kind == Kind::would_remove) {
                plan.emplace_back("delete", happened.path);
            } else if (happened.kind == Kind::would_compare) {
                plan.emplace_back("compare", happened.path);
            } else if (happened.kind == Kind::failed || happened.kind == Kind::refused) {
                // A walk failure that carries no kind is noted as a local one, so that
                // raiseFailure() does not throw an error of kind none.
                first.note(
                    {happened.failure == skiff::errc::none ? skiff::errc::local : happened.failure,
                     0, happened.path + ": " + happened.detail});
            }
            relay.walk(happened);
            run.poll(onJob);
        };
        // Started before the walk, so files already found can move while the rest of the tree is
        // being read.
        run.start();
        engine::walk_summary walked =
            up ? engine::walk_up(*tree, local, folders, remoteRoot, walking, transfers, events)
               : engine::walk_down(folders, remoteRoot, tree ? &*tree : nullptr, local, walking,
                                   transfers, events);
        engine::summary outcome = run.finish(onJob);
        relay.raiseCaught();
        for (const engine::job_result &failed : outcome.failures) {
            first.note(failed.failure);
        }
        // Noted last, so an earlier failure of the walk or of a job is raised in preference to the
        // plain "stopped".
        if (walked.stopped || relay.stopped()) {
            first.note({skiff::errc::aborted, 0, "the mirror was stopped"});
        }
        raiseFailure(first);
    }
    py::list steps;
    for (const auto &[action, path] : plan) {
        steps.append(py::make_tuple(action, nameText(path)));
    }
    return steps;
}

} // namespace skiffpy
