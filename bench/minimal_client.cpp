// The least a transfer can do, for scripts/bench: a login, PASV and RETR or STOR written by
// hand around the plainest loop of system calls. Its rates are the limits that the server, the
// loopback and the local file system set for one stream.
//
//   bench_minimal_client HOST PORT USER PASSWORD get REMOTE
//       reads in 16 KiB blocks (the library's block) and drops the data
//   bench_minimal_client HOST PORT USER PASSWORD get REMOTE LOCAL BLOCK
//       fills a buffer of BLOCK bytes, then writes it to the new file LOCAL
//   bench_minimal_client HOST PORT USER PASSWORD splice REMOTE LOCAL
//       moves the data from the socket through a pipe into the new file LOCAL, 1 MiB a call
//   bench_minimal_client HOST PORT USER PASSWORD put LOCAL REMOTE [BLOCK]
//       sendfile from LOCAL, the whole file in one call at a time, or BLOCK bytes a call
//   bench_minimal_client HOST PORT USER PASSWORD ranges REMOTE LOCAL N pwrite|splice [BLOCK]
//       REMOTE in N ranges at once, each on a login of its own (REST, RETR), into the new
//       file LOCAL at the range's place: received into BLOCK bytes and written with pwrite,
//       or spliced through a pipe of BLOCK bytes (1 MiB unless given)
//
// Prints the bytes moved; exit status 0 when the server's completion reply was a 226.
#include <arpa/inet.h>
#include <ctype.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t kDroppedBlock = 16384;
constexpr size_t kSpliceBlock = 1 << 20;

int connectTo(const char *host, int port) {
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons((uint16_t)port);
    if (sock < 0 || inet_pton(AF_INET, host, &address.sin_addr) != 1 ||
        connect(sock, (sockaddr *)&address, sizeof address) != 0) {
        fprintf(stderr, "bench_minimal_client: cannot connect to %s:%d\n", host, port);
        exit(1);
    }
    return sock;
}

// One whole reply (the last line of a multi-line one); its code.
int readReply(int sock, std::string &text) {
    std::string line;
    for (;;) {
        char c;
        if (recv(sock, &c, 1, 0) != 1) {
            return -1;
        }
        line += c;
        if (c != '\n') {
            continue;
        }
        if (line.size() >= 4 && line[3] == ' ' && isdigit((unsigned char)line[0])) {
            text = line;
            return atoi(line.c_str());
        }
        line.clear();
    }
}

int command(int sock, const std::string &line, std::string &reply) {
    std::string sent = line + "\r\n";
    if (send(sock, sent.data(), sent.size(), 0) != (ssize_t)sent.size()) {
        return -1;
    }
    return readReply(sock, reply);
}

[[noreturn]] void fail(const std::string &reply) {
    fprintf(stderr, "bench_minimal_client: %s", reply.c_str());
    exit(1);
}

[[noreturn]] void failSystem(const char *what) {
    perror(what);
    exit(1);
}

int createFile(const char *path) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        failSystem(path);
    }
    return fd;
}

void writeAll(int fd, const char *bytes, size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, bytes, length);
        if (n <= 0) {
            failSystem("write");
        }
        bytes += n;
        length -= (size_t)n;
    }
}

long long dropAll(int data) {
    static char block[kDroppedBlock];
    long long total = 0;
    for (ssize_t n; (n = recv(data, block, sizeof block, 0)) > 0;) {
        total += n;
    }
    return total;
}

long long writeBlocks(int data, const char *local, size_t blockSize) {
    int fd = createFile(local);
    std::vector<char> block(blockSize);
    long long total = 0;
    size_t filled = 0;
    for (;;) {
        ssize_t n = recv(data, block.data() + filled, blockSize - filled, 0);
        if (n > 0) {
            filled += (size_t)n;
            total += n;
        }
        if (n <= 0 || filled == blockSize) {
            writeAll(fd, block.data(), filled);
            filled = 0;
        }
        if (n <= 0) {
            break;
        }
    }
    close(fd);
    return total;
}

