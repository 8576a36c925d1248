/* The C++20 interface of skiff.library, header-only over the call stubs of calls.h.
 *
 *     skiff::library library;                      // opens skiff.library 51 or later
 *     skiff::session ftp(library);
 *     ftp.open_url("ftp://anna:secret@127.0.0.1:2121/pub");
 *     for (const FTPFileEntry &entry : ftp.dir())
 *         std::cout << entry.name << '\n';
 *     ftp.get("notes.txt", "notes.txt");
 *
 * Failures throw skiff::error, a std::system_error whose code is a skiff::errc (the failure
 * kinds of skiff.h) and which carries the library's text (the server's reply, or the
 * library's own); skiff::attempt runs a call without throwing. Destructors never throw: a
 * session quits, a transfer closes, a listing is released. A moved-from object is inert: its
 * calls throw errc::usage and its destructor does nothing.
 *
 * The header defines the base variable the stubs call through (SKIFF_BASE_NAME, SkiffBase
 * unless defined before including it); skiff::library sets it, so a program that uses this
 * header defines no such variable of its own. Every object is used by one thread at a time;
 * a std::stop_token may be stopped from any thread. */
#ifndef SKIFF_SKIFF_HPP
#define SKIFF_SKIFF_HPP

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include "skiff/calls.h"

extern "C" {
inline struct Library *SKIFF_BASE_NAME = nullptr;
}

namespace skiff {

/* The failure kinds of skiff.h (FTPFAIL_*). */
enum class errc : int {
    none = FTPFAIL_NONE,
    lookup = FTPFAIL_LOOKUP,
    connect = FTPFAIL_CONNECT,
    timed_out = FTPFAIL_TIMEOUT,
    closed = FTPFAIL_CLOSED,
    refused = FTPFAIL_SERVER,
    protocol = FTPFAIL_PROTOCOL,
    tls = FTPFAIL_TLS,
    local = FTPFAIL_LOCAL,
    out_of_memory = FTPFAIL_MEMORY,
    aborted = FTPFAIL_ABORTED,
    usage = FTPFAIL_USAGE,
};

class failure_category final : public std::error_category {
  public:
    const char *name() const noexcept override { return "skiff"; }
    std::string message(int kind) const override {
        switch (static_cast<errc>(kind)) {
        case errc::none:
            return "no failure";
        case errc::lookup:
            return "host name not found";
        case errc::connect:
            return "connection not made";
        case errc::timed_out:
            return "timed out";
        case errc::closed:
            return "connection closed";
        case errc::refused:
            return "refused by the server";
        case errc::protocol:
            return "unusable reply";
        case errc::tls:
            return "secure channel failed";
        case errc::local:
            return "local file error";
        case errc::out_of_memory:
            return "out of memory";
        case errc::aborted:
            return "aborted";
        case errc::usage:
            return "invalid call";
        }
        return "unknown failure";
    }
};

inline const std::error_category &category() noexcept {
    static const failure_category instance;
    return instance;
}

inline std::error_code make_error_code(errc kind) noexcept {
    return {static_cast<int>(kind), category()};
}

} // namespace skiff

template <> struct std::is_error_code_enum<skiff::errc> : std::true_type {};

namespace skiff {

/* A failure: its kind, the detail (the reply code for errc::refused, errno for connect,
 * timed_out, closed and local, else 0) and the library's text. */
class error : public std::system_error {
  public:
    error(errc kind, int detail, std::string text)
        : std::system_error(make_error_code(kind), text), detail_(detail), text_(std::move(text)) {}
    errc kind() const noexcept { return static_cast<errc>(code().value()); }
    int detail() const noexcept { return detail_; }
    /* The reply code of a server's refusal, else 0. */
    int reply_code() const noexcept { return kind() == errc::refused ? detail_ : 0; }
    /* The server's reply or the library's own text, without its line end. */
    const std::string &text() const noexcept { return text_; }

