/*
 * Turns a parsed URL into the user and password for a session. The library's lookup weighs the URL
 * against the netrc text, and the terminal is asked only when that lookup yields no password. The
 * lookup drops a read error, so netrcProblem() finds and reads the file again to put that error
 * into words.
 */
#include "cli/credentials.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "skiff/netrc.hpp"
#include "skiff/url.hpp"

namespace cli {

namespace {

// Reads one line from the controlling terminal with echo off. When the tool does not run
// interactively (its input is no terminal) the password stays empty and is marked missing, so
// scripts never block on a prompt.
Credentials askPassword(const std::string &user, const std::string &host) {
    if (!isatty(STDIN_FILENO)) {
        return {user, {}, true};
    }
    // The terminal is opened by name, so the prompt stays visible and out of the data when
    // standard output is redirected.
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
        // TCSAFLUSH also discards keys typed before the prompt, which would otherwise become part
        // of the password.
        tcsetattr(tty, TCSAFLUSH, &quiet);
    }
    std::string password;
    char c;
    // End of input or a read error ends the password just as Enter does.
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

Credentials resolveCredentials(const FtpUrl &url) {
    skiff::url address;
    address.has_user = url.hasUser;
    address.has_password = url.hasPassword;
    address.user = url.user;
    address.password = url.password;
    address.host = url.host;
    std::optional<std::string> netrcText;
    if (!(url.hasUser && url.hasPassword)) {
        std::error_code unreadable; // netrcProblem() tells it
        netrcText = skiff::read_netrc(skiff::find_netrc(), unreadable);
    }
    skiff::credentials chosen = skiff::credentials_for(address, netrcText);
    // An empty password counts as found; only an absent one leads to the prompt.
    return chosen.password ? Credentials{chosen.user, *chosen.password}
                           : askPassword(chosen.user, url.host);
}

std::string netrcProblem() {
    skiff::netrc_location where = skiff::find_netrc();
    std::error_code error;
    skiff::read_netrc(where, error);
    if (!error) {
        return {};
    }
    return (where.named ? "NETRC names " + where.path.string() + ", which" : where.path.string()) +
           " cannot be read: " + error.message();
}

} // namespace cli