long long spliceAll(int data, const char *local) {
    int fd = createFile(local);
    int pipe[2];
    if (pipe2(pipe, O_CLOEXEC) != 0) {
        failSystem("pipe2");
    }
    fcntl(pipe[1], F_SETPIPE_SZ, (int)kSpliceBlock);
    long long total = 0;
    for (;;) {
        ssize_t in = splice(data, nullptr, pipe[1], nullptr, kSpliceBlock, SPLICE_F_MOVE);
        if (in < 0) {
            failSystem("splice from the socket");
        }
        if (in == 0) {
            break;
        }
        for (ssize_t left = in; left > 0;) {
            ssize_t out = splice(pipe[0], nullptr, fd, nullptr, (size_t)left, SPLICE_F_MOVE);
            if (out <= 0) {
                failSystem("splice into the file");
            }
            left -= out;
        }
        total += in;
    }
    close(pipe[0]);
    close(pipe[1]);
    close(fd);
    return total;
}

long long sendWhole(int data, const char *local, size_t blockSize) {
    int fd = open(local, O_RDONLY | O_CLOEXEC);
    struct stat status;
    if (fd < 0 || fstat(fd, &status) != 0) {
        failSystem(local);
    }
    long long total = 0;
    while (total < status.st_size) {
        size_t left = (size_t)(status.st_size - total);
        ssize_t n =
            sendfile(data, fd, nullptr, blockSize != 0 && blockSize < left ? blockSize : left);
        if (n <= 0) {
            failSystem("sendfile");
        }
        total += n;
    }
    close(fd);
    return total;
}

// A logged-in control connection in type I.
int logIn(char **argv) {
    int control = connectTo(argv[1], atoi(argv[2]));
    std::string reply;
    if (readReply(control, reply) != 220 ||
        command(control, std::string("USER ") + argv[3], reply) != 331 ||
        command(control, std::string("PASS ") + argv[4], reply) != 230 ||
        command(control, "TYPE I", reply) != 200) {
        fail(reply);
    }
    return control;
}

// The data connection of a PASV.
int openPassive(int control, const char *host) {
    std::string reply;
    if (command(control, "PASV", reply) != 227) {
        fail(reply);
    }
    unsigned h1, h2, h3, h4, p1, p2;
    size_t open = reply.find('(');
    if (open == std::string::npos ||
        sscanf(reply.c_str() + open, "(%u,%u,%u,%u,%u,%u)", &h1, &h2, &h3, &h4, &p1, &p2) != 6) {
        fail(reply);
    }
    return connectTo(host, (int)(p1 * 256 + p2));
}

// Receives `length` bytes from `data` into `fd` at `at`, in pwrites of `block` bytes.
void pwriteRange(int data, int fd, long long at, long long length, size_t block) {
    std::vector<char> buffer(block);
    while (length > 0) {
        size_t want = (size_t)std::min<long long>((long long)block, length);
        size_t filled = 0;
        while (filled < want) {
            ssize_t n = recv(data, buffer.data() + filled, want - filled, 0);
            if (n <= 0) {
                failSystem("recv");
            }
            filled += (size_t)n;
        }
        for (size_t done = 0; done < filled;) {
            ssize_t n = pwrite(fd, buffer.data() + done, filled - done, (off_t)(at + done));
            if (n <= 0) {
                failSystem("pwrite");
            }
            done += (size_t)n;
        }
        at += (long long)filled;
        length -= (long long)filled;
    }
}

// Moves `length` bytes from `data` into `fd` at `at` through a pipe of `block` bytes.
void spliceRange(int data, int fd, long long at, long long length, size_t block) {
    int pipe[2];
    if (pipe2(pipe, O_CLOEXEC) != 0) {
        failSystem("pipe2");
    }
    fcntl(pipe[1], F_SETPIPE_SZ, (int)block);
    while (length > 0) {
        ssize_t in = splice(data, nullptr, pipe[1], nullptr,
                            (size_t)std::min<long long>((long long)block, length), SPLICE_F_MOVE);
        if (in <= 0) {
            failSystem("splice from the socket");
        }
        for (ssize_t left = in; left > 0;) {
            loff_t offset = at;
            ssize_t out = splice(pipe[0], nullptr, fd, &offset, (size_t)left, SPLICE_F_MOVE);
            if (out <= 0) {
                failSystem("splice into the file");
            }
            left -= out;
            at += out;
        }
        length -= in;
    }
    close(pipe[0]);
    close(pipe[1]);
}