  private:
    int detail_;
    std::string text_;
};

/* What a call gave, or its failure, for callers that prefer no exceptions (skiff::attempt). */
struct failure {
    errc kind = errc::none;
    int detail = 0;
    std::string text;
};

template <class T> class result {
  public:
    result(T value) : value_(std::move(value)) {}
    result(failure failed) : failure_(std::move(failed)) {}
    explicit operator bool() const noexcept { return value_.has_value(); }
    T &value() { return *value_; }
    const T &value() const { return *value_; }
    T &operator*() { return *value_; }
    T *operator->() { return &*value_; }
    const failure &error() const noexcept { return failure_; }

  private:
    std::optional<T> value_;
    failure failure_;
};

template <> class result<void> {
  public:
    result() = default;
    result(failure failed) : failure_(std::move(failed)), ok_(false) {}
    explicit operator bool() const noexcept { return ok_; }
    const failure &error() const noexcept { return failure_; }

  private:
    failure failure_;
    bool ok_ = true;
};

/* Runs `call` and gives its value, or the failure it threw; never throws itself. */
template <class Call> auto attempt(Call &&call) noexcept -> result<std::invoke_result_t<Call>> {
    using Value = std::invoke_result_t<Call>;
    try {
        if constexpr (std::is_void_v<Value>) {
            std::forward<Call>(call)();
            return {};
        } else {
            return result<Value>(std::forward<Call>(call)());
        }
    } catch (const error &failed) {
        return failure{failed.kind(), failed.detail(), failed.text()};
    } catch (const std::bad_alloc &) {
        return failure{errc::out_of_memory, 0, "out of memory"};
    } catch (const std::exception &other) {
        return failure{errc::usage, 0, other.what()};
    }
}

namespace detail {

inline std::string lastText(FTPHandle *control) {
    const char *text = FTPGetLastMessage(control);
    std::string copy = text != nullptr ? text : "";
    while (!copy.empty() && (copy.back() == '\n' || copy.back() == '\r')) {
        copy.pop_back();
    }
    return copy;
}

/* The failure recorded on `failed` (the text from `control`); `otherwise` when none is. */
[[noreturn]] inline void raise(FTPHandle *failed, FTPHandle *control,
                               errc otherwise = errc::protocol) {
    int32_t detail = 0;
    auto kind = static_cast<errc>(FTPLastFailure(failed, &detail));
    if (kind == errc::none) {
        kind = otherwise;
    }
    throw error(kind, detail, lastText(control));
}

[[noreturn]] inline void raise(FTPHandle *control) {
    raise(control, control);
}

inline void check(FTPHandle *control, int32_t result) {
    if (result != 1) {
        raise(control);
    }
}

/* A text for the C calls: no NUL inside, which would cut it short unseen. */
inline std::string text(std::string_view view) {
    if (view.find('\0') != std::string_view::npos) {
        throw error(errc::usage, 0, "text holds a NUL character");
    }
    return std::string(view);
}

inline int32_t clampLength(std::size_t size) {
    return static_cast<int32_t>(std::min<std::size_t>(size, std::numeric_limits<int32_t>::max()));
}

/* Sets the control handle's abort flag while a stop is requested. */
class abort_on_stop {
  public:
    abort_on_stop(FTPHandle *control, std::stop_token stop)
        : callback_(std::move(stop), Request{control}) {}

  private:
    struct Request {
        FTPHandle *control;
        void operator()() const noexcept {
            std::atomic_ref<uint32_t>(control->abortFlag).store(1, std::memory_order_relaxed);
        }
    };
    std::stop_callback<Request> callback_;
};

inline int hexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

/* %XX decoded; control characters (which would reach the command line) are refused. */
inline std::string decodeUrlPart(std::string_view part) {
    std::string decoded;
    for (std::size_t at = 0; at < part.size(); at++) {
        char c = part[at];
        if (c == '%') {
            int high = at + 2 < part.size() ? hexDigit(part[at + 1]) : -1;
            int low = at + 2 < part.size() ? hexDigit(part[at + 2]) : -1;
            if (high < 0 || low < 0) {
                throw error(errc::usage, 0, "bad %-escape in URL");
            }
            c = static_cast<char>(high * 16 + low);
            at += 2;
        }
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            throw error(errc::usage, 0, "control character in URL");
        }
        decoded += c;
    }
    return decoded;
}

} // namespace detail

