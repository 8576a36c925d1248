/*
 * Finds the FTP server a test is told to use through the environment and lets the test reach the
 * files it serves directly on disk. loadRealServer() turns the server's .env file into a
 * RealServer, whose file methods work below `root`, so loading has to come first. What those
 * methods create is handed to the owner of `root`. RealServerTest runs the loading before each
 * test body and fails or skips the test when there is no usable server.
 */
#include "tests/support/real_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace skifftest {

namespace {

// Makes the served folder's owner (the user the server acts as) own `path` too.
bool giveToServer(const RealServer &server, const std::string &path) {
    // The ids are read from the served folder itself, so no user name has to be configured.
    struct stat root {};
    if (stat(server.root.c_str(), &root) != 0) {
        return false;
    }
    // lchown acts on a symbolic link itself, not on the file it points to.
    return lchown(path.c_str(), root.st_uid, root.st_gid) == 0;
}

// Splits each line at its first '=', so "PASS=a=b" gives the value "a=b". Lines without '=' are
// skipped, and a repeated key keeps its last value.
std::map<std::string, std::string> readEnvFile(const std::string &path, bool &readable) {
    std::map<std::string, std::string> values;
    std::ifstream in(path);
    readable = in.is_open();
    std::string line;
    while (std::getline(in, line)) {
        std::string::size_type equals = line.find('=');
        if (equals != std::string::npos) {
            values[line.substr(0, equals)] = line.substr(equals + 1);
        }
    }
    return values;
}

} // namespace

std::string RealServer::onDisk(std::string_view relative) const {
    return root + "/" + std::string(relative);
}

bool RealServer::writeFile(std::string_view relative, std::string_view bytes) const {
    std::string path = onDisk(relative);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    size_t done = 0;
    // write() may take only part of the bytes, so the loop goes on from `done`.
    while (done < bytes.size()) {
        ssize_t written = write(fd, bytes.data() + done, bytes.size() - done);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            // close() may change errno, and the caller is to see why the write failed.
            int saved = errno;
            close(fd);
            errno = saved;
            return false;
        }
        done += static_cast<size_t>(written);
    }
    if (close(fd) != 0) {
        return false;
    }
    return giveToServer(*this, path);
}

bool RealServer::makeFolder(std::string_view relative) const {
    std::string path = onDisk(relative);
    if (mkdir(path.c_str(), 0755) != 0) {
        return false;
    }
    return giveToServer(*this, path);
}

std::optional<std::string> RealServer::readFile(std::string_view relative) const {
    std::ifstream in(onDisk(relative), std::ios::binary);
    if (!in.is_open()) {
        return std::nullopt;
    }
    // An empty file sets the fail bit of `bytes`, not a state of `in`, so it comes back as an
    // empty string rather than nullopt.
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) {
        return std::nullopt;
    }
    return bytes.str();
}

bool RealServer::freshFolder(std::string_view relative) const {
    std::error_code error;
    // A missing folder is no error for remove_all, so the first use works too.
    std::filesystem::remove_all(onDisk(relative), error);
    if (error) {
        errno = error.value();
        return false;
    }
    return makeFolder(relative);
}

bool loadRealServer(RealServer &server, std::string &error) {
    const char *name = std::getenv("SKIFF_SERVER");
    const char *state = std::getenv("SKIFF_SERVER_STATE");
    if (name == nullptr || *name == '\0' || state == nullptr || *state == '\0') {
        error = "SKIFF_SERVER and SKIFF_SERVER_STATE must name a server started by "
                "scripts/ftp-server (run this test through ctest, label servers)";
        return false;
    }
    std::string path = std::string(state) + "/" + name + ".env";
    bool readable = false;
    std::map<std::string, std::string> values = readEnvFile(path, readable);
    if (!readable) {
        error = "cannot read " + path + ": is the server running (scripts/ftp-server start " +
                name + " " + state + ")?";
        return false;
    }
    // operator[] gives an empty string for a missing key. An unavailable server counts as loaded,
    // with just its name and the reason set.
    if (!values["UNAVAILABLE"].empty()) {
        server.name = name;
        server.unavailable = values["UNAVAILABLE"];
        return true;
    }
    for (const char *key : {"HOST", "PORT", "USER", "PASS", "ROOT"}) {
        if (values[key].empty()) {
            error = path + " has no " + key + " line";
            return false;
        }
    }
    char *end = nullptr;
    long port = std::strtol(values["PORT"].c_str(), &end, 10);
    // Text after the number is refused: "21x" stops at 'x'. A number too large for long becomes
    // the largest long and fails the range check.
    if (*end != '\0' || port <= 0 || port > 65535) {
        error = path + " has an invalid PORT: " + values["PORT"];
        return false;
    }
    server.name = name;
    server.host = values["HOST"];
    server.port = static_cast<int>(port);
    server.user = values["USER"];
    server.password = values["PASS"];
    server.root = values["ROOT"];
    // These three lines are optional; a missing one leaves the field empty.
    server.caFile = values["CAFILE"];
    server.clientCertFile = values["CLIENTCERT"];
    server.clientKeyFile = values["CLIENTKEY"];
    server.implicitTls = server.name.ends_with("-implicit");
    return true;
}

void RealServerTest::SetUp() {
    std::string error;
    ASSERT_TRUE(loadRealServer(server, error)) << error;
    if (!server.unavailable.empty()) {
        GTEST_SKIP() << server.unavailable;
    }
}

} // namespace skifftest
