// One FTP session for Python: a skiff::session that releases the GIL for every network and
// file step, refuses a second thread that calls it while a call runs, and knows the one
// stream (open_read, open_write) that may be open on it. Results come back as plain Python
// values; skiff/__init__.py shapes them into entries, datetimes and file objects.
#ifndef SKIFF_PYTHON_SESSION_H
#define SKIFF_PYTHON_SESSION_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>
#include <skiff/engine/jobs.hpp>
#include <skiff/skiff.hpp>

namespace skiffpy {

class Stream;

// What a mirror does beyond copying what is missing or differs.
struct MirrorChoices {
    bool deleteExtra = false;
    bool onlyNewer = false;
    bool dryRun = false;
    bool followLinks = false;
    bool checksum = false; /* digests compared where size and time agree */
};

// How connect() treats TLS on ftp:// URLs (ftps:// is always implicit TLS).
enum class TlsMode : int { Off = 0, IfOffered = 1, Required = 2 };

struct ConnectSettings {
    TlsMode tls = TlsMode::IfOffered;
    std::string caFile;
    bool insecure = false;
    // A client certificate for servers that ask for one (empty: none), its key (empty: in the
    // certificate's file) and the key's passphrase, which Python can set but never read back.
    std::string certFile;
    std::string keyFile;
    skiff::secret keyPassphrase;
    int32_t timeoutSeconds = 60; // every network wait; 0: none
    bool useNetrc = true;
    bool active = false;
    std::optional<std::string> user;
    std::optional<std::string> password;
    // Called with each status text of the session (connecting, every command and reply, the
    // close); None: none.
    pybind11::object trace = pybind11::none();
};

class Session {
  public:
    explicit Session(pybind11::object library);
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // Connects, starts TLS as asked, logs in and enters the URL's path. True when TLS was
    // asked for only if offered and the server refused it: the session runs in the clear.
    bool connect(const std::string &address, const ConnectSettings &settings);
    // Closes an open stream quietly, then quits; a closed session refuses every call. Refused
    // while another call runs on the session.
    void close();
    bool connected() const { return session_.native_handle() != nullptr; }

    pybind11::str pwd();
    void cwd(const std::string &path);
    void cdup();
    void mkdir(const std::string &path);
    void rmdir(const std::string &path);
    void remove(const std::string &path);
    void rename(const std::string &from, const std::string &to);
    void noop();
    pybind11::str site(const std::string &command);
    pybind11::str help();
    pybind11::str systemType();
    // FEAT: every line of the reply.
    pybind11::str features();
    // The command as it is: whether the reply was 2xx or 3xx, and its lines.
    pybind11::tuple quote(const std::string &command);
    pybind11::str lastReply();
    std::optional<int64_t> size(const std::string &path);
    // MDTM as seconds since 1970 UTC.
    int64_t modificationTime(const std::string &path);
    void setModificationTime(const std::string &path, int64_t seconds);
    // "NAME hex" of the server's digest (algorithm empty: the server's choice).
    pybind11::str checksum(const std::string &path, const std::string &algorithm, int64_t start,
                           int64_t end);
    void setCharset(const std::string &charset);
    // protocol, cipher, subject, verification; None in the clear.
    pybind11::object tlsInfo();

    // Entries as tuples (name, type, size, mtime64, perms, link_target, unique_id).
    pybind11::list dir(const std::string &path);
    pybind11::list machineDir(const std::string &path);
    pybind11::tuple machineEntry(const std::string &path);
    pybind11::list names(const std::string &path);

    // Whole-file transfers between a local path and the server; the bytes moved.
    int64_t getPath(const std::string &remote, const std::string &local, int64_t offset, bool text,
                    pybind11::object progress);
    int64_t putPath(const std::string &local, const std::string &remote, int64_t offset, bool text,
                    pybind11::object progress);
    // The same through a Python binary file (write(b) / read(n)).
    int64_t getFile(const std::string &remote, pybind11::object file, int64_t offset, bool text,
                    pybind11::object progress);
    int64_t putFile(pybind11::object file, const std::string &remote, int64_t offset, bool text,
                    pybind11::object progress);

    Stream *openStream(const std::string &remote, bool writing, int64_t offset);

    // Stops the transfer (get, put) or long listing (dir, mlsd) that runs, from any thread:
    // it raises Aborted. Nothing when none runs.
    void abort();

    // The engine (engine_run.cpp). Each run takes connections of its own to the server this
    // session logged in to; events go to `onEvent` on the calling thread, and abort(), a
    // KeyboardInterrupt or a raising `onEvent` stops the run. Relative remote paths are taken from
    // this session's folder. Each (remote, local) pair into its local path, `parallel` files at
    // once, a file in `segments` ranges; the bytes moved.
    int64_t getMany(const std::vector<std::pair<std::string, std::string>> &files, int segments,
                    int parallel, int retries, pybind11::object onEvent);
    // A tree both ways over `parallel` connections; with dryRun, nothing is done and the
    // steps that would be are returned as (action, path) tuples, else an empty list.
    pybind11::list mirror(const std::string &remote, const std::string &local, bool up,
                          const MirrorChoices &choices, int parallel, int retries,
                          pybind11::object onEvent);

  private:
    friend class Stream;

    // Held by each call: a second call meanwhile (another thread's, or one from a progress
    // callback) is refused, not interleaved on the connection.
    class Claim {
      public:
        Claim(Session &owner, bool forStream = false);
        ~Claim() { owner_.busy_.store(false, std::memory_order_release); }
        Claim(const Claim &) = delete;
        Claim &operator=(const Claim &) = delete;

      private:
        Session &owner_;
    };

    // A stop for the call about to run, which abort() requests: each call has its own, so a
    // stop meant for one never reaches the next.
    std::stop_token freshStop();
    // The options of a transfer that abort() can stop.
    skiff::transfer_options transferOptions(int64_t offset, bool text, pybind11::object progress);
    pybind11::list entries(FTPFileEntry *(*call)(FTPHandle *, const char *),
                           const std::string &path);

    pybind11::object library_;
    skiff::session session_;
    skiff::engine::server server_; // whom connect() logged in to, for the engine's connections
    std::atomic<bool> busy_ = false;
    std::mutex stopLock_; // abort() comes from any thread
    std::stop_source stop_;
    Stream *stream_ = nullptr;
};

// An open data transfer of a session, binary; closing reads the server's completion reply.
class Stream {
  public:
    Stream(Session &owner, skiff::transfer transfer, bool writing)
        : owner_(owner), transfer_(std::move(transfer)), writing_(writing) {}
    ~Stream();
    Stream(const Stream &) = delete;
    Stream &operator=(const Stream &) = delete;

    // Bytes read into `buffer` (a writable, contiguous bytes-like object), 0 at the end of
    // the data.
    std::size_t readInto(pybind11::object buffer);
    // Sends all of `bytes` (a contiguous bytes-like object); their count.
    std::size_t write(pybind11::object bytes);
    void close();
    bool closed() const { return !transfer_.is_open(); }
    bool writing() const { return writing_; }

  private:
    friend class Session;
    // Closes without the completion reply's verdict, for a session that quits.
    void abandon();

    Session &owner_;
    skiff::transfer transfer_;
    bool writing_;
};

} // namespace skiffpy

#endif