/* Opens skiff.library (RAII): at least `version`, 51 unless given. */
class library {
  public:
    explicit library(uint32_t version = SKIFF_VERSION) : base_(OpenLibrary(SKIFF_NAME, version)) {
        if (base_ == nullptr) {
            throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory),
                                    "cannot open " SKIFF_NAME);
        }
        SKIFF_BASE_NAME = base_;
    }
    ~library() {
        if (base_ != nullptr) {
            CloseLibrary(base_);
        }
    }
    library(library &&other) noexcept : base_(std::exchange(other.base_, nullptr)) {}
    library &operator=(library &&other) noexcept {
        std::swap(base_, other.base_);
        return *this;
    }
    library(const library &) = delete;
    library &operator=(const library &) = delete;

    ::Library *base() const noexcept { return base_; }
    uint16_t version() const noexcept { return base_ != nullptr ? base_->version : 0; }
    uint16_t revision() const noexcept { return base_ != nullptr ? base_->revision : 0; }

  private:
    ::Library *base_;
};

/* How a transfer runs: type 'I' (binary) or 'A' (text), a restart offset, a progress call
 * with the bytes moved so far, and a stop token that aborts it (errc::aborted). */
struct transfer_options {
    char type = 'I';
    int64_t offset = 0;
    std::function<void(int64_t bytes)> progress;
    std::stop_token stop;
};

/* The entries of one listing, owned until the range is destroyed. */
class listing {
  public:
    class iterator {
      public:
        using value_type = FTPFileEntry;
        using difference_type = std::ptrdiff_t;
        using reference = const FTPFileEntry &;
        using pointer = const FTPFileEntry *;
        using iterator_category = std::forward_iterator_tag;

        iterator() = default;
        explicit iterator(const FTPFileEntry *entry) : entry_(entry) {}
        reference operator*() const { return *entry_; }
        pointer operator->() const { return entry_; }
        iterator &operator++() {
            entry_ = entry_->next;
            return *this;
        }
        iterator operator++(int) {
            iterator before = *this;
            ++*this;
            return before;
        }
        bool operator==(const iterator &) const = default;

      private:
        const FTPFileEntry *entry_ = nullptr;
    };

    listing() = default;
    explicit listing(FTPFileEntry *head) noexcept : head_(head) {}
    ~listing() { FTPDeleteFileList(&head_); }
    listing(listing &&other) noexcept : head_(std::exchange(other.head_, nullptr)) {}
    listing &operator=(listing &&other) noexcept {
        std::swap(head_, other.head_);
        return *this;
    }
    listing(const listing &) = delete;
    listing &operator=(const listing &) = delete;

    iterator begin() const noexcept { return iterator(head_); }
    iterator end() const noexcept { return iterator(); }
    bool empty() const noexcept { return head_ == nullptr; }
    std::size_t size() const noexcept { return (std::size_t)std::distance(begin(), end()); }

  private:
    FTPFileEntry *head_ = nullptr;
};

/* One open data transfer (session::open_read, session::open_write). close() reads the
 * server's completion reply and throws when it refuses; the destructor closes quietly. */
class transfer {
  public:
    transfer() = default;
    transfer(FTPHandle *data, FTPHandle *control) noexcept : data_(data), control_(control) {}
    ~transfer() {
        if (data_ != nullptr) {
            FTPClose(data_);
        }
    }
    transfer(transfer &&other) noexcept
        : data_(std::exchange(other.data_, nullptr)), control_(other.control_) {}
    transfer &operator=(transfer &&other) noexcept {
        std::swap(data_, other.data_);
        std::swap(control_, other.control_);
        return *this;
    }
    transfer(const transfer &) = delete;
    transfer &operator=(const transfer &) = delete;

    /* The next bytes into `buffer` (one line of text for type 'A'): their count, 0 at the
     * end of the data. */
    std::size_t read(std::span<std::byte> buffer) {
        int32_t n = FTPRead(open(), buffer.data(), detail::clampLength(buffer.size()));
        if (n > 0) {
            return static_cast<std::size_t>(n);
        }
        if (n < 0 || FTPLastFailure(data_, nullptr) != FTPFAIL_NONE) {
            detail::raise(data_, control_, errc::closed);
        }
        return 0;
    }

