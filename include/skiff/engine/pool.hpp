/* Logged-in connections to one server record, shared by the workers of a run: at most
 * `max_connections` at once, at most `connects_at_once` of them connecting, each logged in
 * once and reused, idle ones closed after `idle_close`. Every connection gets the TLS the first one
 * got, or fails with the reason (no password ever goes in the clear once the first went over TLS).
 * A further connection the server refuses while others are open lowers the cap to those.
 * Thread-safe. */
#ifndef SKIFF_ENGINE_POOL_HPP
#define SKIFF_ENGINE_POOL_HPP

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "skiff/engine/jobs.hpp"
#include "skiff/skiff.hpp"

namespace skiff::engine {

struct pool_limits {
    int max_connections = 4;
    std::chrono::seconds idle_close{30};
    /* Connects (through the login) under way at once; the others wait their turn. A server
     * drops connects past its listen backlog (often 128 to 511), and the kernel retries a
     * dropped one only after seconds, growing to minutes: many workers starting together
     * would wait out those retries. */
    int connects_at_once = 64;
};

class pool;

/* One connection taken from a pool; back to it when destroyed, unless discarded. */
class lease {
  public:
    lease() = default;
    lease(pool *owner, std::unique_ptr<session> connection) noexcept
        : owner_(owner), connection_(std::move(connection)) {}
    ~lease();
    lease(lease &&other) noexcept = default;
    lease &operator=(lease &&other) noexcept;
    lease(const lease &) = delete;
    lease &operator=(const lease &) = delete;

    session &connection() const { return *connection_; }
    /* The connection broke or is in a state no other job should see: it is closed. */
    void discard() noexcept;

  private:
    pool *owner_ = nullptr;
    std::unique_ptr<session> connection_;
};

class pool {
  public:
    pool(const library &opened, server who, pool_limits limits = {});
    ~pool();
    pool(const pool &) = delete;
    pool &operator=(const pool &) = delete;

    const server &who() const noexcept { return server_; }

    /* A connection: an idle one, a new one while under the cap, or the next one given back.
     * The failure of the connect when none could be had (errc::aborted on a stop). */
    result<lease> acquire(std::stop_token stop);

    /* Notes for the caller (a refused AUTH TLS on the first connection, a lowered cap), from
     * whichever thread makes them. Set before the first acquire. */
    void on_note(std::function<void(std::string)> note) { note_ = std::move(note); }
    /* Every status text of every connection (session::on_status), on the thread of the
     * connection's job. Set before the first acquire. */
    void on_status(std::function<void(std::string_view)> status) { status_ = std::move(status); }

    /* Lends a connection the caller made and logged in (`under_tls`: it went over TLS, which
     * every later connection must then get too): it serves jobs like the pool's own, counted
     * under the cap, until take_back (or the pool's end, which never quits it). */
    void lend(FTPHandle *connected, bool under_tls);
    /* Says that the caller's connection will be lent once the caller is done with it (a walk
     * that feeds the run): from now on it counts under the cap, its TLS is what every further
     * connection must get, and a server that takes no connection of the pool's own leaves
     * the jobs waiting for it instead of failing them. */
    void will_lend(bool under_tls);
    /* The lent connection back once no job runs: the handle, or null when it broke and was
     * closed (the handle is gone then). */
    FTPHandle *take_back();

    /* The cap now (lowered by refusals), and the connections open. */
    int cap() const;
    int open() const;

    /* Quits the connections idle longer than the limit. */
    void close_idle();

  private:
    friend class lease;
    void give_back(std::unique_ptr<session> connection, bool reusable) noexcept;
    result<std::unique_ptr<session>> connect();
    /* AUTH TLS: nothing under TLS, the server's refusal when it stays in the clear. */
    std::optional<std::string> start_tls(session &connection);
    void note(std::string text) const;

    struct idle_connection {
        std::unique_ptr<session> connection;
        std::chrono::steady_clock::time_point since;
    };

    const library &library_;
    server server_;
    pool_limits limits_;
    std::function<void(std::string)> note_;
    std::function<void(std::string_view)> status_;
    mutable std::mutex lock_;
    std::condition_variable_any returned_;
    std::vector<idle_connection> idle_;
    int open_ = 0;       /* made and not closed, idle or leased */
    int connecting_ = 0; /* connects under way */
    int cap_;
    const int connects_at_once_;
    /* What the first connection got: TLS or not; unset until one logged in. */
    std::optional<bool> first_had_tls_;
    FTPHandle *lent_ = nullptr; /* while lent and whole */
    bool lend_coming_ = false;  /* will_lend: counted in open_ before lend */
};

} // namespace skiff::engine

#endif
