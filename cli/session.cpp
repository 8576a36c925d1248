#include "cli/session.h"

#include "cli/report.h"
#include "skiff/calls.h"

// The base the call stubs of skiff/calls.h go through.
struct Library *SkiffBase = nullptr;

namespace cli {

namespace {

// LIB_FTPLogin refuses longer texts without a word; say so before connecting instead.
constexpr size_t longestLoginText = 57;

// Why LIB_FTPConnect gave no handle, as far as its last status text tells: the greeting of a
// server that refused the session, a connection on which no greeting came (the text posted
// for it is then empty), or nothing more (the host could not be found or reached).
std::string connectFailure(const std::optional<std::string> &lastText) {
    if (!lastText || *lastText == "Connecting...." || *lastText == "Opening socket...") {
        return "";
    }
    if (lastText->empty() || lastText->starts_with("Connected to server: ")) {
        return ": no greeting from the server";
    }
    return ": " + *lastText;
}

} // namespace

Session::~Session() {
    close();
}

bool Session::openLibrary() {
    SkiffBase = OpenLibrary(SKIFF_NAME, SKIFF_VERSION);
    return SkiffBase != nullptr;
}

unsigned Session::version() const {
    return SkiffBase->version;
}

unsigned Session::revision() const {
    return SkiffBase->revision;
}

ExitCode Session::connect(const FtpUrl &url, const Credentials &credentials,
                          const Invocation &invocation) {
    if (credentials.user.size() > longestLoginText ||
        credentials.password.size() > longestLoginText) {
        reportError("user names and passwords may have at most 57 characters");
        return exitUsage;
    }
    if (hasLineBreakOrNul(credentials.user) || hasLineBreakOrNul(credentials.password)) {
        reportError("the user name or password holds a line break");
        return exitUsage;
    }
    timeLimit_.start(invocation.maxTimeSeconds);
    // Every socket of the connection, data sockets included, inherits this limit, so neither
    // a connect nor a stalled server can hold the tool longer.
    const int timeout = timeLimit_.boundedTimeout(invocation.timeoutSeconds);
    SocketSetDefaultTimeout(timeout);
    if (!listener_.start(invocation.verbose)) {
        reportError("cannot create a message port");
        return exitConnect;
    }
    int32_t acceptTimeout = timeout > 0 ? timeout : 86400;
    handle_ = FTPConnect(url.host.c_str(), url.port, acceptTimeout, listener_.port());
    if (handle_ == nullptr) {
        reportError("cannot connect to " + url.host + " port " + std::to_string(url.port) +
                    connectFailure(listener_.lastText()));
        return exitConnect;
    }
    if (invocation.active) {
        FTPOptions(handle_, FTPOPT_CONNMODE, FTP_MODE_ACTIVE);
    }
    timeLimit_.watch(handle_);
    if (!FTPLogin(handle_, credentials.user.c_str(), credentials.password.c_str())) {
        reportFailure(handle_, "login as " + credentials.user);
        if (credentials.passwordMissing) {
            reportError("no password in the URL or the netrc file, and no terminal to ask on");
        }
        return exitLogin;
    }
    return exitOk;
}

ExitCode Session::enterFolder(const std::string &folder, const std::string &what) {
    std::string path = folder;
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    if (path.empty()) {
        return exitOk;
    }
    if (!FTPChdir(handle_, path.c_str())) {
        reportFailure(handle_, what.empty() ? "cd " + path : what);
        return exitFailed;
    }
    return exitOk;
}

void Session::close() {
    if (handle_ != nullptr) {
        FTPQuit(handle_);
        handle_ = nullptr;
    }
    listener_.stop();
    if (SkiffBase != nullptr) {
        CloseLibrary(SkiffBase);
        SkiffBase = nullptr;
    }
}

} // namespace cli