    /* Sends all of `bytes`. */
    void write(std::span<const std::byte> bytes) {
        while (!bytes.empty()) {
            int32_t n = FTPWrite(open(), bytes.data(), detail::clampLength(bytes.size()));
            if (n <= 0) {
                detail::raise(data_, control_, errc::closed);
            }
            bytes = bytes.subspan(static_cast<std::size_t>(n));
        }
    }

    void close() {
        FTPHandle *data = std::exchange(data_, nullptr);
        if (data != nullptr && FTPClose(data) != 1) {
            detail::raise(control_);
        }
    }

    bool is_open() const noexcept { return data_ != nullptr; }

  private:
    FTPHandle *open() const {
        if (data_ == nullptr) {
            throw error(errc::usage, 0, "transfer not open");
        }
        return data_;
    }

    FTPHandle *data_ = nullptr;
    FTPHandle *control_ = nullptr;
};

/* A control connection. Made blank from a library, then connected; quits when destroyed. */
class session {
  public:
    session() noexcept = default;
    explicit session(const library &) : state_(std::make_unique<State>()) {
        state_->handle = FTPInit();
        if (state_->handle == nullptr) {
            throw error(errc::out_of_memory, 0, "no handle");
        }
    }
    session(const library &owner, std::string_view host, int32_t port = 21) : session(owner) {
        connect(host, port);
    }
    /* Takes over a control handle connected by a C call (FTPConnectTLS); it quits with the
     * session. */
    session(const library &, FTPHandle *connected) : state_(std::make_unique<State>()) {
        state_->handle = connected;
    }
    ~session() { quit(); }
    session(session &&) noexcept = default;
    session &operator=(session &&other) noexcept {
        if (this != &other) {
            quit();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    session(const session &) = delete;
    session &operator=(const session &) = delete;

    /* Connects the blank session to `host` (a name or a dotted address). */
    void connect(std::string_view host, int32_t port = 21,
                 std::chrono::seconds accept_timeout = std::chrono::seconds(30)) {
        std::string name = detail::text(host);
        check(FTPConnectHandle(handle(), name.c_str(), port,
                               static_cast<int32_t>(accept_timeout.count()), nullptr));
    }

    /* Connects to "ftp://[user[:password]@]host[:port][/path]", logs in when a user is given
     * and changes to the path when one is. %XX escapes are decoded. */
    void open_url(std::string_view url) {
        constexpr std::string_view scheme = "ftp://";
        if (url.size() < scheme.size() ||
            !std::equal(scheme.begin(), scheme.end(), url.begin(),
                        [](char a, char b) { return a == (b | 0x20); })) {
            throw error(errc::usage, 0, "not an ftp:// URL");
        }
        url.remove_prefix(scheme.size());
        std::string_view authority = url.substr(0, url.find('/'));
        std::string_view path =
            authority.size() < url.size() ? url.substr(authority.size() + 1) : "";
        std::optional<std::string> user;
        std::string password;
        if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
            std::string_view credentials = authority.substr(0, at);
            authority.remove_prefix(at + 1);
            std::size_t colon = credentials.find(':');
            user = detail::decodeUrlPart(credentials.substr(0, colon));
            if (colon != std::string_view::npos) {
                password = detail::decodeUrlPart(credentials.substr(colon + 1));
            }
        }
        std::string_view host = authority;
        int32_t port = 21;
        std::size_t portColon = authority.rfind(':');
        if (portColon != std::string_view::npos &&
            authority.find(']', portColon) == std::string_view::npos) {
            host = authority.substr(0, portColon);
            port = parse_port(authority.substr(portColon + 1));
        }
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
            host = host.substr(1, host.size() - 2);
        }
        if (host.empty()) {
            throw error(errc::usage, 0, "URL without a host");
        }
        connect(detail::decodeUrlPart(host), port);
        if (user.has_value()) {
            login(*user, password);
        }
        if (!path.empty()) {
            cd(detail::decodeUrlPart(path));
        }
    }

    void login(std::string_view user, std::string_view password) {
        std::string name = detail::text(user);
        std::string secret = detail::text(password);
        check(FTPLogin(handle(), name.c_str(), secret.c_str()));
    }

