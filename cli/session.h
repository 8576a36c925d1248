// The run's connections through skiff.library: the library opened by name and version, and
// one control connection with its status listener, the login, the working folder, the quit.
#ifndef SKIFF_CLI_SESSION_H
#define SKIFF_CLI_SESSION_H

#include <atomic>
#include <memory>
#include <string>

#include "cli/credentials.h"
#include "cli/data_watch.h"
#include "cli/exit_codes.h"
#include "cli/options.h"
#include "cli/status_listener.h"
#include "cli/time_limit.h"
#include "cli/tls.h"
#include "cli/url.h"
#include "skiff/engine/jobs.hpp"
#include "skiff/skiff.h"

namespace cli {

// Opens skiff.library, version 51 or later; false when it cannot be found or is too old.
bool openSkiffLibrary();
// Closes it again, after every session has closed.
void closeSkiffLibrary();
// The opened library's version and revision, from its node.
unsigned libraryVersion();
unsigned libraryRevision();

class Session {
  public:
    // `timeLimit` (--max-time, started by the caller) outlives the session.
    explicit Session(const TimeLimit &timeLimit) : timeLimit_(timeLimit), dataWatch_(timeLimit) {}
    // A connection the engine made and owns, for one job of the command running on `command`:
    // never quit here. What a run says once, the two say once between them.
    Session(const Session &command, FTPHandle *borrowed, int timeoutSeconds)
        : timeLimit_(command.timeLimit_), dataWatch_(command.timeLimit_), handle_(borrowed),
          timeoutSeconds_(timeoutSeconds), digestsMissingSaid_(command.digestsMissingSaid_),
          borrowed_(true) {
        dataWatch_.watch(handle_, timeoutSeconds);
    }
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // Connects (bounded by the invocation's timeout, the greeting and TLS handshake also by the
    // time limit), applies the transfer mode and logs in. exitConnect or exitLogin with the
    // reason on stderr.
    ExitCode connect(const FtpUrl &url, const Credentials &credentials,
                     const Invocation &invocation);
    // Connects and logs in as `other` did (its URL, user and options), for one more
    // connection of the same run.
    ExitCode connectLike(const Session &other);

    // CWD into `folder` (nothing for an empty one); exitFailed with the reply on stderr, after
    // `what` (by default "cd <folder>").
    ExitCode enterFolder(const std::string &folder, const std::string &what = {});

    // The server's working folder (PWD), to come back to; empty when it gives none.
    std::string currentFolder() const;

    FTPHandle *handle() const { return handle_; }
    const TimeLimit &timeLimit() const { return timeLimit_; }
    // True the first time only: --verify tells of a server without digests once.
    bool firstDigestsMissing() { return !digestsMissingSaid_->exchange(true); }
    // Reports the failure of `what` with the handle's last reply; exitFailed, or exitTimedOut
    // when the server did not answer in time, a data connection stalled or --max-time has
    // passed.
    ExitCode fail(const std::string &what) const;
    // Once --max-time has passed: reports that it stopped `what` and gives true. Whatever
    // the server replied after the stop, that is the reason.
    bool stoppedByTimeLimit(const std::string &what) const;
    // Whether the last failure may pass on another try: no connection could be made (but the
    // name resolved and no 5xx greeting refused it), a time-out or stall, a connection that
    // closed or broke, or a 4xx reply. Never a 5xx, a local or a usage failure.
    bool retryable() const;
    // Whether the session is connected.
    bool connected() const { return handle_ != nullptr; }
    // Who this connection is, for the engine's further connections of the run: the TLS it
    // got (required when it went over TLS, none after a refusal), its user and mode.
    skiff::engine::server engineServer() const;
    // Whether the connection went over TLS.
    bool underTls() const;
    // The engine closed the connection this session lent it (it broke): forget the handle.
    void forgetClosedHandle() { handle_ = nullptr; }
    // Quits the connection (after a time-out or a stalled data connection it is only closed:
    // the QUIT would wait for a server that no longer answers) and ends the listener; safe to
    // call twice.
    void close();

  private:
    // Says why FTPConnect gave no handle: a greeting that refused the session or never came,
    // a name that does not resolve, or the connect's own error.
    ExitCode connectFailure(const FtpUrl &url, int connectErrno);
    // A record connected through `proxy` to the URL's server (with implicit TLS where given),
    // or null with the reason told.
    FTPHandle *connectThroughProxy(const FtpUrl &url, const std::string &proxy,
                                   int32_t acceptTimeout, const FTPTLSOptions *implicitTls);

    StatusListener listener_;
    const TimeLimit &timeLimit_;
    mutable DataWatch dataWatch_; // fail() clears a stall it reports
    FTPHandle *handle_ = nullptr;
    int timeoutSeconds_ = 0;
    bool connectRetryable_ = false; // of the latest connect that failed
    mutable bool stalled_ = false;  // a data connection of this one stalled
    // Shared with the sessions of the run's other connections, which set it from their threads.
    std::shared_ptr<std::atomic<bool>> digestsMissingSaid_ =
        std::make_shared<std::atomic<bool>>(false);
    // What the latest connect was given, for connectLike.
    FtpUrl url_;
    Credentials credentials_;
    const Invocation *invocation_ = nullptr;
    bool repeatsAnother_ = false; // made by connectLike
    TlsNotesShown tlsNotes_;      // by the connects of this session
    bool borrowed_ = false;
};

} // namespace cli

#endif