// One range of a multi-range get on a connection of its own: the bytes from `start` to `end`.
void getRange(char **argv, const char *remote, int fd, long long start, long long end, bool last,
              bool spliced, size_t block) {
    int control = logIn(argv);
    int data = openPassive(control, argv[1]);
    std::string reply;
    if (command(control, "REST " + std::to_string(start), reply) != 350) {
        fail(reply);
    }
    int code = command(control, std::string("RETR ") + remote, reply);
    if (code != 150 && code != 125) {
        fail(reply);
    }
    (spliced ? spliceRange : pwriteRange)(data, fd, start, end - start, block);
    // A range before the last leaves the rest unread: the server's reply then tells of a cut.
    close(data);
    if (readReply(control, reply) != 226 && last) {
        fail(reply);
    }
    command(control, "QUIT", reply);
    close(control);
}

long long getRanges(char **argv, const char *remote, const char *local, int count, bool spliced,
                    size_t block) {
    int control = logIn(argv);
    std::string reply;
    if (command(control, std::string("SIZE ") + remote, reply) != 213) {
        fail(reply);
    }
    long long size = atoll(reply.c_str() + 4);
    command(control, "QUIT", reply);
    close(control);
    int fd = createFile(local);
    std::vector<std::thread> ranges;
    for (int k = 0; k < count; k++) {
        long long start = size / count * k;
        bool last = k + 1 == count;
        long long end = last ? size : start + size / count;
        ranges.emplace_back(getRange, argv, remote, fd, start, end, last, spliced, block);
    }
    for (std::thread &range : ranges) {
        range.join();
    }
    close(fd);
    return size;
}

} // namespace

int main(int argc, char **argv) {
    std::string operation = argc >= 7 ? argv[5] : "";
    bool valid = (operation == "get" && (argc == 7 || argc == 9)) ||
                 (operation == "splice" && argc == 8) ||
                 (operation == "put" && (argc == 8 || argc == 9)) ||
                 (operation == "ranges" && (argc == 10 || argc == 11) && atoi(argv[8]) > 0 &&
                  (strcmp(argv[9], "pwrite") == 0 || strcmp(argv[9], "splice") == 0));
    if (!valid) {
        fprintf(stderr, "usage: bench_minimal_client HOST PORT USER PASSWORD get REMOTE [LOCAL "
                        "BLOCK] | splice REMOTE LOCAL | put LOCAL REMOTE [BLOCK] | ranges REMOTE "
                        "LOCAL N pwrite|splice [BLOCK]\n");
        return 2;
    }
    if (operation == "ranges") {
        size_t block = argc == 11 ? (size_t)atol(argv[10]) : kSpliceBlock;
        printf("%lld\n", getRanges(argv, argv[6], argv[7], atoi(argv[8]),
                                   strcmp(argv[9], "splice") == 0, block));
        return 0;
    }
    int control = logIn(argv);
    int data = openPassive(control, argv[1]);
    std::string reply;
    bool upload = operation == "put";
    int code =
        command(control, std::string(upload ? "STOR " : "RETR ") + argv[upload ? 7 : 6], reply);
    if (code != 150 && code != 125) {
        fail(reply);
    }
    long long total;
    if (upload) {
        total = sendWhole(data, argv[6], argc == 9 ? (size_t)atol(argv[8]) : 0);
    } else if (operation == "splice") {
        total = spliceAll(data, argv[7]);
    } else if (argc == 9) {
        total = writeBlocks(data, argv[7], (size_t)atol(argv[8]));
    } else {
        total = dropAll(data);
    }
    close(data);
    if (readReply(control, reply) != 226) {
        fail(reply);
    }
    command(control, "QUIT", reply);
    close(control);
    printf("%lld\n", total);
    return 0;
}
