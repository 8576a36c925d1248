/*
 * Runs one FTP session, and at most one open stream on it, for Python callers. A call takes a
 * Claim, which refuses a second call while the first runs; most then release the GIL for the
 * network work and build Python results once it is back. connect() prepares a new connection on
 * the side, installs it after login, and keeps the same settings in server_ for the engine's
 * connections. abort() takes no Claim, so it can reach a running call through stop_, which
 * stopLock_ guards. stream_ points to the open stream until it is closed or abandoned.
 */
#include "session.h"

#include <cstring>
#include <utility>

#include "socket_timeout.h"
#include "texts.h"

namespace py = pybind11;

namespace skiffpy {

namespace {

[[noreturn]] void usage(const std::string &why) {
    throw skiff::error(skiff::errc::usage, 0, why);
}

// Stops at the first NUL or at the capacity, whichever comes first, so a fixed array filled to its
// last byte is not read past its end.
std::string_view bounded(const char *text, std::size_t capacity) {
    return {text, strnlen(text, capacity)};
}

// Needs the GIL. The order of the items is what the Python side unpacks. A missing name becomes an
// empty string, while a missing link target or unique id becomes None.
py::tuple entryTuple(const FTPFileEntry &entry) {
    py::object link = entry.linkTarget != nullptr ? py::object(nameText(entry.linkTarget))
                                                  : py::object(py::none());
    py::object unique =
        entry.uniqueId != nullptr ? py::object(py::str(entry.uniqueId)) : py::object(py::none());
    return py::make_tuple(
        nameText(entry.name != nullptr ? entry.name : ""), entry.type, entry.size, entry.mtime64,
        py::str(std::string(bounded(entry.perms, sizeof entry.perms))), link, unique);
}

// A Python progress callable as the C++ layer calls it: on the calling thread, without the GIL.
std::function<void(int64_t)> progressCall(py::object progress) {
    if (progress.is_none()) {
        return {};
    }
    // Copies of the std::function share one holder, so copying it without the GIL changes only the
    // shared_ptr's count and not the Python reference count.
    auto held = std::make_shared<py::object>(std::move(progress));
    return [held](int64_t bytes) {
        py::gil_scoped_acquire gil;
        (*held)(bytes);
    };
}

// The status texts to a Python callable. The session may drop it without the GIL (a quit in
// the destructor), so the last reference goes under the GIL.
std::function<void(std::string_view)> traceCall(py::object trace) {
    if (trace.is_none()) {
        return {};
    }
    std::shared_ptr<py::object> held(new py::object(std::move(trace)), [](py::object *object) {
        py::gil_scoped_acquire gil;
        delete object;
    });
    return [held](std::string_view text) {
        py::gil_scoped_acquire gil;
        try {
            (*held)(nameText(text));
        } catch (py::error_already_set &failed) {
            // It cannot cross the library; Python reports it as unraisable.
            failed.discard_as_unraisable("skiff trace");
        }
    };
}

// The bytes of a Python object, held while the GIL is released. Only a contiguous buffer is
// taken: the transfer reads and writes its bytes as one run.
class HeldBuffer {
  public:
    HeldBuffer(py::handle object, bool writable) {
        // A writable request fails on a read-only object such as bytes. On failure Python's own
        // exception is passed on, and the destructor does not run because the constructor threw,
        // so nothing unacquired is released.
        if (PyObject_GetBuffer(object.ptr(), &view_, writable ? PyBUF_CONTIG : PyBUF_CONTIG_RO) !=
            0) {
            throw py::error_already_set();
        }
    }
    ~HeldBuffer() { PyBuffer_Release(&view_); } // under the GIL: declared before its release
    HeldBuffer(const HeldBuffer &) = delete;
    HeldBuffer &operator=(const HeldBuffer &) = delete;

    std::byte *data() const { return static_cast<std::byte *>(view_.buf); }
    // The length is in bytes, not items: an array of four 8-byte numbers counts as 32.
    std::size_t size() const { return static_cast<std::size_t>(view_.len); }

