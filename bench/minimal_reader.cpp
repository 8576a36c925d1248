// The least a download can do, for scripts/bench: a login, PASV and RETR written by hand, and
// the data read in 16 KiB blocks (the library's block) and dropped. Its rate is the limit that
// the server and the loopback set for one stream.
//
//   bench_minimal_reader HOST PORT USER PASSWORD REMOTE
//
// Prints the bytes read; exit status 0 when the server's completion reply was a 226.
#include <arpa/inet.h>
#include <ctype.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace {

constexpr size_t kBlock = 16384;

int connectTo(const char *host, int port) {
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons((uint16_t)port);
    if (sock < 0 || inet_pton(AF_INET, host, &address.sin_addr) != 1 ||
        connect(sock, (sockaddr *)&address, sizeof address) != 0) {
        fprintf(stderr, "bench_minimal_reader: cannot connect to %s:%d\n", host, port);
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
    fprintf(stderr, "bench_minimal_reader: %s", reply.c_str());
    exit(1);
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 6) {
        fprintf(stderr, "usage: bench_minimal_reader HOST PORT USER PASSWORD REMOTE\n");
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
    int code = command(control, std::string("RETR ") + argv[5], reply);
    if (code != 150 && code != 125) {
        fail(reply);
    }
    static char block[kBlock];
    long long total = 0;
    for (;;) {
        ssize_t n = recv(data, block, sizeof block, 0);
        if (n <= 0) {
            break;
        }
        total += n;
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