    /* Passive (the default) or active data connections. */
    void passive(bool on) {
        check(FTPOptions(handle(), FTPOPT_CONNMODE, on ? FTP_MODE_PASSIVE : FTP_MODE_ACTIVE));
    }

    /* Each status text, on the calling thread (null: none). Set before connect() to see the
     * connection being made; it must outlive the session, whose quit it sees too. An exception
     * it throws is dropped: it cannot cross the library. */
    void on_status(std::function<void(std::string_view)> trace) {
        FTPHandle *control = handle();
        state_->status = std::move(trace);
        state_->statusHook = {&session::status_entry, state_.get()};
        FTPOptions(control, FTPOPT_STATUSHOOK,
                   state_->status ? reinterpret_cast<intptr_t>(&state_->statusHook) : 0);
    }

    std::string pwd() {
        char path[FTP_RESPONSE_SIZE];
        check(FTPGetPath(handle(), path, sizeof path));
        return path;
    }
    void cd(std::string_view path) { one_shot(FTPChdir, path); }
    void cdup() { check(FTPCDUp(handle())); }
    void mkdir(std::string_view path) { one_shot(FTPMakeDir, path); }
    void rmdir(std::string_view path) { one_shot(FTPDeleteDir, path); }
    void remove(std::string_view path) { one_shot(FTPDeleteFile, path); }
    void rename(std::string_view from, std::string_view to) {
        std::string source = detail::text(from);
        std::string target = detail::text(to);
        check(FTPRename(handle(), source.c_str(), target.c_str()));
    }
    void noop() { check(FTPNoop(handle())); }
    /* The server's final reply line to each (a multi-line reply's last line). */
    std::string site(std::string_view command) {
        one_shot(FTPSite, command);
        return detail::lastText(handle());
    }
    std::string help() {
        check(FTPHelp(handle()));
        return detail::lastText(handle());
    }
    std::string features() {
        check(FTPFeat(handle()));
        return detail::lastText(handle());
    }
    std::string system_type() {
        char type[FTP_RESPONSE_SIZE];
        check(FTPSysType(handle(), type, sizeof type));
        return type;
    }

    /* The size the server gives, or nothing when it refuses to give one. */
    std::optional<int64_t> size(std::string_view path) {
        std::string name = detail::text(path);
        int64_t bytes = 0;
        int32_t result = FTPSize(handle(), name.c_str(), &bytes);
        if (result == 1) {
            return bytes;
        }
        if (result == -1 && FTPLastFailure(handle(), nullptr) == FTPFAIL_SERVER) {
            return std::nullopt;
        }
        detail::raise(handle());
    }

    /* The modification time of MDTM ("YYYYMMDDhhmmss", UTC). */
    std::chrono::sys_seconds modification_time(std::string_view path) {
        std::string name = detail::text(path);
        char text[32] = {};
        check(FTPModDate(handle(), name.c_str(), text, sizeof text - 1));
        return parse_modification_time(text);
    }

    /* A listing of `path` (the current folder when empty): long (dir) or names (list). */
    listing dir(std::string_view path = {}) {
        std::string folder = detail::text(path);
        return listed(FTPDir(handle(), 0, folder.empty() ? nullptr : folder.c_str()));
    }
    listing list(std::string_view path = {}) {
        std::string folder = detail::text(path);
        return listed(FTPList(handle(), folder.empty() ? nullptr : folder.c_str()));
    }

    /* Whole-file transfers; the bytes moved. */
    int64_t get(std::string_view remote, const std::filesystem::path &local,
                const transfer_options &options = {}) {
        std::string name = detail::text(remote);
        return whole_file(options, [&](FTPHandle *control) {
            return FTPGet(control, local.c_str(), name.c_str(), options.type, options.offset);
        });
    }
    int64_t put(const std::filesystem::path &local, std::string_view remote,
                const transfer_options &options = {}) {
        std::string name = detail::text(remote);
        return whole_file(options, [&](FTPHandle *control) {
            return FTPPut(control, local.c_str(), name.c_str(), options.type, options.offset);
        });
    }

