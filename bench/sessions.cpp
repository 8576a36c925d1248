// Many sessions at once in one process, for scripts/bench: COUNT sessions, each logged in on a
// connection of its own, take the name list of FOLDER and download FOLDER/FILE into LOCAL/n,
// then quit.
//
//   bench_sessions [--threads] HOST PORT USER PASSWORD COUNT FOLDER FILE LOCAL
//
// By default through the engine: a queue of COUNT workers over a pool of COUNT connections,
// each job a call on its worker's connection; every job waits until all sessions are logged
// in, so that all of them are open together and none reuses another's login. --threads: a
// thread per session straight on the library's vectors, all started together, for
// comparison. Prints the number of sessions that completed; exit status 0 when all of them
// did.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <skiff/engine/queue.hpp>
#include <skiff/host/socket.h>
#include <skiff/skiff.hpp>

namespace {

namespace engine = skiff::engine;

struct Work {
    const char *host;
    int port;
    const char *user;
    const char *password;
    int count;
    std::string folder;
    std::string file;
    std::string local;
};

// Connects in flight at once. All sessions stay open together; only their connects are paced,
// below the deepest listen backlog a server here has (proftpd's 255): a thousand connects at
// once overflowed it, and the kernel's retries of the dropped ones (after 1, 3, 7 ... s) made a
// run take 5 s in one try and fail 237 of 1,000 sessions after 121 s in the next.
constexpr int kConnectsInFlight = 128;

// Holds every session until all are logged in. A failed login never arrives, so the wait is
// bounded: the others then go on, and the run reports the failure.
class AllLoggedIn {
  public:
    explicit AllLoggedIn(int count) : count_(count) {}
    void arrive() {
        std::unique_lock<std::mutex> hold(lock_);
        if (++arrived_ == count_) {
            met_.notify_all(); // only the last: a wake-up per arrival costs n squared
        }
        met_.wait_for(hold, std::chrono::seconds(60), [this] { return arrived_ >= count_; });
    }

  private:
    std::mutex lock_;
    std::condition_variable met_;
    int count_;
    int arrived_ = 0;
};

int throughEngine(const skiff::library &library, const Work &work) {
    engine::server who;
    who.host = work.host;
    who.port = work.port;
    who.user = work.user;
    who.password = work.password;
    engine::pool connections(library, who,
                             {.max_connections = work.count,
                              .idle_close = std::chrono::seconds(600),
                              .connects_at_once = kConnectsInFlight});
    engine::queue_options each;
    each.workers = work.count;
    engine::queue run(connections, each);
    AllLoggedIn gate(work.count);
    const std::string remote = work.folder + "/" + work.file;
    for (int index = 0; index < work.count; index++) {
        engine::job session;
        session.kind = engine::job_kind::call;
        session.steps = [&, index](skiff::session &connection, int attempt) {
            if (attempt == 1) {
                gate.arrive();
            }
            connection.list(work.folder);
            connection.get(remote, work.local + "/" + std::to_string(index));
        };
        if (!run.add(std::move(session))) {
            fprintf(stderr, "bench_sessions: cannot add job %d\n", index);
            return 0;
        }
    }
    engine::summary outcome = run.finish();
    for (const engine::job_result &failed : outcome.failures) {
        fprintf(stderr, "bench_sessions: session %llu: %s\n",
                static_cast<unsigned long long>(failed.id), failed.failure.text.c_str());
    }
    return work.count - static_cast<int>(outcome.failures.size());
}

bool completed(FTPHandle *ftp) {
    return FTPGetLastMessage(ftp)[0] == '2';
}

// Sleeps rather than spins: std::counting_semaphore's waiters spun, which tripled the CPU of a
// run of 1,000 sessions.
class ConnectGate {
  public:
    void enter() {
        std::unique_lock<std::mutex> hold(lock_);
        free_.wait(hold, [this] { return inFlight_ < kConnectsInFlight; });
        inFlight_++;
    }
    void leave() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            inFlight_--;
        }
        free_.notify_one();
    }

  private:
    std::mutex lock_;
    std::condition_variable free_;
    int inFlight_ = 0;
};

bool oneSession(const Work &work, int index, ConnectGate &gate) {
    gate.enter();
    FTPHandle *ftp = FTPConnect(work.host, work.port, 60, nullptr);
    gate.leave();
    if (ftp == nullptr) {
        fprintf(stderr, "bench_sessions: session %d: cannot connect\n", index);
        return false;
    }
    bool ok = FTPLogin(ftp, work.user, work.password) != 0;
    if (ok) {
        FTPFileEntry *names = FTPList(ftp, work.folder.c_str());
        ok = names != nullptr && completed(ftp);
        FTPDeleteFileList(&names);
    }
    if (ok) {
        std::string remote = work.folder + "/" + work.file;
        std::string local = work.local + "/" + std::to_string(index);
        ok = FTPGet(ftp, local.c_str(), remote.c_str(), 'I', 0) != nullptr && completed(ftp);
    }
    if (!ok) {
        fprintf(stderr, "bench_sessions: session %d: %s", index, FTPGetLastMessage(ftp));
    }
    FTPQuit(ftp);
    return ok;
}

int threadEach(const Work &work) {
    std::atomic<int> done{0};
    std::latch ready(work.count);
    ConnectGate gate;
    std::vector<std::jthread> sessions;
    sessions.reserve((size_t)work.count);
    for (int index = 0; index < work.count; index++) {
        sessions.emplace_back([&, index] {
            ready.arrive_and_wait();
            if (oneSession(work, index, gate)) {
                done++;
            }
        });
    }
    sessions.clear(); // joins them
    return done.load();
}

} // namespace

int main(int argc, char **argv) {
    const bool threads = argc > 1 && strcmp(argv[1], "--threads") == 0;
    char **args = argv + (threads ? 1 : 0);
    if (argc - (threads ? 1 : 0) != 9 || atoi(args[5]) < 1) {
        fprintf(stderr, "usage: bench_sessions [--threads] HOST PORT USER PASSWORD COUNT FOLDER "
                        "FILE LOCAL\n");
        return 2;
    }
    // Each session holds a control connection, a data connection and a local file.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    // A connect the server's backlog dropped anyway is retried by the kernel with growing
    // pauses (up to 127 s in all): the sockets wait that long.
    SocketSetDefaultTimeout(180);
    const Work work{args[1],       atoi(args[2]), args[3], args[4],
                    atoi(args[5]), args[6],       args[7], args[8]};
    int done = 0;
    try {
        skiff::library library;
        done = threads ? threadEach(work) : throughEngine(library, work);
    } catch (const std::exception &failed) {
        fprintf(stderr, "bench_sessions: %s\n", failed.what());
        return 1;
    }
    printf("%d\n", done);
    return done == work.count ? 0 : 1;
}
