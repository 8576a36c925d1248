/* The records of the transfer engine: who a connection is (server), one piece of work on a
 * server (job) and how it ended (job_result). Plain values; the queue (queue.hpp) runs jobs
 * over the connections of a pool (pool.hpp). */
#ifndef SKIFF_ENGINE_JOBS_HPP
#define SKIFF_ENGINE_JOBS_HPP

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "skiff/engine/digest.hpp"
#include "skiff/skiff.hpp"

namespace skiff::engine {

/* TLS of every connection of a run. attempt: AUTH TLS, the clear connection kept when the
 * server refuses it on the first connection (and then on all of them); required: refused is
 * a failure; implicit: TLS from the first byte (ftps://). */
enum class tls_mode { none, attempt, required, implicit };

struct tls_settings {
    tls_mode mode = tls_mode::none;
    bool verify = true; /* false: the certificate is not checked (never the default) */
    std::string ca_file;
    std::string ca_path;
    int32_t min_version = 0; /* FTPTLS_VERSION_*; 0 for TLS 1.2 */
    bool clear_data = false; /* PROT C */
    /* The client certificate every connection shows (PEM; empty: none), its key (empty: in
     * cert_file) and the key's passphrase. */
    std::string cert_file;
    std::string key_file;
    skiff::secret key_passphrase;
    bool operator==(const tls_settings &) const = default;
};

/* Everything that decides who a connection is: a pool never hands a connection of one
 * server record to a job of another. */
struct server {
    std::string host;
    int32_t port = 21;
    std::string user = "anonymous";
    std::string password;
    tls_settings tls;
    bool active = false; /* active data connections instead of (extended) passive */
    bool extended_passive = true;
    std::chrono::seconds accept_timeout{60};
    bool operator==(const server &) const = default;
};

enum class job_kind {
    get,         /* remote file into a local one, through a part file renamed when whole */
    put,         /* local file to the server */
    get_range,   /* bytes [offset, offset + length) of a segmented get (made by the engine) */
    make_folder, /* MKD remote */
    remove,      /* DELE remote */
    set_time,    /* the local file's modification time to `time` */
    call,        /* the caller's own steps on a connection of the pool (`steps`) */
};

/* A get writes NAME.skiff-part until the file is whole, and a segmented one keeps
 * NAME.skiff-segments beside it: a remote file named so is not to be fetched beside its
 * namesake (a mirror reports it instead; is_part_or_status_name in local_tree.hpp). The one
 * place these suffixes are spelled. */
inline constexpr char part_suffix[] = ".skiff-part";
inline constexpr char status_suffix[] = ".skiff-segments";

/* The state of one segmented download, shared by its range jobs (engine/segments.h). */
struct segmented_file;

struct job {
    job_kind kind = job_kind::get;
    std::string remote;
    /* The local side. With local_folder >= 0 (an open folder the caller keeps until the run
     * ends) `local` is relative to it, opened beneath it and never through a link; otherwise a
     * path as the user gave it. */
    std::filesystem::path local;
    int local_folder = -1;
    char type = 'I';
    /* get, put: go on from what is already there (a part file, the remote size). */
    bool resume = false;
    /* get, put: first compare the server's digest with the local file's (digest.hpp), and
     * move nothing when they agree or the server has no digest; any other answer (one that
     * is no digest, a local file that cannot be read) moves the file. */
    bool unless_same_digest = false;
    /* get: fetch in this many ranges over as many connections (1: one stream). */
    int segments = 1;
    /* The size a listing gave (-1: unknown); untrusted, a hint for totals only. */
    int64_t size = -1;
    std::chrono::sys_seconds time{}; /* set_time */
    /* call: given the connection and the try (1 for the first); a failure is thrown as
     * skiff::error and judged like any job's (retried when it may pass). */
    std::function<void(session &connection, int attempt)> steps;
    /* get_range: filled by the engine. */
    int64_t offset = 0;
    int64_t length = 0;
    std::shared_ptr<segmented_file> file;
    std::size_t range = 0;
};

/* How a job ended: failure.kind none when it succeeded. `bytes` moved in all its attempts. */
struct job_result {
    uint64_t id = 0;
    job_kind kind = job_kind::get;
    std::string remote;
    std::filesystem::path local;
    skiff::failure failure;
    int64_t bytes = 0;
    int attempts = 0;
    std::optional<digest_verdict> digest = {}; /* of a job that compared digests first */
};

} // namespace skiff::engine

#endif