  private:
    Py_buffer view_ = {};
};

} // namespace

Session::Claim::Claim(Session &owner, bool forStream) : owner_(owner) {
    // Test and set are one atomic step, so of two calls arriving together just one gets through.
    // The loser throws from the constructor, so its destructor does not run and the winner's flag
    // stays set.
    if (owner.busy_.exchange(true, std::memory_order_acquire)) {
        usage("the session is in use by another call");
    }
    // Calls other than the stream's own and close() are refused while a stream is open. The flag
    // is already ours at this point and no destructor will follow the throw, so it is cleared by
    // hand.
    if (!forStream && owner.stream_ != nullptr) {
        owner.busy_.store(false, std::memory_order_release);
        usage("a stream is open on this session: close it first");
    }
}

Session::Session(py::object library) : library_(std::move(library)) {}

Session::~Session() {
    // No call can run any more: each holds a reference to the session.
    py::gil_scoped_release nogil;
    // The open transfer is dropped before the session says goodbye.
    if (stream_ != nullptr) {
        stream_->abandon();
    }
    session_.quit();
}

// Returns true when the server refused TLS and the session went on without it, so the caller can
// tell; any other failure throws and leaves the previous state in place.
bool Session::connect(const std::string &address, const ConnectSettings &settings) {
    Claim claim(*this);
    if (connected()) {
        usage("the session is already connected");
    }
    const auto &opened = library_.cast<const skiff::library &>();
    // The trace callable is a Python object, so it is wrapped while the GIL is still held.
    std::function<void(std::string_view)> trace = traceCall(settings.trace);
    py::gil_scoped_release nogil;
    std::string why;
    std::optional<skiff::url> parsed = skiff::parse_url(address, why);
    if (!parsed) {
        usage(why);
    }
    if (settings.user) {
        parsed->has_user = true;
        parsed->user = *settings.user;
    }
    if (settings.password) {
        parsed->has_password = true;
        parsed->password = *settings.password;
    }
    std::optional<std::string> netrcText;
    // The netrc file is read only when the user or the password is still missing, so an unreadable
    // file does not stop a caller who gave both.
    if (settings.useNetrc && !(parsed->has_user && parsed->has_password)) {
        skiff::netrc_location where = skiff::find_netrc();
        std::error_code failed;
        netrcText = skiff::read_netrc(where, failed);
        if (failed) {
            throw skiff::error(skiff::errc::local, failed.value(),
                               "cannot read the netrc file " + where.path.string() + ": " +
                                   failed.message());
        }
    }
    skiff::credentials login = skiff::credentials_for(*parsed, netrcText);
    skiff::tls_options tls;
    tls.ca_file = settings.caFile;
    tls.insecure = settings.insecure;
    tls.cert_file = settings.certFile;
    tls.key_file = settings.keyFile;
    tls.key_passphrase = settings.keyPassphrase;
    // Large enough to mean no limit where the caller set none.
    auto acceptTimeout =
        std::chrono::seconds(settings.timeoutSeconds > 0 ? settings.timeoutSeconds : 86400);
    // Everything up to login happens on this local session; an exception on the way destroys it
    // and session_ is not touched.
    skiff::session fresh(opened);
    // Set before connecting, so the status texts of the connect itself reach the trace too.
    if (trace) {
        fresh.on_status(std::move(trace));
    }
    {
        // The lease covers only the connect calls in this block; it ends before the TLS upgrade
        // and the login.
        TimeoutLease lease(settings.timeoutSeconds);
        if (parsed->implicit_tls) {
            if (settings.tls == TlsMode::Off) {
                usage("ftps:// always speaks TLS; tls=\"off\" does not go with it");
            }
            fresh.connect_tls(parsed->host, parsed->port, tls, acceptTimeout);
        } else {
            fresh.connect(parsed->host, parsed->port, acceptTimeout);
        }
    }
    bool refusedTls = false;
    if (!parsed->implicit_tls && settings.tls != TlsMode::Off) {
        try {
            fresh.start_tls(tls);
        } catch (const skiff::error &failed) {
            // Only a refusal of AUTH TLS itself leaves a connection that may go on in the clear.
            if (failed.kind() != skiff::errc::refused || fresh.tls_info()) {
                throw;
            }
            // With Required a refusal ends the connect. Otherwise login continues on the
            // unencrypted connection, and refusedTls becomes the return value.
            if (settings.tls == TlsMode::Required) {
                throw skiff::error(skiff::errc::tls, 0, "the server refused TLS: " + failed.text());
            }
            refusedTls = true;
        }
    }
    fresh.set_mode(settings.active ? skiff::data_mode::active : skiff::data_mode::extended_passive);
    // A login without a password sends an empty one.
    fresh.login(login.user, login.password.value_or(std::string()));
    // The path of the address becomes the working folder. It is entered before anything is stored,
    // so a folder that cannot be entered fails the whole connect.
    if (!parsed->path.empty()) {
        fresh.cd(parsed->path);
    }
    server_ = {};
    server_.host = parsed->host;
    server_.port = parsed->port;
    server_.user = login.user;
    server_.password = login.password.value_or(std::string());
    // Set from what was achieved, not from what was asked for: ftps addresses give implicit, a
    // session that did upgrade gives required, so the engine's connections expect TLS as well, and
    // a refused or switched-off upgrade gives none.
    server_.tls.mode = parsed->implicit_tls ? skiff::engine::tls_mode::implicit
                       : fresh.tls_info()   ? skiff::engine::tls_mode::required
                                            : skiff::engine::tls_mode::none;
    server_.tls.verify = !settings.insecure;
    server_.tls.ca_file = settings.caFile;
    server_.tls.cert_file = settings.certFile;
    server_.tls.key_file = settings.keyFile;
    server_.tls.key_passphrase = settings.keyPassphrase;
    server_.active = settings.active;
    server_.accept_timeout = acceptTimeout;
    // Installed last, when login and the folder change have succeeded.
    session_ = std::move(fresh);
    return refusedTls;
}

// Claims as a stream would, so an open stream does not block closing; that stream is abandoned
// first.
void Session::close() {
    Claim claim(*this, true);
    py::gil_scoped_release nogil;
    if (stream_ != nullptr) {
        stream_->abandon();
    }
    session_.quit();
}

py::str Session::pwd() {
    // The string is filled without the GIL and converted after the inner block, where the GIL is
    // held again; the other methods that return text follow the same shape.
    std::string path;
    {
        Claim claim(*this);
        py::gil_scoped_release nogil;
        path = session_.pwd();
    }
    return nameText(path);
}

void Session::cwd(const std::string &path) {
    // The claim comes before the release of the GIL, so the two end in reverse order: the GIL is
    // back before the session is marked free.
    Claim claim(*this);
    py::gil_scoped_release nogil;
    session_.cd(path);
}

void Session::cdup() {
    Claim claim(*this);
    py::gil_scoped_release nogil;
    session_.cdup();
}

void Session::mkdir(const std::string &path) {
    Claim claim(*this);
    py::gil_scoped_release nogil;
    session_.mkdir(path);
}

void Session::rmdir(const std::string &path) {
    Claim claim(*this);
    py::gil_scoped_release nogil;
    session_.rmdir(path);
}

void Session::remove(const std::string &path) {
    Claim claim(*this);
    py::gil_scoped_release nogil;
    session_.remove(path);
}

void Session::rename(const std::string &from, const std::string &to) {
    Claim claim(*this);
    py::gil_scoped_release nogil;
    session_.rename(from, to);
}

void Session::noop() {
    Claim claim(*this);
    py::gil_scoped_release nogil;
    session_.noop();
}

py::str Session::site(const std::string &command) {
    std::string reply;
    {
        Claim claim(*this);
        py::gil_scoped_release nogil;
        session_.site(command);
        // Read under the same claim as the command, so no other call can put its own reply in
        // between.
        reply = session_.last_reply();
    }
    return nameText(reply);
}

py::str Session::help() {
    std::string reply;
    {
        Claim claim(*this);
        py::gil_scoped_release nogil;
        session_.help();
        reply = session_.last_reply();
    }
    return nameText(reply);
}

py::str Session::systemType() {
    std::string type;
    {
        Claim claim(*this);
        py::gil_scoped_release nogil;
        type = session_.system_type();
    }
    return nameText(type);
}

py::str Session::features() {
    std::string reply;
    {
        Claim claim(*this);
        py::gil_scoped_release nogil;
        session_.features();
        reply = session_.last_reply();
    }
    return nameText(reply);
}

// Returns (accepted, reply). A command the server refuses is a normal result with accepted False;
// a lost connection or another failure without an answer raises.
py::tuple Session::quote(const std::string &command) {
    bool accepted = false;
    std::string reply;
    {
        Claim claim(*this);
        py::gil_scoped_release nogil;
        FTPHandle *handle = session_.native_handle();
        if (handle == nullptr) {
            usage("session not open");
        }
        // FTP commands end at a line break, so one inside the text would send a second command,
        // and a NUL would cut the text short at c_str().
        if (skiff::has_line_break_or_nul(command)) {
            usage("a command holds a line break or NUL");
        }
        accepted = FTPQuote(handle, command.c_str()) == 1;
        int32_t kind = FTPLastFailure(handle, nullptr);
        // A refusal is an answer; no reply at all is a failure.
        if (!accepted && kind != FTPFAIL_SERVER && kind != FTPFAIL_NONE) {
            skiff::detail::raise(handle);
        }
        reply = session_.last_reply();
    }
    return py::make_tuple(accepted, nameText(reply));
}

py::str Session::lastReply() {
    std::string reply;
    {
        Claim claim(*this);
        reply = session_.last_reply();
    }
    return nameText(reply);
}

// An empty optional reaches Python as None.
std::optional<int64_t> Session::size(const std::string &path) {
    Claim claim(*this);
    py::gil_scoped_release nogil;
    return session_.size(path);
}

int64_t Session::modificationTime(const std::string &path) {
    Claim claim(*this);
    py::gil_scoped_release nogil;
    return session_.modification_time(path).time_since_epoch().count();
}

void Session::setModificationTime(const std::string &path, int64_t seconds) {
    Claim claim(*this);
    py::gil_scoped_release nogil;
    FTPHandle *handle = session_.native_handle();
    if (handle == nullptr) {
        usage("session not open");
    }
    std::string name = skiff::detail::text(path);
    skiff::detail::check(handle, FTPSetModTime(handle, name.c_str(), seconds));
}

py::str Session::checksum(const std::string &path, const std::string &algorithm, int64_t start,
                          int64_t end) {
    char digest[256] = "";
    {
        Claim claim(*this);
        py::gil_scoped_release nogil;
        FTPHandle *handle = session_.native_handle();
        if (handle == nullptr) {
            usage("session not open");
        }
        std::string name = skiff::detail::text(path);
        // An empty algorithm name is passed as null rather than as an empty string.
        std::string chosen = skiff::detail::text(algorithm);
        skiff::detail::check(handle, FTPChecksum(handle, name.c_str(),
                                                 chosen.empty() ? nullptr : chosen.c_str(), start,
                                                 end, digest, sizeof digest));
    }
    // The digest is copied into a Python string only after the inner block, when the GIL is held
    // again.
    return py::str(digest);
}

void Session::setCharset(const std::string &charset) {
    Claim claim(*this);
    FTPHandle *handle = session_.native_handle();
    if (handle == nullptr) {
        usage("session not open");
    }
    std::string name = skiff::detail::text(charset);
    skiff::detail::check(handle, FTPSetCharset(handle, name.empty() ? nullptr : name.c_str()));
}

py::object Session::tlsInfo() {
    std::optional<skiff::tls_info> facts;
    {
        Claim claim(*this);
        facts = session_.tls_info();
    }
    // None stands for a session without TLS facts; otherwise the four texts go out in a fixed
    // order.
    if (!facts) {
        return py::none();
    }
    return py::make_tuple(facts->protocol, facts->cipher, facts->subject, facts->verification);
}

// The shared body of dir() and machineDir(), which differ only in the library function called. The
// parameter is a plain function pointer, so only a lambda without captures fits.
py::list Session::entries(FTPFileEntry *(*call)(FTPHandle *, const char *),
                          const std::string &path) {
    skiff::listing listed;
    {
        Claim claim(*this);
        py::gil_scoped_release nogil;
        FTPHandle *handle = session_.native_handle();
        if (handle == nullptr) {
            usage("session not open");
        }
        std::string folder = skiff::detail::text(path);
        std::stop_token stop = freshStop();
        {
            // Ties abort() to this handle just for the listing call; the inner block ends the tie
            // before the outcome is examined.
            skiff::detail::abort_on_stop abort(handle, stop);
            listed = skiff::listing(call(handle, folder.empty() ? nullptr : folder.c_str()));
        }
        // A listing cut short kept what arrived, but it is not the folder's listing.
        if (FTPLastFailure(handle, nullptr) != FTPFAIL_NONE) {
            skiff::detail::raise(handle);
        }
    }
    // The entries outlive the claim in `listed`, so the Python list can be built after the session
    // is free for other calls.
    py::list result;
    for (const FTPFileEntry &entry : listed) {
        result.append(entryTuple(entry));
    }
    return result;
}

py::list Session::dir(const std::string &path) {
    return entries([](FTPHandle *handle, const char *folder) { return FTPDir(handle, 0, folder); },
                   path);
}

py::list Session::machineDir(const std::string &path) {
    return entries(
        [](FTPHandle *handle, const char *folder) { return FTPMachineDir(handle, folder); }, path);
}

py::tuple Session::machineEntry(const std::string &path) {
    skiff::listing listed;
    {
        Claim claim(*this);
        py::gil_scoped_release nogil;
        FTPHandle *handle = session_.native_handle();
        if (handle == nullptr) {
            usage("session not open");
        }
        std::string name = skiff::detail::text(path);
        listed = skiff::listing(FTPMachineEntry(handle, name.empty() ? nullptr : name.c_str()));
        // An empty result counts as a failure and raises here, so reading the first entry below is
        // valid.
        if (listed.empty()) {
            skiff::detail::raise(handle);
        }
    }
    return entryTuple(*listed.begin());
}

py::list Session::names(const std::string &path) {
    skiff::listing listed;
    {
        Claim claim(*this);
        py::gil_scoped_release nogil;
        listed = session_.list(path);
    }
    py::list result;
    for (const FTPFileEntry &entry : listed) {
        result.append(nameText(entry.name != nullptr ? entry.name : ""));
    }
    return result;
}

// Called with the GIL held and after the Claim, because it moves a Python object and replaces the
// stop source that a running call would be listening to.
skiff::transfer_options Session::transferOptions(int64_t offset, bool text, py::object progress) {
    if (offset < 0) {
        usage("a negative offset");
    }
    skiff::transfer_options options;
    options.stop = freshStop();
    // FTP's type codes: 'A' for ASCII text, 'I' for image, which moves the bytes unchanged.
    options.type = text ? 'A' : 'I';
    options.offset = offset;
    options.progress = progressCall(std::move(progress));
    return options;
}

int64_t Session::getPath(const std::string &remote, const std::string &local, int64_t offset,
                         bool text, py::object progress) {
    Claim claim(*this);
    // Declared before the GIL is released, so the progress callable inside is freed after the GIL
    // is back; putPath(), getFile() and putFile() depend on the same order.
    skiff::transfer_options options = transferOptions(offset, text, std::move(progress));
    py::gil_scoped_release nogil;
    return session_.get(remote, std::filesystem::path(local), options);
}

int64_t Session::putPath(const std::string &local, const std::string &remote, int64_t offset,
                         bool text, py::object progress) {
    Claim claim(*this);
    skiff::transfer_options options = transferOptions(offset, text, std::move(progress));
    py::gil_scoped_release nogil;
    return session_.put(std::filesystem::path(local), remote, options);
}

int64_t Session::getFile(const std::string &remote, py::object file, int64_t offset, bool text,
                         py::object progress) {
    Claim claim(*this);
    skiff::transfer_options options = transferOptions(offset, text, std::move(progress));
    // The method is looked up once, under the GIL. The sink borrows it by reference, which holds
    // because get() returns before this frame ends.
    py::object write = file.attr("write");
    auto sink = [&write](std::span<const std::byte> piece) {
        py::gil_scoped_acquire gil;
        // The piece is copied into a bytes object, so a file that keeps what it was given does not
        // point into the transfer's buffer. Slices of the memoryview then avoid copying the
        // remainder again after a short write.
        py::bytes chunk(reinterpret_cast<const char *>(piece.data()), piece.size());
        py::memoryview rest(chunk);
        // A raw file may take less than it was given.
        for (std::size_t done = 0; done < piece.size();) {
            py::object taken = write(rest[py::slice(static_cast<py::ssize_t>(done),
                                                    static_cast<py::ssize_t>(piece.size()), 1)]);
            if (taken.is_none()) {
                usage("the file took no bytes (a non-blocking file?)");
            }
            // With a piece of 10 bytes of which write() took 4, the next round offers bytes 4 to
            // 10.
            done += taken.cast<std::size_t>();
        }
    };
    py::gil_scoped_release nogil;
    return session_.get(remote, sink, options);
}

int64_t Session::putFile(py::object file, const std::string &remote, int64_t offset, bool text,
                         py::object progress) {
    Claim claim(*this);
    skiff::transfer_options options = transferOptions(offset, text, std::move(progress));
    py::object read = file.attr("read");
    // Fills the transfer's buffer from one read() call and returns how many bytes came, which may
    // be fewer than asked for; at the end of the file read() gives an empty object and this
    // returns 0.
    auto source = [&read](std::span<std::byte> room) -> std::size_t {
        py::gil_scoped_acquire gil;
        py::object piece = read(room.size());
        if (piece.is_none()) {
            usage("the file gave no bytes (a non-blocking file?)");
        }
        // A str offers no buffer, so it would fail below anyway; this check gives a message that
        // names the cause.
        if (py::isinstance<py::str>(piece)) {
            usage("the file gave text: open it in binary mode");
        }
        HeldBuffer bytes(piece, false);
        // Keeps the copy below inside the transfer's buffer, since nothing forces a Python read()
        // to respect the size it was asked for.
        if (bytes.size() > room.size()) {
            usage("the file gave more bytes than asked for");
        }
        std::memcpy(room.data(), bytes.data(), bytes.size());
        return bytes.size();
    };
    py::gil_scoped_release nogil;
    return session_.put(source, remote, options);
}

// The default Claim refuses a second stream while one is open. The transfer is opened without the
// GIL, then wrapped in a Stream that the Python side owns; stream_ is only a plain pointer to it.
Stream *Session::openStream(const std::string &remote, bool writing, int64_t offset) {
    Claim claim(*this);
    if (offset < 0) {
        usage("a negative offset");
    }
    skiff::transfer opened;
    {
        py::gil_scoped_release nogil;
        opened = writing ? session_.open_write(remote, 'I', offset)
                         : session_.open_read(remote, 'I', offset);
    }
    stream_ = new Stream(*this, std::move(opened), writing);
    return stream_;
}

// Each stoppable call gets a new source, so an abort() made before it began does not stop it.
// Replacing the source and taking the token happen under one lock, so abort() cannot come between
// them.
std::stop_token Session::freshStop() {
    std::lock_guard<std::mutex> held(stopLock_);
    stop_ = std::stop_source();
    return stop_.get_token();
}

// Reaches only the call that took the latest token. With no such call running, the request stays
// with the current source and is discarded by the next freshStop().
void Session::abort() {
    std::lock_guard<std::mutex> held(stopLock_);
    stop_.request_stop();
}

Stream::~Stream() {
    // Python destroys the stream with the GIL held; ending a transfer may wait on the network, so
    // other threads are let run meanwhile.
    py::gil_scoped_release nogil;
    abandon();
}

void Stream::abandon() {
    // Assigning an empty transfer drops the open one. Unlike close(), this gives the caller no
    // result for the transfer.
    transfer_ = skiff::transfer();
    if (owner_.stream_ == this) {
        owner_.stream_ = nullptr;
    }
}

std::size_t Stream::readInto(py::object buffer) {
    Session::Claim claim(owner_, true);
    if (writing_) {
        usage("a stream opened for writing");
    }
    // The buffer is pinned before the GIL is released and let go after it is back, so its memory
    // stays valid during the read.
    HeldBuffer room(buffer, true);
    py::gil_scoped_release nogil;
    return transfer_.read(std::span<std::byte>(room.data(), room.size()));
}

std::size_t Stream::write(py::object bytes) {
    Session::Claim claim(owner_, true);
    if (!writing_) {
        usage("a stream opened for reading");
    }
    HeldBuffer given(bytes, false);
    py::gil_scoped_release nogil;
    transfer_.write(std::span<const std::byte>(given.data(), given.size()));
    // Reports the whole buffer in bytes, not items; a failure of the write leaves by exception
    // instead.
    return given.size();
}

void Stream::close() {
    Session::Claim claim(owner_, true);
    py::gil_scoped_release nogil;
    // Cleared before the transfer is closed, so the session accepts other calls again even when
    // close() throws.
    if (owner_.stream_ == this) {
        owner_.stream_ = nullptr;
    }
    transfer_.close();
}

} // namespace skiffpy
