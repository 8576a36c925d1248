// Many sessions at once in one process, for scripts/bench: COUNT threads, each with a session
// of its own through the library's vectors, log in, take the name list of FOLDER and download
// FOLDER/FILE into LOCAL/n, then quit. All start together once every thread exists, at most
// kConnectsInFlight of them connecting at a time.
//
//   bench_sessions HOST PORT USER PASSWORD COUNT FOLDER FILE LOCAL
//
// Prints the number of sessions that completed; exit status 0 when all of them did.
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <skiff/calls.h>
#include <skiff/host/socket.h>
#include <skiff/skiff.h>

struct Library *SkiffBase;

namespace {

struct Work {
    const char *host;
    int port;
    const char *user;
    const char *password;
    std::string folder;
    std::string file;
    std::string local;
};

bool completed(FTPHandle *ftp) {
    return FTPGetLastMessage(ftp)[0] == '2';
}

// Connects in flight at once. All sessions stay open together; only their connects are paced,
// below the deepest listen backlog a server here has (proftpd's 255): a thousand connects at
// once overflowed it, and the kernel's retries of the dropped ones (after 1, 3, 7 ... s) made a
// run take 5 s in one try and fail 237 of 1,000 sessions after 121 s in the next.
constexpr int kConnectsInFlight = 128;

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

} // namespace

int main(int argc, char **argv) {
    if (argc != 9) {
        fprintf(stderr, "usage: bench_sessions HOST PORT USER PASSWORD COUNT FOLDER FILE LOCAL\n");
        return 2;
    }
    // Each session holds a control connection, a data connection and a local file.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    // A thousand connects at once overflow a server's listen backlog, and the kernel retries
    // the ones it dropped with growing pauses (up to 127 s in all): the sockets wait that long.
    SocketSetDefaultTimeout(180);
    SkiffBase = OpenLibrary(SKIFF_NAME, SKIFF_VERSION);
    if (SkiffBase == nullptr) {
        fprintf(stderr, "bench_sessions: cannot open %s %d\n", SKIFF_NAME, SKIFF_VERSION);
        return 1;
    }
    const Work work{argv[1], atoi(argv[2]), argv[3], argv[4], argv[6], argv[7], argv[8]};
    const int count = atoi(argv[5]);
    std::atomic<int> done{0};
    std::latch ready(count);
    ConnectGate gate;
    {
        std::vector<std::jthread> sessions;
        sessions.reserve((size_t)count);
        for (int index = 0; index < count; index++) {
            sessions.emplace_back([&, index] {
                ready.arrive_and_wait();
                if (oneSession(work, index, gate)) {
                    done++;
                }
            });
        }
    }
    CloseLibrary(SkiffBase);
    printf("%d\n", done.load());
    return done.load() == count ? 0 : 1;
}
