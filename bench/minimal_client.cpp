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

#include <string>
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

} // namespace

int main(int argc, char **argv) {
    std::string operation = argc >= 7 ? argv[5] : "";
    bool valid = (operation == "get" && (argc == 7 || argc == 9)) ||
                 (operation == "splice" && argc == 8) ||
                 (operation == "put" && (argc == 8 || argc == 9));
    if (!valid) {
        fprintf(stderr, "usage: bench_minimal_client HOST PORT USER PASSWORD get REMOTE [LOCAL "
                        "BLOCK] | splice REMOTE LOCAL | put LOCAL REMOTE [BLOCK]\n");
        return 2;
    }
    int control = connectTo(argv[1], atoi(argv[2]));
    std::string reply;
    if (readReply(control, reply) != 220 ||
        command(control, std::string("USER ") + argv[3], reply) != 331 ||
        command(control, std::string("PASS ") + argv[4], reply) != 230 ||
        command(control, "TYPE I", reply) != 200 || command(control, "PASV", reply) != 227) {
        fail(reply);
    }
    unsigned h1, h2, h3, h4, p1, p2;
    size_t open = reply.find('(');
    if (open == std::string::npos ||
        sscanf(reply.c_str() + open, "(%u,%u,%u,%u,%u,%u)", &h1, &h2, &h3, &h4, &p1, &p2) != 6) {
        fail(reply);
    }
    int data = connectTo(argv[1], (int)(p1 * 256 + p2));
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
