// Transfer and listing speed of the library against a real server: downloads and uploads of one
// large file in type 'I' over passive data connections, and the long listing of a folder of many
// empty files; each run a session of its own (connect, log in, one operation, quit) as a peer
// client's process would be. Prints the median wall and CPU
// time (this process, user + system) of the runs, and one RESULT line per operation for
// scripts/bench.
//
//   bench_transfer <server.env> [--mib N] [--entries N] [--runs N] [--local DIR]
//
// The file is made once, from a fixed seed, as <ROOT>/skiff-bench/large-<N>mib.bin and as
// DIR/large-<N>mib.bin, the upload source (DIR defaults to the temporary folder); uploads go to
// <ROOT>/skiff-bench/up-skiff.bin. Downloads are written to /dev/null. The listing folder is
// <ROOT>/skiff-bench/listing-<N>, made once too.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "skiff/skiff.h"

namespace {

constexpr const char *kUsage =
    "usage: bench_transfer <server.env> [--mib N] [--entries N] [--runs N] [--local DIR]";

struct Server {
    std::string host, user, password, root;
    int port = 0;
};

struct Options {
    std::string envFile;
    long mib = 512;
    long entries = 100000;
    int runs = 3;
    std::string local;
};

[[noreturn]] void fail(const std::string &message) {
    fprintf(stderr, "bench_transfer: %s\n", message.c_str());
    exit(1);
}

bool readServer(const std::string &path, Server &server) {
    std::ifstream env(path);
    std::map<std::string, std::string> values;
    std::string line;
    while (std::getline(env, line)) {
        size_t equals = line.find('=');
        if (equals != std::string::npos) {
            values[line.substr(0, equals)] = line.substr(equals + 1);
        }
    }
    for (const char *key : {"HOST", "PORT", "USER", "PASS", "ROOT"}) {
        if (values.count(key) == 0) {
            return false;
        }
    }
    server.host = values["HOST"];
    server.port = atoi(values["PORT"].c_str());
    server.user = values["USER"];
    server.password = values["PASS"];
    server.root = values["ROOT"];
    return true;
}

long positiveNumber(const char *text, const char *what) {
    char *end = nullptr;
    long value = strtol(text, &end, 10);
    if (end == text || *end != '\0' || value <= 0) {
        fail(std::string("not a positive number for ") + what + ": " + text);
    }
    return value;
}

Options parseOptions(int argc, char **argv) {
    Options options;
    const char *tmp = getenv("TMPDIR");
    options.local = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    for (int index = 1; index < argc; index++) {
        std::string arg = argv[index];
        bool hasValue = index + 1 < argc;
        if (arg == "--mib" && hasValue) {
            options.mib = positiveNumber(argv[++index], "--mib");
        } else if (arg == "--entries" && hasValue) {
            options.entries = positiveNumber(argv[++index], "--entries");
        } else if (arg == "--runs" && hasValue) {
            options.runs = (int)positiveNumber(argv[++index], "--runs");
        } else if (arg == "--local" && hasValue) {
            options.local = argv[++index];
        } else if (options.envFile.empty() && arg[0] != '-') {
            options.envFile = arg;
        } else {
            fail(kUsage);
        }
    }
    if (options.envFile.empty()) {
        fail(kUsage);
    }
    return options;
}

// ---- Fixtures ------------------------------------------------------------------------------

off_t fileSize(const std::string &path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? info.st_size : -1;
}

// Pseudo-random bytes from a fixed seed: incompressible, and the same file on every machine.
void writeRandomFile(const std::string &path, off_t size) {
    if (fileSize(path) == size) {
        return;
    }
    std::string partial = path + ".partial";
    FILE *out = fopen(partial.c_str(), "wb");
    if (out == nullptr) {
        fail("cannot create " + partial + ": " + strerror(errno));
    }
    std::vector<uint64_t> block(1 << 17); // 1 MiB
    uint64_t state = 0x5eed5eed5eed5eedULL;
    for (off_t written = 0; written < size;) {
        for (uint64_t &word : block) { // splitmix64
            uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
            word = z ^ (z >> 31);
        }
        size_t bytes = (size_t)std::min<off_t>(size - written, (off_t)(block.size() * 8));
        if (fwrite(block.data(), 1, bytes, out) != bytes) {
            fail("cannot write " + partial + ": " + strerror(errno));
        }
        written += (off_t)bytes;
    }
    if (fclose(out) != 0 || rename(partial.c_str(), path.c_str()) != 0) {
        fail("cannot write " + path + ": " + strerror(errno));
    }
}

// The server acts as the owner of its served folder; what it must change belongs to them.
void giveToServer(const Server &server, const std::string &path) {
    struct stat owner;
    if (stat(server.root.c_str(), &owner) != 0 ||
        chown(path.c_str(), owner.st_uid, owner.st_gid) != 0) {
        fail("cannot hand " + path + " to the server's user: " + strerror(errno));
    }
}

std::string makeBenchFolder(const Server &server) {
    std::string folder = server.root + "/skiff-bench";
    if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
        fail("cannot make " + folder + ": " + strerror(errno));
    }
    giveToServer(server, folder);
    return folder;
}

