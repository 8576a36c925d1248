#include "cli/session.h"

#include <cerrno>
#include <cstring>

#include "cli/proxy_choice.h"
#include "cli/report.h"
#include "cli/text.h"
#include "cli/tls.h"
// Defines the base the call stubs go through, which the engine's calls share.
#include "skiff/skiff.hpp"

namespace cli {

namespace {

// LIB_FTPLogin refuses longer texts without a word; say so before connecting instead.
constexpr size_t longestLoginText = 57;

// Whether the socket service finds an address for `host` (of the family -4 or -6 chose).
bool resolves(const std::string &host) {
    Library *opened = OpenLibrary("bsdsocket.library", 0);
    if (opened == nullptr) {
        return true; // cannot tell; say nothing about the name
    }
    auto *sockets = reinterpret_cast<SocketBase *>(opened);
    AddrInfo *found = nullptr;
    bool resolved = sockets->getaddrinfo(sockets, host.c_str(), nullptr, nullptr, &found) == 0;
    if (resolved) {
        sockets->freeaddrinfo(sockets, found);
    }
    CloseLibrary(opened);
    return resolved;
}

// -4 with an IPv6 address, or -6 with a dotted IPv4 one: no connection can be made.
bool familyExcludes(int family, const std::string &host) {
    bool ipv6Literal = host.find(':') != std::string::npos;
    bool ipv4Literal =
        !ipv6Literal && !host.empty() && host.find_first_not_of("0123456789.") == std::string::npos;
    return (family == 4 && ipv6Literal) || (family == 6 && ipv4Literal);
}

} // namespace

FTPHandle *Session::connectThroughProxy(const FtpUrl &url, const std::string &proxy,
                                        int32_t acceptTimeout, const FTPTLSOptions *implicitTls) {
    FTPHandle *handle = FTPInit();
    if (handle == nullptr) {
        reportError("no memory for the connection");
        return nullptr;
    }
    timeLimit_.boundReplies(handle);
    if (!FTPSetProxy(handle, proxy.c_str())) {
        // The library's text, never the URL itself: it may hold the proxy's password.
        reportError("--proxy: " + lastReply(handle));
        FTPQuit(handle);
        return nullptr;
    }
    const bool connected =
        implicitTls != nullptr
            ? FTPConnectHandleTLS(handle, url.host.c_str(), url.port, acceptTimeout,
                                  listener_.port(), implicitTls)
            : FTPConnectHandle(handle, url.host.c_str(), url.port, acceptTimeout, listener_.port());
    if (!connected) {
        std::string reason = lastReply(handle);
        reportError(url.host + ": " +
                    (reason.empty() ? "cannot connect through the proxy" : reason));
        FTPQuit(handle);
        return nullptr;
    }
    return handle;
}

ExitCode Session::connectFailure(const FtpUrl &url, int connectErrno) {
    if (stoppedByTimeLimit("connect to " + url.host + " port " + std::to_string(url.port))) {
        return exitTimedOut;
    }
    std::string where = "cannot connect to " + url.host + " port " + std::to_string(url.port);
    std::optional<std::string> lastText = listener_.lastText();
    connectRetryable_ = true;
    std::string timedOut = withoutLineEnd(FTP_TEXT_REPLY_TIMED_OUT);
    if (lastText && *lastText == timedOut) {
        reportError(where + ": no greeting, timed out after " + std::to_string(timeoutSeconds_) +
                    " s");
        return exitTimedOut;
    }
    if (lastText && *lastText == withoutLineEnd(FTP_TEXT_REPLY_CLOSED)) {
        reportError(where + ": the server closed the connection without a greeting");
        return exitConnect;
    }
    if (lastText && !lastText->starts_with("Connected to server: ") &&
        *lastText != "Connecting...." && *lastText != "Opening socket...") {
        reportError(where + ": " + *lastText); // a greeting that refused the session
        connectRetryable_ = lastText->starts_with('4');
        return exitConnect;
    }
    // No connection was made: the name, or the connect.
    if (!resolves(url.host)) {
        reportError("cannot resolve host name " + url.host);
        connectRetryable_ = false;
        return exitConnect;
    }
    if (connectErrno == EAGAIN || connectErrno == EINPROGRESS || connectErrno == ETIMEDOUT) {
        reportError(where + ": timed out after " + std::to_string(timeoutSeconds_) + " s");
        return exitTimedOut;
    }
    if (connectErrno == ECONNREFUSED || connectErrno == ENETUNREACH ||
        connectErrno == EHOSTUNREACH) {
        reportError(where + ": " + std::strerror(connectErrno));
        return exitConnect;
    }
    reportError(where);
    return exitConnect;
}

Session::~Session() {
    close();
}

bool openSkiffLibrary() {
    SkiffBase = OpenLibrary(SKIFF_NAME, SKIFF_VERSION);
    return SkiffBase != nullptr;
}

void closeSkiffLibrary() {
    if (SkiffBase != nullptr) {
        CloseLibrary(SkiffBase);
        SkiffBase = nullptr;
    }
}

unsigned libraryVersion() {
    return SkiffBase->version;
}

unsigned libraryRevision() {
    return SkiffBase->revision;
}

ExitCode Session::connectLike(const Session &other) {
    repeatsAnother_ = true; // the first connection has told what the server said to AUTH TLS
    return connect(other.url_, other.credentials_, *other.invocation_);
}

ExitCode Session::connect(const FtpUrl &url, const Credentials &credentials,
                          const Invocation &invocation) {
    connectRetryable_ = false;
    stalled_ = false;
    url_ = url;
    credentials_ = credentials;
    invocation_ = &invocation;
    if (credentials.user.size() > longestLoginText ||
        credentials.password.size() > longestLoginText) {
        reportError("user names and passwords may have at most 57 characters");
        return exitUsage;
    }
    if (hasLineBreakOrNul(credentials.user) || hasLineBreakOrNul(credentials.password)) {
        reportError("the user name or password holds a line break");
        return exitUsage;
    }
    if (familyExcludes(invocation.family, url.host)) {
        reportError("-" + std::to_string(invocation.family) + " excludes the address " + url.host);
        return exitConnect;
    }
    // Look-ups of the connection give only addresses of the family asked for.
    SocketSetDefaultLookupFamily(invocation.family == 4   ? SKIFF_AF_INET
                                 : invocation.family == 6 ? SKIFF_AF_INET6
                                                          : SKIFF_AF_UNSPEC);
    // Every socket of the connection, data sockets included, inherits this limit, so neither
    // a connect nor a stalled server can hold the tool longer.
    const int timeout = timeLimit_.boundedTimeout(invocation.timeoutSeconds);
    SocketSetDefaultTimeout(timeout);
    if (!listener_.start(invocation.verbose, wholeReply)) {
        reportError("cannot create a message port");
        return exitConnect;
    }
    const std::string proxy = chooseProxy(invocation.proxy, url.host, processEnvironment);
    if (!proxy.empty() && invocation.active) {
        reportError("--active does not go through a proxy: the server cannot connect back");
        return exitUsage;
    }
    if (url.implicitTls && invocation.tls == TlsChoice::never) {
        reportError("ftps:// always speaks TLS; --no-ssl does not go with it");
        return exitUsage;
    }
    if (invocation.insecure && (url.implicitTls || invocation.tls != TlsChoice::never)) {
        reportError("warning: --insecure: the server's certificate is not verified");
    }
    int32_t acceptTimeout = timeout > 0 ? timeout : 86400;
    timeoutSeconds_ = timeout;
    errno = 0;
    const FTPTLSOptions implicitTls = tlsOptions(invocation);
    if (url.implicitTls && proxy.empty()) {
        // A record of our own: the greeting and the handshake are bounded by the time limit.
        handle_ = FTPInit();
        if (handle_ == nullptr) {
            reportError("no memory for a connection");
            return exitConnect;
        }
        timeLimit_.boundReplies(handle_);
        if (!FTPConnectHandleTLS(handle_, url.host.c_str(), url.port, acceptTimeout,
                                 listener_.port(), &implicitTls)) {
            const int connectErrno = errno;
            const std::string reason = lastReply(handle_);
            ExitCode code = exitConnect;
            if (reason.starts_with("TLS") && stoppedByTimeLimit("TLS handshake")) {
                code = exitTimedOut;
            } else if (reason.starts_with("TLS")) {
                reportError(tlsFailureMessage(reason));
            } else {
                code = connectFailure(url, connectErrno);
            }
            FTPQuit(handle_); // a blank record again: only released
            handle_ = nullptr;
            return code;
        }
    } else if (!proxy.empty()) {
        handle_ = connectThroughProxy(url, proxy, acceptTimeout,
                                      url.implicitTls ? &implicitTls : nullptr);
        if (handle_ == nullptr) {
            return exitConnect;
        }
    } else {
        // A record of our own, so that the greeting is bounded by the time limit too.
        handle_ = FTPInit();
        if (handle_ == nullptr) {
            reportError("no memory for a connection");
            return exitConnect;
        }
        timeLimit_.boundReplies(handle_);
        if (!FTPConnectHandle(handle_, url.host.c_str(), url.port, acceptTimeout,
                              listener_.port())) {
            // The failed connect's errno, before anything else can change it.
            ExitCode code = connectFailure(url, errno);
            FTPQuit(handle_); // a blank record: only released
            handle_ = nullptr;
            return code;
        }
    }
    if (handle_ == nullptr) {
        // The failed connect's errno, before anything else can change it.
        return connectFailure(url, errno);
    }
    // Without -v the status messages only tell why a connect failed; each later one would
    // cost two thread switches (the library waits for it to come back) for nothing.
    if (!invocation.verbose) {
        FTPOptions(handle_, FTPOPT_NOTIFYPORT, 0);
    }
    if (!url.implicitTls && invocation.tls != TlsChoice::never) {
        // What the greeting left of the time limit, for AUTH TLS and the handshake.
        timeLimit_.boundReplies(handle_);
        // The note of a refusal once a run: connections made like another and reconnects
        // would repeat it.
        ExitCode started = startTls(handle_, invocation, timeLimit_,
                                    repeatsAnother_ || invocation.quiet ? nullptr : &tlsNotes_);
        if (started != exitOk) {
            return started;
        }
    }
    showTlsFacts(handle_, invocation);
    // Extended passive by default: it works through address-rewriting gateways and on IPv6,
    // and a server that does not know EPSV gets PASV (the library remembers that).
    FTPOptions(handle_, FTPOPT_CONNMODE,
               invocation.active   ? FTP_MODE_ACTIVE
               : invocation.noEpsv ? FTP_MODE_PASSIVE
                                   : FTP_MODE_EXTPASSIVE);
    if (!invocation.activeAddress.empty()) {
        FTPOptions(handle_, FTPOPT_ACTIVEADDRESS,
                   reinterpret_cast<intptr_t>(invocation.activeAddress.c_str()));
    }
    FTPOptions(handle_, FTPOPT_KEEPALIVE, invocation.keepAliveSeconds);
    FTPOptions(handle_, FTPOPT_HOST, invocation.hostCommand);
    FTPOptions(handle_, FTPOPT_REPLYDEADLINE, (intptr_t)invocation.replyTimeoutSeconds * 1000);
    // --max-time still bounds each reply where it ends sooner.
    timeLimit_.boundReplies(handle_);
    if (invocation.portRange != 0) {
        FTPOptions(handle_, FTPOPT_PORTRANGE, invocation.portRange);
    }
    // Many transfers on one connection need not set the same type before each of them.
    FTPOptions(handle_, FTPOPT_KEEPTYPE, 1);
    // Machine listings where the server has them: exact times, hidden files, any name.
    FTPOptions(handle_, FTPOPT_DIRMLSD, 1);
    if (!invocation.charset.empty() && !FTPSetCharset(handle_, invocation.charset.c_str())) {
        reportError("--charset " + invocation.charset + ": not a charset for names here");
        return exitUsage;
    }
    dataWatch_.watch(handle_, timeout);
    if (!FTPLogin(handle_, credentials.user.c_str(), credentials.password.c_str())) {
        ExitCode code = fail("login as " + credentials.user);
        if (credentials.passwordMissing) {
            reportError("no password in the URL or the netrc file, and no terminal to ask on");
        }
        return code == exitTimedOut ? code : exitLogin;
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
        return fail(what.empty() ? "cd " + path : what);
    }
    return exitOk;
}

std::string Session::currentFolder() const {
    char path[4096] = {};
    if (handle_ == nullptr || !FTPGetPath(handle_, path, static_cast<int32_t>(sizeof path - 1))) {
        return "";
    }
    return withoutLineEnd(path);
}

bool Session::retryable() const {
    if (handle_ == nullptr) {
        return connectRetryable_;
    }
    int32_t detail = 0;
    if (stalled_) {
        return true;
    }
    switch (FTPLastFailure(handle_, &detail)) {
    case FTPFAIL_CONNECT:
    case FTPFAIL_TIMEOUT:
    case FTPFAIL_CLOSED:
        return true;
    case FTPFAIL_SERVER:
        return detail >= 400 && detail < 500;
    default:
        return false;
    }
}

ExitCode Session::fail(const std::string &what) const {
    if (stoppedByTimeLimit(what)) {
        return exitTimedOut;
    }
    stalled_ = dataWatch_.stalled();
    if (stalled_) {
        // A connection still open may go on with the next command.
        dataWatch_.clearStall(handle_);
        reportError(what + ": the data connection timed out after " +
                    std::to_string(dataWatch_.stallSeconds()) + " s");
        return exitTimedOut;
    }
    return reportFailure(handle_, what, timeoutSeconds_);
}

bool Session::stoppedByTimeLimit(const std::string &what) const {
    if (!timeLimit_.passed()) {
        return false;
    }
    reportError(what + ": stopped after --max-time " + timeLimit_.text() + " s");
    return true;
}

bool Session::underTls() const {
    char facts[1024];
    return handle_ != nullptr && FTPTLSInfo(handle_, facts, sizeof facts) == 1;
}

skiff::engine::server Session::engineServer() const {
    skiff::engine::server who;
    who.host = url_.host;
    who.port = url_.port;
    who.user = credentials_.user;
    who.password = credentials_.password;
    const Invocation &invocation = *invocation_;
    who.tls.mode = url_.implicitTls ? skiff::engine::tls_mode::implicit
                   : underTls()     ? skiff::engine::tls_mode::required
                                    : skiff::engine::tls_mode::none;
    who.tls.verify = !invocation.insecure;
    who.tls.ca_file = invocation.caFile;
    who.tls.ca_path = invocation.caPath;
    // The run's other connections show the certificate the first one showed.
    if (!invocation.certFile.empty()) {
        FTPTLSOptions shown = tlsOptions(invocation);
        who.tls.cert_file = invocation.certFile;
        who.tls.key_file = invocation.keyFile;
        who.tls.key_passphrase = shown.keyPassphrase;
    }
    who.active = invocation.active;
    who.extended_passive = !invocation.noEpsv;
    const int timeout = timeLimit_.boundedTimeout(invocation.timeoutSeconds);
    who.accept_timeout = std::chrono::seconds(timeout > 0 ? timeout : 86400);
    return who;
}

void Session::close() {
    if (borrowed_) {
        // The engine's connection outlives this session: its watch must not.
        if (handle_ != nullptr) {
            handle_->idleCallback = nullptr;
        }
        handle_ = nullptr;
        return;
    }
    if (handle_ != nullptr) {
        if (replyTimedOut(handle_) || stalled_) {
            FTPClose(handle_); // on a control handle: released without a QUIT
        } else {
            FTPQuit(handle_);
        }
        handle_ = nullptr;
    }
    listener_.stop();
}

} // namespace cli
