#include "skiff/engine/pool.hpp"

#include <algorithm>
#include <utility>

namespace skiff::engine {

namespace {

FTPTLSOptions tls_options(const tls_settings &tls) {
    FTPTLSOptions options = {};
    options.caFile = tls.ca_file.empty() ? nullptr : tls.ca_file.c_str();
    options.caPath = tls.ca_path.empty() ? nullptr : tls.ca_path.c_str();
    options.insecure = tls.verify ? 0 : 1;
    options.minVersion = tls.min_version;
    options.clearData = tls.clear_data ? 1 : 0;
    // Only a record with a certificate (or a key, refused without one) carries the flag.
    if (!tls.cert_file.empty() || !tls.key_file.empty()) {
        options.minVersion |= FTPTLS_WITH_CLIENT_CERTIFICATE;
        options.certFile = tls.cert_file.empty() ? nullptr : tls.cert_file.c_str();
        options.keyFile = tls.key_file.empty() ? nullptr : tls.key_file.c_str();
        options.keyPassphrase = tls.key_passphrase.c_str();
    }
    return options;
}

failure failure_of(FTPHandle *handle, errc otherwise) {
    int32_t detail = 0;
    auto kind = static_cast<errc>(FTPLastFailure(handle, &detail));
    return {kind == errc::none ? otherwise : kind, detail, detail::last_text(handle)};
}

// A server that takes no more connections from us, when others of ours are open: it closed
// or refused the connect, or refused the session in its greeting (421) or at the login (some
// say 530 to a client over its limit: the same login went through on the others).
bool refused_extra(const failure &failed) {
    return failed.kind == errc::connect || failed.kind == errc::closed ||
           failed.kind == errc::refused;
}

} // namespace

lease::~lease() {
    if (owner_ != nullptr && connection_ != nullptr) {
        owner_->give_back(std::move(connection_), true);
    }
}

lease &lease::operator=(lease &&other) noexcept {
    if (this != &other) {
        if (owner_ != nullptr && connection_ != nullptr) {
            owner_->give_back(std::move(connection_), true);
        }
        owner_ = std::exchange(other.owner_, nullptr);
        connection_ = std::move(other.connection_);
    }
    return *this;
}

void lease::discard() noexcept {
    if (owner_ != nullptr && connection_ != nullptr) {
        owner_->give_back(std::move(connection_), false);
    }
}

pool::pool(const library &opened, server who, pool_limits limits)
    : library_(opened), server_(std::move(who)), limits_(limits),
      cap_(std::max(1, limits.max_connections)),
      connects_at_once_(std::max(1, limits.connects_at_once)) {}

pool::~pool() {
    std::lock_guard guard(lock_);
    // A lent connection not taken back stays the caller's: given up, never quit here.
    for (idle_connection &idle : idle_) {
        if (lent_ != nullptr && idle.connection->native_handle() == lent_) {
            idle.connection->release();
        }
    }
    idle_.clear(); // each other session quits as it goes
}

int pool::cap() const {
    std::lock_guard guard(lock_);
    return cap_;
}

int pool::open() const {
    std::lock_guard guard(lock_);
    return open_;
}

void pool::note(std::string text) const {
    if (note_) {
        note_(std::move(text));
    }
}

void pool::close_idle() {
    std::vector<idle_connection> closing;
    {
        std::lock_guard guard(lock_);
        auto now = std::chrono::steady_clock::now();
        auto stale = std::stable_partition(idle_.begin(), idle_.end(), [&](const auto &idle) {
            return idle.since > now || now - idle.since < limits_.idle_close;
        });
        std::move(stale, idle_.end(), std::back_inserter(closing));
        idle_.erase(stale, idle_.end());
        open_ -= static_cast<int>(closing.size());
    }
    returned_.notify_all(); // room for a new connection
}

void pool::lend(FTPHandle *connected, bool under_tls) {
    {
        std::lock_guard guard(lock_);
        lent_ = connected;
        first_had_tls_ = under_tls;
        idle_.push_back({std::make_unique<session>(library_, connected),
                         std::chrono::steady_clock::time_point::max()});
        if (!std::exchange(lend_coming_, false)) {
            open_++;
        }
    }
    returned_.notify_all(); // jobs may be waiting for it
}

void pool::will_lend(bool under_tls) {
    std::lock_guard guard(lock_);
    first_had_tls_ = under_tls;
    lend_coming_ = true;
    open_++;
}

FTPHandle *pool::take_back() {
    std::lock_guard guard(lock_);
    auto lent = std::find_if(idle_.begin(), idle_.end(), [&](const idle_connection &idle) {
        return lent_ != nullptr && idle.connection->native_handle() == lent_;
    });
    if (lent == idle_.end()) {
        return nullptr;
    }
    FTPHandle *handle = lent->connection->release();
    idle_.erase(lent);
    open_--;
    lent_ = nullptr;
    return handle;
}

void pool::give_back(std::unique_ptr<session> connection, bool reusable) noexcept {
    {
        std::lock_guard guard(lock_);
        // The lent connection never ages out: it is the caller's to take back.
        auto since = connection->native_handle() == lent_
                         ? std::chrono::steady_clock::time_point::max()
                         : std::chrono::steady_clock::now();
        if (reusable) {
            idle_.push_back({std::move(connection), since});
        } else {
            if (connection->native_handle() == lent_) {
                lent_ = nullptr;
            }
            open_--;
        }
    }
    if (!reusable) {
        connection.reset(); // quits outside the lock
    }
    returned_.notify_one();
}

result<lease> pool::acquire(std::stop_token stop) {
    close_idle();
    std::unique_lock guard(lock_);
    for (;;) {
        if (stop.stop_requested()) {
            // The wake-up of a freed turn may have come to this waiter: passed on.
            returned_.notify_one();
            return failure{errc::aborted, 0, "stopped"};
        }
        if (!idle_.empty()) {
            // The most recently used: the others may age out and close.
            std::unique_ptr<session> connection = std::move(idle_.back().connection);
            idle_.pop_back();
            return lease(this, std::move(connection));
        }
        // Until one connection has logged in, connects go one at a time: the first one's TLS
        // decides what every later one must get, and a server that takes a single connection
        // is told from one that takes none.
        const auto may_connect = [&] {
            return open_ + connecting_ < cap_ && connecting_ < connects_at_once_ &&
                   (first_had_tls_.has_value() || connecting_ == 0);
        };
        if (!may_connect()) {
            returned_.wait(guard, stop, [&] { return !idle_.empty() || may_connect(); });
            continue;
        }
        const bool deciding = !first_had_tls_.has_value();
        connecting_++;
        guard.unlock();
        result<std::unique_ptr<session>> made = connect();
        guard.lock();
        connecting_--;
        if (made) {
            open_++;
            // The first login lets every waiter connect, and the last connect under way ends
            // the wait of those that were refused; any other frees one turn. Waking all for
            // each of a thousand connects cost more CPU than the sessions' own work.
            if (deciding || connecting_ == 0) {
                returned_.notify_all();
            } else {
                returned_.notify_one();
            }
            return lease(this, std::move(made.value()));
        }
        const failure failed = made.error();
        returned_.notify_all();
        if (!refused_extra(failed)) {
            return failed;
        }
        // Connects made at the same moment tell whether the server takes any of ours.
        returned_.wait(guard, stop, [&] { return connecting_ == 0; });
        if (open_ == 0) {
            return failed;
        }
        // The server takes no more from us: go on over those it took.
        if (open_ < cap_) {
            const int taken = open_;
            cap_ = taken;
            guard.unlock();
            note("the server took " + std::to_string(taken) +
                 " connections; going on over those (" + failed.text + ")");
            guard.lock();
        }
    }
}

std::optional<std::string> pool::start_tls(session &connection) {
    FTPHandle *handle = connection.native_handle();
    FTPTLSOptions options = tls_options(server_.tls);
    if (!FTPSetTLS(handle, &options)) {
        detail::raise(handle);
    }
    if (FTPStartTLS(handle)) {
        return std::nullopt;
    }
    failure failed = failure_of(handle, errc::tls);
    // The server's no to AUTH TLS leaves the connection in the clear and usable; anything
    // else (a failed handshake or verification) leaves nothing to use.
    if (failed.kind != errc::refused) {
        throw error(errc::tls, failed.detail, "TLS failed: " + failed.text);
    }
    if (server_.tls.mode == tls_mode::required) {
        throw error(errc::tls, failed.detail, "the server refused TLS: " + failed.text);
    }
    return failed.text;
}

result<std::unique_ptr<session>> pool::connect() {
    std::optional<bool> firstHadTls;
    {
        std::lock_guard guard(lock_);
        firstHadTls = first_had_tls_;
    }
    return attempt([&] {
        const auto acceptSeconds = static_cast<int32_t>(server_.accept_timeout.count());
        std::unique_ptr<session> connection;
        bool tls = false;
        std::string refusal;
        if (server_.tls.mode == tls_mode::implicit) {
            FTPTLSOptions options = tls_options(server_.tls);
            char why[512] = "";
            FTPHandle *handle = FTPConnectTLS(server_.host.c_str(), server_.port, acceptSeconds,
                                              nullptr, &options, why, sizeof why);
            if (handle == nullptr) {
                std::string reason = why;
                while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) {
                    reason.pop_back();
                }
                throw error(reason.starts_with("TLS") ? errc::tls : errc::connect, 0,
                            "cannot connect to " + server_.host + " port " +
                                std::to_string(server_.port) + ": " + reason);
            }
            connection = std::make_unique<session>(library_, handle);
            if (status_) {
                connection->on_status(status_);
            }
            tls = true;
        } else {
            connection = std::make_unique<session>(library_);
            if (status_) {
                connection->on_status(status_); // the connect itself is seen too
            }
            connection->connect(server_.host, server_.port, server_.accept_timeout);
            // A run whose first connection went in the clear after a refusal keeps to that.
            if (server_.tls.mode != tls_mode::none && firstHadTls != false) {
                std::optional<std::string> refused = start_tls(*connection);
                tls = !refused.has_value();
                refusal = refused.value_or("");
            }
        }
        {
            // Decided before the login: the password never goes in the clear on a later
            // connection once one went over TLS.
            std::lock_guard guard(lock_);
            if (!first_had_tls_.has_value()) {
                first_had_tls_ = tls;
                if (!tls && server_.tls.mode != tls_mode::none) {
                    note("the server refused AUTH TLS (" + refusal +
                         "); going on without TLS, the password crosses in the clear");
                }
            } else if (*first_had_tls_ && !tls) {
                throw error(errc::tls, 0,
                            "the server refused AUTH TLS on a further connection after the "
                            "first had TLS; it does not log in in the clear");
            }
        }
        FTPHandle *handle = connection->native_handle();
        FTPOptions(handle, FTPOPT_CONNMODE,
                   server_.active             ? FTP_MODE_ACTIVE
                   : server_.extended_passive ? FTP_MODE_EXTPASSIVE
                                              : FTP_MODE_PASSIVE);
        // Many transfers on one connection need not set the same type before each of them.
        FTPOptions(handle, FTPOPT_KEEPTYPE, 1);
        connection->login(server_.user, server_.password);
        return connection;
    });
}

} // namespace skiff::engine