// Empty files, so the listing's cost is the lines and not the server reading data.
std::string makeListingFolder(const std::string &folder, long entries) {
    std::string listing = folder + "/listing-" + std::to_string(entries);
    if (mkdir(listing.c_str(), 0755) != 0 && errno != EEXIST) {
        fail("cannot make " + listing + ": " + strerror(errno));
    }
    char name[64];
    for (long index = 0; index < entries; index++) {
        snprintf(name, sizeof name, "/entry-%06ld.dat", index);
        int fd = open((listing + name).c_str(), O_WRONLY | O_CREAT, 0644);
        if (fd == -1) {
            fail("cannot create " + listing + name + ": " + strerror(errno));
        }
        close(fd);
    }
    return listing;
}

// ---- Measurement ---------------------------------------------------------------------------

struct Sample {
    double wall = 0;
    double cpu = 0;
};

double seconds(const timespec &t) {
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

double cpuSeconds() {
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return (double)usage.ru_utime.tv_sec + (double)usage.ru_utime.tv_usec / 1e6 +
           (double)usage.ru_stime.tv_sec + (double)usage.ru_stime.tv_usec / 1e6;
}

Sample measure(const std::function<void()> &run) {
    timespec start, end;
    double cpuStart = cpuSeconds();
    clock_gettime(CLOCK_MONOTONIC, &start);
    run();
    clock_gettime(CLOCK_MONOTONIC, &end);
    return {seconds(end) - seconds(start), cpuSeconds() - cpuStart};
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Runs an operation `runs` times and reports the medians; `amount` is bytes or entries.
void report(const char *operation, const Options &options, double amount, const char *unit,
            const std::function<void()> &run) {
    std::vector<double> walls, cpus;
    for (int index = 0; index < options.runs; index++) {
        Sample sample = measure(run);
        walls.push_back(sample.wall);
        cpus.push_back(sample.cpu);
    }
    double wall = median(walls), cpu = median(cpus);
    if (strcmp(unit, "bytes") == 0) {
        double gib = amount / (1024.0 * 1024 * 1024);
        printf("skiff %-9s %8.1f MiB/s  %6.3f CPU s/GiB  (median of %d: %.3f s wall, %.3f s "
               "CPU)\n",
               operation, amount / (1024.0 * 1024) / wall, cpu / gib, options.runs, wall, cpu);
    } else {
        printf("skiff %-9s %8.0f entries/s  (median of %d: %.3f s wall, %.3f s CPU)\n", operation,
               amount / wall, options.runs, wall, cpu);
    }
    printf("RESULT client=skiff op=%s wall=%.6f cpu=%.6f amount=%.0f unit=%s\n", operation, wall,
           cpu, amount, unit);
    fflush(stdout);
}

// ---- Sessions ------------------------------------------------------------------------------

FTPHandle *logIn(const Server &server) {
    FTPHandle *handle = LIB_FTPConnect(nullptr, server.host.c_str(), server.port, 30, nullptr);
    if (handle == nullptr) {
        fail("cannot connect to " + server.host + ":" + std::to_string(server.port));
    }
    if (LIB_FTPLogin(nullptr, handle, server.user.c_str(), server.password.c_str()) != 1) {
        fail(std::string("login refused: ") + handle->response);
    }
    return handle;
}

// A transfer that did not end with a positive completion reply or moved the wrong amount
// would make the numbers meaningless.
void checkTransfer(FTPHandle *handle, char *result, off_t size, const char *what) {
    if (result == nullptr || handle->response[0] != '2' || handle->fileBytes != size) {
        fail(std::string(what) + " failed after " + std::to_string(handle->fileBytes) +
             " bytes: " + handle->response);
    }
}

void download(const Server &server, const std::string &remote, off_t size) {
    FTPHandle *handle = logIn(server);
    char *result = LIB_FTPGet(nullptr, handle, "/dev/null", remote.c_str(), 'I', 0);
    checkTransfer(handle, result, size, "download");
    LIB_FTPQuit(nullptr, handle);
}

void upload(const Server &server, const std::string &local, const std::string &remote, off_t size) {
    FTPHandle *handle = logIn(server);
    char *result = LIB_FTPPut(nullptr, handle, local.c_str(), remote.c_str(), 'I', 0);
    checkTransfer(handle, result, size, "upload");
    LIB_FTPQuit(nullptr, handle);
}

// Lists the folder and releases the list, as a client would once it has used it.
void listFolder(const Server &server, const std::string &folder, long entries) {
    FTPHandle *handle = logIn(server);
    // The long listing is that of the current folder.
    if (LIB_FTPChdir(nullptr, handle, folder.c_str()) != 1) {
        fail(std::string("cannot enter ") + folder + ": " + handle->response);
    }
    FTPFileEntry *list = LIB_FTPDir(nullptr, handle, 0, nullptr);
    long count = 0;
    for (FTPFileEntry *entry = list; entry != nullptr; entry = entry->next) {
        count++;
    }
    LIB_FTPDeleteFileList(nullptr, &list);
    if (count != entries || handle->response[0] != '2') {
        fail("listed " + std::to_string(count) + " of " + std::to_string(entries) +
             " entries: " + handle->response);
    }
    LIB_FTPQuit(nullptr, handle);
}

} // namespace

int main(int argc, char **argv) {
    Options options = parseOptions(argc, argv);
    Server server;
    if (!readServer(options.envFile, server)) {
        fail("cannot read HOST, PORT, USER, PASS and ROOT from " + options.envFile);
    }

    off_t size = (off_t)options.mib << 20;
    std::string name = "large-" + std::to_string(options.mib) + "mib.bin";
    std::string folder = makeBenchFolder(server);
    writeRandomFile(folder + "/" + name, size);
    std::string source = options.local + "/" + name;
    writeRandomFile(source, size);
    std::string uploaded = folder + "/up-skiff.bin";
    makeListingFolder(folder, options.entries);

    report("download", options, (double)size, "bytes",
           [&] { download(server, "skiff-bench/" + name, size); });
    report("upload", options, (double)size, "bytes", [&] {
        upload(server, source, "skiff-bench/up-skiff.bin", size);
        if (fileSize(uploaded) != size) {
            fail("the server stored " + std::to_string(fileSize(uploaded)) + " bytes");
        }
    });
    unlink(uploaded.c_str());
    report("listing", options, (double)options.entries, "entries", [&] {
        listFolder(server, "skiff-bench/listing-" + std::to_string(options.entries),
                   options.entries);
    });
    return 0;
}
