#include "cli/credentials.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "cli/netrc.h"

namespace cli {

namespace {

// Reads one line from the controlling terminal with echo off. When the tool does not run
// interactively (its input is no terminal) the password stays empty and is marked missing, so
// scripts never block on a prompt.
Credentials askPassword(const std::string &user, const std::string &host) {
    if (!isatty(STDIN_FILENO)) {
        return {user, {}, true};
    }
    int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty < 0) {
        return {user, {}, true};
    }
    std::string prompt = "Password for " + user + "@" + host + ": ";
    ssize_t ignored = write(tty, prompt.data(), prompt.size());
    (void)ignored;

    termios saved{};
    bool restore = tcgetattr(tty, &saved) == 0;
    if (restore) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        tcsetattr(tty, TCSAFLUSH, &quiet);
    }
    std::string password;
    char c;
    while (read(tty, &c, 1) == 1 && c != '\n') {
        if (c != '\r') {
            password += c;
        }
    }
    if (restore) {
        tcsetattr(tty, TCSAFLUSH, &saved);
    }
    close(tty);
    return {user, password};
}

} // namespace

std::string netrcProblem() {
    const char *named = std::getenv("NETRC");
    if (named == nullptr || *named == '\0' || access(named, R_OK) == 0) {
        return {};
    }
    return std::string("NETRC names ") + named + ", which cannot be read: " + std::strerror(errno);
}

Credentials resolveCredentials(const FtpUrl &url) {
    if (url.hasUser && url.hasPassword) {
        return {url.user, url.password};
    }
    std::optional<NetrcEntry> entry;
    if (std::optional<std::string> text = readNetrcFile(netrcPath())) {
        entry = findNetrcEntry(*text, url.host, url.hasUser ? url.user : std::string());
    }
    if (url.hasUser) {
        if (entry && entry->password) {
            return {url.user, *entry->password};
        }
        return askPassword(url.user, url.host);
    }
    if (entry && !entry->login.empty()) {
        if (entry->password) {
            return {entry->login, *entry->password};
        }
        return askPassword(entry->login, url.host);
    }
    return {"anonymous", "anonymous@"};
}

} // namespace cli