    /* A download handed to `sink` piece by piece. */
    int64_t get(std::string_view remote,
                const std::function<void(std::span<const std::byte>)> &sink,
                const transfer_options &options = {}) {
        check_stop(options);
        transfer reading = open_read(remote, options.type, options.offset);
        std::byte buffer[FTP_RESPONSE_SIZE];
        int64_t moved = 0;
        for (std::size_t n; (n = reading.read(buffer)) > 0;) {
            sink(std::span<const std::byte>(buffer, n));
            moved += static_cast<int64_t>(n);
            progressed(options, moved);
        }
        reading.close();
        return moved;
    }
    /* A download into `buffer`; a file larger than it is errc::usage. */
    std::size_t get(std::string_view remote, std::span<std::byte> buffer,
                    const transfer_options &options = {}) {
        check_stop(options);
        transfer reading = open_read(remote, options.type, options.offset);
        std::size_t filled = 0;
        for (;;) {
            if (filled == buffer.size()) {
                std::byte probe[1];
                if (reading.read(probe) > 0) {
                    throw error(errc::usage, 0, "file larger than the buffer");
                }
                break;
            }
            std::size_t n = reading.read(buffer.subspan(filled));
            if (n == 0) {
                break;
            }
            filled += n;
            progressed(options, static_cast<int64_t>(filled));
        }
        reading.close();
        return filled;
    }
    /* An upload of `bytes`. */
    int64_t put(std::span<const std::byte> bytes, std::string_view remote,
                const transfer_options &options = {}) {
        std::size_t taken = 0;
        return put(
            [&](std::span<std::byte> room) {
                std::size_t n = std::min(room.size(), bytes.size() - taken);
                std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(taken), n, room.begin());
                taken += n;
                return n;
            },
            remote, options);
    }
    /* An upload of what `source` puts into the room it gets, until it gives 0. */
    int64_t put(const std::function<std::size_t(std::span<std::byte>)> &source,
                std::string_view remote, const transfer_options &options = {}) {
        check_stop(options);
        transfer writing = open_write(remote, options.type, options.offset);
        std::byte buffer[FTP_RESPONSE_SIZE];
        int64_t moved = 0;
        for (std::size_t n; (n = source(buffer)) > 0;) {
            writing.write(std::span<const std::byte>(buffer, n));
            moved += static_cast<int64_t>(n);
            progressed(options, moved);
        }
        writing.close();
        return moved;
    }

    transfer open_read(std::string_view remote, char type = 'I', int64_t offset = 0) {
        return opened(remote, FTPACCESS_RETR, type, offset);
    }
    transfer open_write(std::string_view remote, char type = 'I', int64_t offset = 0) {
        return opened(remote, FTPACCESS_STOR, type, offset);
    }

    /* Says goodbye and releases the connection; the session is inert afterwards. */
    void quit() noexcept {
        if (state_ != nullptr && state_->handle != nullptr) {
            FTPQuit(std::exchange(state_->handle, nullptr));
        }
        state_.reset();
    }

    /* Gives up the control handle without quitting it (the caller's to quit); the session is
     * inert afterwards. */
    FTPHandle *release() noexcept {
        FTPHandle *handle = state_ != nullptr ? std::exchange(state_->handle, nullptr) : nullptr;
        state_.reset();
        return handle;
    }

    /* The control handle, for the C calls; null when inert. */
    FTPHandle *native_handle() const noexcept {
        return state_ != nullptr ? state_->handle : nullptr;
    }

  private:
    // Kept on the heap so that the hooks' data pointer survives a move of the session.
    struct State {
        FTPHandle *handle = nullptr;
        Hook statusHook = {};
        std::function<void(std::string_view)> status;
        Hook progressHook = {};
        const transfer_options *progress = nullptr;
        std::exception_ptr progressFailure;
    };

    static intptr_t status_entry(Hook *hook, void *, void *message) {
        try {
            static_cast<State *>(hook->data)->status(static_cast<const char *>(message));
        } catch (...) {
        }
        return 0;
    }
    // An exception of the progress call stops the transfer and is thrown once it has ended.
    static intptr_t progress_entry(Hook *hook, void *object, void *) {
        auto *state = static_cast<State *>(hook->data);
        auto *control = static_cast<FTPHandle *>(object);
        try {
            state->progress->progress(control->fileBytes);
        } catch (...) {
            state->progressFailure = std::current_exception();
            std::atomic_ref<uint32_t>(control->abortFlag).store(1, std::memory_order_relaxed);
        }
        return 0;
    }

    FTPHandle *handle() const {
        if (state_ == nullptr || state_->handle == nullptr) {
            throw error(errc::usage, 0, "session not open");
        }
        return state_->handle;
    }
    void check(int32_t result) const { detail::check(handle(), result); }

    template <class Call> void one_shot(Call call, std::string_view argument) {
        std::string text = detail::text(argument);
        check(call(handle(), text.c_str()));
    }

    static int32_t parse_port(std::string_view digits) {
        int32_t port = 0;
        for (char c : digits) {
            if (c < '0' || c > '9' || port > 6553) {
                throw error(errc::usage, 0, "bad port in URL");
            }
            port = port * 10 + (c - '0');
        }
        if (digits.empty() || port == 0 || port > 65535) {
            throw error(errc::usage, 0, "bad port in URL");
        }
        return port;
    }

    static std::chrono::sys_seconds parse_modification_time(const char *text) {
        int value[6] = {};
        const int widths[6] = {4, 2, 2, 2, 2, 2};
        const char *at = text;
        for (int field = 0; field < 6; field++) {
            for (int digit = 0; digit < widths[field]; digit++, at++) {
                if (*at < '0' || *at > '9') {
                    throw error(errc::protocol, 0, std::string("bad MDTM time: ") + text);
                }
                value[field] = value[field] * 10 + (*at - '0');
            }
        }
        using namespace std::chrono;
        year_month_day date{year(value[0]), month(static_cast<unsigned>(value[1])),
                            day(static_cast<unsigned>(value[2]))};
        if (!date.ok() || value[3] > 23 || value[4] > 59 || value[5] > 60) {
            throw error(errc::protocol, 0, std::string("bad MDTM time: ") + text);
        }
        return sys_days(date) + hours(value[3]) + minutes(value[4]) + seconds(value[5]);
    }

    // A listing cut short kept what arrived, but it is not the folder's listing: it fails.
    listing listed(FTPFileEntry *head) {
        listing entries(head);
        if (FTPLastFailure(handle(), nullptr) != FTPFAIL_NONE) {
            detail::raise(handle());
        }
        return entries;
    }

    transfer opened(std::string_view remote, int32_t kind, char type, int64_t offset) {
        std::string name = detail::text(remote);
        FTPHandle *data = nullptr;
        check(FTPAccess(handle(), &data, name.c_str(), kind, type, offset));
        return transfer(data, handle());
    }

    static void check_stop(const transfer_options &options) {
        if (options.stop.stop_requested()) {
            throw error(errc::aborted, 0, "stopped before it began");
        }
    }
    static void progressed(const transfer_options &options, int64_t moved) {
        if (options.progress) {
            options.progress(moved);
        }
        if (options.stop.stop_requested()) {
            throw error(errc::aborted, 0, "stopped");
        }
    }

    template <class Call> int64_t whole_file(const transfer_options &options, Call call) {
        FTPHandle *control = handle();
        check_stop(options);
        const Hook *hookBefore = control->progressHook;
        const int32_t intervalBefore = control->hookInterval;
        if (options.progress) {
            state_->progress = &options;
            state_->progressHook = {&session::progress_entry, state_.get()};
            control->progressHook = &state_->progressHook;
            control->hookInterval = 1;
        }
        char *done = nullptr;
        {
            detail::abort_on_stop abort(control, options.stop);
            done = call(control);
        }
        control->progressHook = const_cast<Hook *>(hookBefore);
        control->hookInterval = intervalBefore;
        state_->progress = nullptr;
        if (std::exception_ptr thrown = std::exchange(state_->progressFailure, nullptr)) {
            std::rethrow_exception(thrown);
        }
        // A transfer cut short returns like a whole one; its failure tells them apart.
        if (done == nullptr || FTPLastFailure(control, nullptr) != FTPFAIL_NONE) {
            detail::raise(control);
        }
        return control->fileBytes;
    }

    std::unique_ptr<State> state_;
};

} // namespace skiff

#endif
