/* The C++20 interface of skiff.library, header-only over the call stubs of calls.h.
 *
 *     skiff::library library;                      // opens skiff.library 52 or later
 *     skiff::session ftp(library);
 *     ftp.open_url("ftp://anna:secret@127.0.0.1:2121/pub");   // ftps:// for implicit TLS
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

#if __cplusplus < 202002L
#error "skiff/skiff.hpp needs C++20 (-std=c++20, or link the CMake target skiff::skiff)"
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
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
#include <vector>

#include "skiff/calls.h"
#include "skiff/netrc.hpp"
#include "skiff/url.hpp"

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

/* What a call gave, or its failure. Reading the value of a failure throws it as skiff::error
 * (errc::usage when it names no kind); the failure of a value is kind errc::none. */
template <class T> class result {
  public:
    result(T value) : value_(std::move(value)) {}
    result(failure failed) : failure_(std::move(failed)) {}
    explicit operator bool() const noexcept { return value_.has_value(); }
    bool has_value() const noexcept { return value_.has_value(); }
    T &value() & {
        throw_if_failed();
        return *value_;
    }
    const T &value() const & {
        throw_if_failed();
        return *value_;
    }
    T &&value() && {
        throw_if_failed();
        return std::move(*value_);
    }
    template <class U> T value_or(U &&otherwise) const & {
        return value_.has_value() ? *value_ : static_cast<T>(std::forward<U>(otherwise));
    }
    T &operator*() & { return value(); }
    const T &operator*() const & { return value(); }
    T *operator->() { return &value(); }
    const T *operator->() const { return &value(); }
    const failure &error() const noexcept { return failure_; }

  private:
    void throw_if_failed() const {
        if (!value_.has_value()) {
            throw skiff::error(failure_.kind != errc::none ? failure_.kind : errc::usage,
                               failure_.detail, failure_.text);
        }
    }

    std::optional<T> value_;
    failure failure_;
};

template <> class result<void> {
  public:
    result() = default;
    result(failure failed) : failure_(std::move(failed)), ok_(false) {}
    explicit operator bool() const noexcept { return ok_; }
    bool has_value() const noexcept { return ok_; }
    /* Throws the failure as skiff::error; nothing for a success. */
    void value() const {
        if (!ok_) {
            throw skiff::error(failure_.kind != errc::none ? failure_.kind : errc::usage,
                               failure_.detail, failure_.text);
        }
    }
    const failure &error() const noexcept { return failure_; }

  private:
    failure failure_;
    bool ok_ = true;
};

/* Runs `call` and gives its value, or the failure it threw; never throws itself. */
template <class Call> auto attempt(Call &&call) noexcept -> result<std::invoke_result_t<Call>> {
    using value_type = std::invoke_result_t<Call>;
    try {
        if constexpr (std::is_void_v<value_type>) {
            std::forward<Call>(call)();
            return {};
        } else {
            return result<value_type>(std::forward<Call>(call)());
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

inline std::string last_text(FTPHandle *control) {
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
    throw error(kind, detail, last_text(control));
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

inline int32_t clamp_length(std::size_t size) {
    return static_cast<int32_t>(std::min<std::size_t>(size, std::numeric_limits<int32_t>::max()));
}

/* Sets the control handle's abort flag while a stop is requested. */
class abort_on_stop {
  public:
    abort_on_stop(FTPHandle *control, std::stop_token stop)
        : callback_(std::move(stop), request{control}) {}

  private:
    struct request {
        FTPHandle *control;
        void operator()() const noexcept {
            std::atomic_ref<uint32_t>(control->abortFlag).store(1, std::memory_order_relaxed);
        }
    };
    std::stop_callback<request> callback_;
};

} // namespace detail

/* MDTM's time, "YYYYMMDDhhmmss" in UTC (anything after the seconds is not looked at); none
 * when the text is no such time. */
inline std::optional<std::chrono::sys_seconds> parse_modification_time(std::string_view text) {
    int value[6] = {};
    const int widths[6] = {4, 2, 2, 2, 2, 2};
    std::size_t at = 0;
    for (int field = 0; field < 6; field++) {
        for (int digit = 0; digit < widths[field]; digit++, at++) {
            if (at >= text.size() || text[at] < '0' || text[at] > '9') {
                return std::nullopt;
            }
            value[field] = value[field] * 10 + (text[at] - '0');
        }
    }
    using namespace std::chrono;
    year_month_day date{year(value[0]), month(static_cast<unsigned>(value[1])),
                        day(static_cast<unsigned>(value[2]))};
    if (!date.ok() || value[3] > 23 || value[4] > 59 || value[5] > 60) {
        return std::nullopt;
    }
    return sys_days(date) + hours(value[3]) + minutes(value[4]) + seconds(value[5]);
}

/* Opens skiff.library (RAII): at least `version`, 52 unless given. */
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

/* How data connections are made (FTPOPT_CONNMODE). The extended modes always use EPSV (PASV
 * once the server refused it) or EPRT; on IPv6 every mode does. */
enum class data_mode : int32_t {
    passive = FTP_MODE_PASSIVE,
    active = FTP_MODE_ACTIVE,
    extended_passive = FTP_MODE_EXTPASSIVE,
    extended_active = FTP_MODE_EXTACTIVE,
};

enum class tls_version : int32_t {
    tls1_2 = FTPTLS_VERSION_1_2,
    tls1_3 = FTPTLS_VERSION_1_3,
};

/* A secret text, such as a key's passphrase: held in storage of its own that is wiped when it
 * is replaced or destroyed, compared, and given to the library, but never printed (no stream
 * output, no string view). Copies are secrets as well. */
class secret {
  public:
    secret() = default;
    secret(const char *text) { assign(text == nullptr ? std::string_view() : text); }
    secret(std::string_view text) { assign(text); }
    secret(const std::string &text) { assign(text); }
    secret(const secret &other) { assign(other.text()); }
    secret(secret &&other) noexcept
        : bytes_(std::move(other.bytes_)), size_(std::exchange(other.size_, 0)) {}
    secret &operator=(const secret &other) {
        if (this != &other) {
            assign(other.text());
        }
        return *this;
    }
    secret &operator=(secret &&other) noexcept {
        if (this != &other) {
            wipe();
            bytes_ = std::move(other.bytes_);
            size_ = std::exchange(other.size_, 0);
        }
        return *this;
    }
    ~secret() { wipe(); }

    bool empty() const noexcept { return size_ == 0; }
    /* The text with its terminator, for a library record; null when empty. */
    const char *c_str() const noexcept { return empty() ? nullptr : bytes_.get(); }
    bool operator==(const secret &other) const noexcept { return text() == other.text(); }

  private:
    std::string_view text() const noexcept { return {bytes_.get(), size_}; }
    void assign(std::string_view text) {
        auto fresh = std::make_unique<char[]>(text.size() + 1);
        std::copy(text.begin(), text.end(), fresh.get());
        wipe();
        bytes_ = std::move(fresh);
        size_ = text.size();
    }
    void wipe() noexcept {
        if (bytes_ != nullptr) {
            // Through a volatile pointer, so that the stores are not dropped as dead.
            volatile char *byte = bytes_.get();
            for (std::size_t at = 0; at < size_; ++at) {
                byte[at] = 0;
            }
            bytes_.reset();
        }
        size_ = 0;
    }

    std::unique_ptr<char[]> bytes_;
    std::size_t size_ = 0;
};

/* TLS settings (FTPTLSOptions). The defaults: the system's trusted certificates, verification
 * of the chain and of the host name or address connected to, TLS 1.2 or later, data
 * connections protected (PROT P). */
struct tls_options {
    std::filesystem::path ca_file = {}; // PEM file of trusted certificates; empty: none
    std::filesystem::path ca_path = {}; // folder of hashed certificates; both empty: the system's
    bool insecure = false;              // no verification at all
    tls_version min_version = tls_version::tls1_2;
    bool clear_data = false; // PROT C: data connections stay in the clear
    // A client certificate for servers that ask for one: PEM, may hold the chain; empty: none.
    std::filesystem::path cert_file = {};
    std::filesystem::path key_file = {}; // its private key (PEM); empty: in cert_file
    secret key_passphrase = {};          // the key's passphrase; empty: the key is in the clear

    bool operator==(const tls_options &) const = default;
};

/* The facts of a session's TLS (LIB_FTPTLSInfo). */
struct tls_info {
    std::string protocol;     // "TLSv1.3"
    std::string cipher;       // "TLS_AES_256_GCM_SHA384"
    std::string subject;      // the server certificate's subject, "(none)" without one
    std::string verification; // "ok", "off" (insecure) or why the chain failed
};

namespace detail {

/* An FTPTLSOptions record over the texts it points to. */
struct tls_record {
    explicit tls_record(const tls_options &from)
        : ca_file(from.ca_file.string()), ca_path(from.ca_path.string()),
          cert_file(from.cert_file.string()), key_file(from.key_file.string()) {
        options.caFile = ca_file.empty() ? nullptr : ca_file.c_str();
        options.caPath = ca_path.empty() ? nullptr : ca_path.c_str();
        options.insecure = from.insecure ? 1 : 0;
        options.minVersion = static_cast<int32_t>(from.min_version);
        options.clearData = from.clear_data ? 1 : 0;
        // Only a record that names a certificate (or a key, which the library then refuses
        // without one) says it has the fields, so that TLS without one works on any library.
        if (!cert_file.empty() || !key_file.empty()) {
            options.minVersion |= FTPTLS_WITH_CLIENT_CERTIFICATE;
            options.certFile = cert_file.empty() ? nullptr : cert_file.c_str();
            options.keyFile = key_file.empty() ? nullptr : key_file.c_str();
            options.keyPassphrase = from.key_passphrase.c_str();
        }
    }
    tls_record(const tls_record &) = delete;
    tls_record &operator=(const tls_record &) = delete;

    std::string ca_file;
    std::string ca_path;
    std::string cert_file;
    std::string key_file;
    // The passphrase stays in the caller's secret, which outlives the record.
    FTPTLSOptions options = {};
};

} // namespace detail

/* How session::open_url connects and logs in. */
struct url_options {
    // ftp://: "AUTH TLS" with these before the login (none: the connection stays in the
    // clear); ftps://: implicit TLS with these, or with the defaults when none are given.
    std::optional<tls_options> tls = {};
    // A URL without a password takes its login from the netrc file (skiff::find_netrc).
    bool use_netrc = true;
    std::chrono::seconds accept_timeout = std::chrono::seconds(30);
};

/* How a transfer runs: type 'I' (binary) or 'A' (text), a restart offset, a progress call
 * with the bytes moved so far, and a stop token that aborts it (errc::aborted). */
struct transfer_options {
    char type = 'I';
    int64_t offset = 0;
    std::function<void(int64_t bytes)> progress = {};
    std::stop_token stop = {};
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
        int32_t n = FTPRead(open(), buffer.data(), detail::clamp_length(buffer.size()));
        if (n > 0) {
            return static_cast<std::size_t>(n);
        }
        if (n < 0 || FTPLastFailure(data_, nullptr) != FTPFAIL_NONE) {
            detail::raise(data_, control_, errc::closed);
        }
        return 0;
    }

    /* The next bytes of a type 'I' download written into the regular file of descriptor
     * `file` at `position` (FTPReadToFile): their count, at most `max`, 0 at the end of the
     * data. */
    std::size_t read_into(int file, int64_t position, std::size_t max) {
        int32_t n = FTPReadToFile(open(), file, position, detail::clamp_length(max));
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
            int32_t n = FTPWrite(open(), bytes.data(), detail::clamp_length(bytes.size()));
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
    explicit session(const library &) : state_(std::make_unique<state>()) {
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
    session(const library &, FTPHandle *connected) : state_(std::make_unique<state>()) {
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

    /* Connects the blank session to `host` (a name, or an IPv4 or IPv6 address) and reads the
     * greeting. `accept_timeout` bounds the wait for an active-mode data connection. */
    void connect(std::string_view host, int32_t port = 21,
                 std::chrono::seconds accept_timeout = std::chrono::seconds(30)) {
        std::string name = detail::text(host);
        check(FTPConnectHandle(handle(), name.c_str(), port,
                               static_cast<int32_t>(accept_timeout.count()), nullptr));
    }

    /* Implicit TLS: connects the blank session with the handshake before the greeting, then
     * "PBSZ 0" and "PROT P" (or "PROT C"). Options set before hold for the connect, the
     * handshake and the greeting. */
    void connect_tls(std::string_view host, int32_t port = 990, const tls_options &options = {},
                     std::chrono::seconds accept_timeout = std::chrono::seconds(30)) {
        std::string name = detail::text(host);
        detail::tls_record record(options);
        check(FTPConnectHandleTLS(handle(), name.c_str(), port,
                                  static_cast<int32_t>(accept_timeout.count()), nullptr,
                                  &record.options));
    }

    /* Explicit TLS on a connected session before login: "AUTH TLS", the handshake, "PBSZ 0"
     * and "PROT P" (or "PROT C"). After a failed handshake only quit() is left. */
    void start_tls(const tls_options &options = {}) {
        detail::tls_record record(options);
        check(FTPSetTLS(handle(), &record.options));
        check(FTPStartTLS(handle()));
    }

    /* The facts of the session's TLS; nullopt for a session in the clear. */
    std::optional<skiff::tls_info> tls_info() const {
        char text[2048];
        if (FTPTLSInfo(handle(), text, sizeof text) != 1) {
            return std::nullopt;
        }
        skiff::tls_info facts;
        std::string_view rest = text;
        while (!rest.empty()) {
            std::string_view line = rest.substr(0, rest.find('\n'));
            rest.remove_prefix(std::min(rest.size(), line.size() + 1));
            std::string_view name = line.substr(0, line.find(' '));
            std::string_view value = line.substr(std::min(line.size(), name.size() + 1));
            std::string *field = name == "protocol"       ? &facts.protocol
                                 : name == "cipher"       ? &facts.cipher
                                 : name == "subject"      ? &facts.subject
                                 : name == "verification" ? &facts.verification
                                                          : nullptr;
            if (field != nullptr) {
                field->assign(value);
            }
        }
        return facts;
    }

    /* Connects to "ftp[s]://[user[:password]@]host[:port][/path]" (skiff/url.hpp), logs in
     * and changes to the path when one is given. A URL without a user logs in as the netrc
     * entry for the host (or its default entry) says, else as "anonymous"; a URL with a user
     * and no password takes that user's password from the netrc file, else logs in with an
     * empty one. A netrc file that NETRC names and that cannot be read, or one that is there
     * and cannot be read, fails (errc::local) before anything is sent. */
    void open_url(std::string_view address, const url_options &options = {}) {
        std::string why;
        std::optional<url> parsed = parse_url(address, why);
        if (!parsed) {
            throw error(errc::usage, 0, why);
        }
        std::optional<std::string> netrc_text;
        if (options.use_netrc && !(parsed->has_user && parsed->has_password)) {
            netrc_location where = find_netrc();
            std::error_code failed;
            netrc_text = read_netrc(where, failed);
            if (failed) {
                throw error(errc::local, failed.value(),
                            "cannot read the netrc file " + where.path.string() + ": " +
                                failed.message());
            }
        }
        credentials login_as = credentials_for(*parsed, netrc_text);
        if (parsed->implicit_tls) {
            connect_tls(parsed->host, parsed->port, options.tls.value_or(tls_options{}),
                        options.accept_timeout);
        } else {
            connect(parsed->host, parsed->port, options.accept_timeout);
            if (options.tls) {
                start_tls(*options.tls);
            }
        }
        login(login_as.user, login_as.password.value_or(std::string()));
        if (!parsed->path.empty()) {
            cd(parsed->path);
        }
    }

    void login(std::string_view user, std::string_view password) {
        std::string name = detail::text(user);
        std::string secret = detail::text(password);
        check(FTPLogin(handle(), name.c_str(), secret.c_str()));
    }

    /* ---- Options: each throws errc::usage for a value the library refuses. ---- */

    /* Passive (the default) or active data connections. */
    void passive(bool on) { set_mode(on ? data_mode::passive : data_mode::active); }
    void set_mode(data_mode mode) { set_option(FTPOPT_CONNMODE, static_cast<intptr_t>(mode)); }
    /* The progress hook of whole-file transfers (null: none), called as
     * CallHookPkt(hook, handle, hookMsg) for the first block and then every set_hook_interval
     * blocks (10 from a connect); a transfer_options::progress takes its place for that
     * transfer. */
    void set_progress_hook(Hook *hook) {
        set_option(FTPOPT_HOOK, reinterpret_cast<intptr_t>(hook));
    }
    void set_hook_interval(int32_t blocks) { set_option(FTPOPT_HOOKINTERVAL, blocks); }
    /* The three words of the hook's message (FTPOPT_HOOKDATA0 to 2): `index` 0, 1 or 2. */
    void set_hook_data(std::size_t index, intptr_t value) {
        static constexpr uint32_t codes[] = {FTPOPT_HOOKDATA0, FTPOPT_HOOKDATA1, FTPOPT_HOOKDATA2};
        if (index >= std::size(codes)) {
            throw error(errc::usage, 0, "hook data index beyond 2");
        }
        set_option(codes[index], value);
    }
    /* Called on the calling thread while a data connection waits longer than `every`
     * (FTPOPT_IDLETIME) and after every `bytes` bytes moved (FTPOPT_CBBYTES, 0: never), with
     * the bytes moved so far; false stops the transfer (errc::aborted). Null: none. An
     * exception it throws counts as false. */
    void on_idle(std::function<bool(int32_t bytes)> idle,
                 std::chrono::milliseconds every = std::chrono::seconds(1), int32_t bytes = 0) {
        FTPHandle *control = handle();
        if (every.count() < 0 || every.count() > std::numeric_limits<int32_t>::max() || bytes < 0) {
            throw error(errc::usage, 0, "idle interval or byte count out of range");
        }
        set_option(FTPOPT_IDLEARG, reinterpret_cast<intptr_t>(state_.get()));
        set_option(FTPOPT_IDLETIME, static_cast<intptr_t>(every.count()));
        set_option(FTPOPT_CBBYTES, bytes);
        state_->idle = std::move(idle);
        control->idleCallback = state_->idle ? &session::idle_entry : nullptr;
    }
    /* Where status messages go (FTPOPT_NOTIFYPORT; null: nowhere); it stays the caller's and
     * must be served by another thread. */
    void set_notify_port(MsgPort *port) {
        set_option(FTPOPT_NOTIFYPORT, reinterpret_cast<intptr_t>(port));
    }
    /* How long one reply may take, from the start of its reading to its last line (0: no
     * limit); 120 s from a connect. */
    void set_reply_deadline(std::chrono::milliseconds deadline) {
        if (deadline.count() < 0 || deadline.count() > std::numeric_limits<int32_t>::max()) {
            throw error(errc::usage, 0, "reply deadline out of range");
        }
        set_option(FTPOPT_REPLYDEADLINE, static_cast<intptr_t>(deadline.count()));
    }
    /* Bounds of one listing (0: the library's defaults). */
    void set_listing_max_entries(int64_t entries) {
        set_option(FTPOPT_LISTMAXENTRIES, static_cast<intptr_t>(entries));
    }
    void set_listing_max_bytes(int64_t bytes) {
        set_option(FTPOPT_LISTMAXBYTES, static_cast<intptr_t>(bytes));
    }
    /* true: TYPE is sent only when the server has not already accepted that type. */
    void set_keep_type(bool on) { set_option(FTPOPT_KEEPTYPE, on ? 1 : 0); }

    /* Each status text, on the calling thread (null: none). Set before connect() to see the
     * connection being made; it must outlive the session, whose quit it sees too. An exception
     * it throws is dropped: it cannot cross the library. */
    void on_status(std::function<void(std::string_view)> trace) {
        handle();
        state_->status = std::move(trace);
        state_->status_hook = {&session::status_entry, state_.get()};
        set_option(FTPOPT_STATUSHOOK,
                   state_->status ? reinterpret_cast<intptr_t>(&state_->status_hook) : 0);
    }

    /* ---- The last call ---- */

    /* The final line of the last reply, or the library's own text for a failure, without its
     * line end (LIB_FTPGetLastMessage). */
    std::string last_message() const { return detail::last_text(handle()); }
    /* Every line of the last reply read from the server, each with its LF; empty when the last
     * read found no complete reply (LIB_FTPGetLastReply). */
    std::string last_reply() const {
        std::string lines(FTP_RESPONSE_SIZE, '\0');
        for (;;) {
            int32_t length =
                FTPGetLastReply(handle(), lines.data(), detail::clamp_length(lines.size()));
            if (length < 0) {
                throw error(errc::usage, 0, "not a control handle");
            }
            if (static_cast<std::size_t>(length) < lines.size()) {
                lines.resize(static_cast<std::size_t>(length));
                return lines;
            }
            lines.assign(static_cast<std::size_t>(length) + 1, '\0');
        }
    }
    /* What ended the last call: kind errc::none after one that succeeded; the detail is the
     * reply code for errc::refused, errno where there is one, else 0 (LIB_FTPLastFailure). */
    failure last_failure() const {
        int32_t detail = 0;
        auto kind = static_cast<errc>(FTPLastFailure(handle(), &detail));
        return {kind, detail, kind == errc::none ? std::string() : last_message()};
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
        return detail::last_text(handle());
    }
    std::string help() {
        check(FTPHelp(handle()));
        return detail::last_text(handle());
    }
    std::string features() {
        check(FTPFeat(handle()));
        return detail::last_text(handle());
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
        std::optional<std::chrono::sys_seconds> when = skiff::parse_modification_time(text);
        if (!when) {
            throw error(errc::protocol, 0, std::string("bad MDTM time: ") + text);
        }
        return *when;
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
    /* The lines of the last dir or list that were not understood (none gave an entry). */
    int32_t lines_not_understood() { return FTPListingUnread(handle()); }

    /* Whole-file transfers; the bytes moved. Both take the remote path first where it is the
     * source: get(remote, local) is FTPGet(handle, local, remote, type, offset), put(local,
     * remote) is FTPPut(handle, local, remote, type, offset), whose local path comes first. */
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

    /* The folder a caller that moves this connection by the C calls last entered on it, as
     * that caller notes it (empty on a new session), so that jobs sharing the connection skip
     * a CWD to where it already is. The session itself never sets or reads it; it lives and
     * ends with the connection. Null when inert. */
    std::string *entered_folder() noexcept {
        return state_ != nullptr ? &state_->entered_folder : nullptr;
    }

    /* The parameters of feature `name` ("MLST", "UTF8"...) when the server lists it, else
     * nothing; errc::usage before a login has read the features. */
    std::optional<std::string> feature(std::string_view name) {
        std::string wanted = detail::text(name);
        char params[FTP_RESPONSE_SIZE];
        int32_t result = FTPFeature(handle(), wanted.c_str(), params, sizeof params);
        if (result == 1) {
            return std::string(params);
        }
        if (result == 0) {
            return std::nullopt;
        }
        detail::raise(handle());
    }
    /* The machine listing (MLSD) of `path`: exact times, unique ids; and one path's entry
     * (MLST), as a listing of one. */
    listing machine_dir(std::string_view path = {}) {
        std::string folder = detail::text(path);
        return listed(FTPMachineDir(handle(), folder.empty() ? nullptr : folder.c_str()));
    }
    listing machine_entry(std::string_view path = {}) {
        std::string name = detail::text(path);
        FTPFileEntry *entry = FTPMachineEntry(handle(), name.empty() ? nullptr : name.c_str());
        if (entry == nullptr) {
            detail::raise(handle());
        }
        return listing(entry);
    }
    /* Names on the server in `charset` (an iconv name), UTF-8 here; empty: bytes as they are. */
    void set_charset(std::string_view charset) {
        std::string name = detail::text(charset);
        check(FTPSetCharset(handle(), name.c_str()));
    }

    /* The server's digest of `path` as "NAME hex" ("SHA-256 a9..."): `algorithm` empty for the
     * server's choice; the whole file, or [start, end) when end is given. */
    std::string checksum(std::string_view path, std::string_view algorithm = {}, int64_t start = 0,
                         int64_t end = -1) {
        std::string name = detail::text(path), chosen = detail::text(algorithm);
        char result[200];
        check(FTPChecksum(handle(), name.c_str(), chosen.empty() ? nullptr : chosen.c_str(), start,
                          end, result, sizeof result));
        return result;
    }
    /* Dates the remote file `path` (MFMT, SITE UTIME or MDTM with two arguments). */
    void set_modification_time(std::string_view path, std::chrono::sys_seconds when) {
        std::string name = detail::text(path);
        check(FTPSetModTime(handle(), name.c_str(), when.time_since_epoch().count()));
    }
    /* One raw command (a line break in it is refused); every line of its reply. */
    std::string quote(std::string_view command) {
        std::string line = detail::text(command);
        check(FTPQuote(handle(), line.c_str()));
        return last_reply();
    }
    /* The proxy of the connection, set before connect(): "socks5h://user:pw@host:1080", ... */
    void set_proxy(std::string_view url) {
        std::string text = detail::text(url);
        check(FTPSetProxy(handle(), text.c_str()));
    }
    /* NOOP on a control connection quiet for `quiet` during a transfer (0: never). */
    void set_keep_alive(std::chrono::seconds quiet) {
        set_option(FTPOPT_KEEPALIVE, static_cast<intptr_t>(quiet.count()));
    }
    /* Active mode behind a NAT: the address announced (empty: the connection's own) and the
     * local ports listened on (0, 0: any). */
    void set_active_address(std::string_view address) {
        std::string text = detail::text(address); // the library keeps its own copy
        set_option(FTPOPT_ACTIVEADDRESS, reinterpret_cast<intptr_t>(text.c_str()));
    }
    void set_port_range(uint16_t low, uint16_t high) {
        set_option(FTPOPT_PORTRANGE,
                   static_cast<intptr_t>(low | static_cast<uint32_t>(high) << 16));
    }
    /* HOST before USER: FTP_HOST_NEVER, FTP_HOST_LISTED or FTP_HOST_ALWAYS. */
    void set_host_command(int32_t mode) { set_option(FTPOPT_HOST, mode); }

  private:
    // Kept on the heap so that the hooks' and the idle callback's data pointer survives a move
    // of the session.
    struct state {
        FTPHandle *handle = nullptr;
        Hook status_hook = {};
        std::function<void(std::string_view)> status;
        Hook progress_hook = {};
        const transfer_options *progress = nullptr;
        std::exception_ptr progress_failure;
        std::function<bool(int32_t)> idle;
        std::string entered_folder;
    };

    static intptr_t status_entry(Hook *hook, void *, void *message) {
        try {
            static_cast<state *>(hook->data)->status(static_cast<const char *>(message));
        } catch (...) {
        }
        return 0;
    }
    // An exception of the progress call stops the transfer and is thrown once it has ended.
    static intptr_t progress_entry(Hook *hook, void *object, void *) {
        auto *owner = static_cast<state *>(hook->data);
        auto *control = static_cast<FTPHandle *>(object);
        try {
            owner->progress->progress(control->fileBytes);
        } catch (...) {
            owner->progress_failure = std::current_exception();
            std::atomic_ref<uint32_t>(control->abortFlag).store(1, std::memory_order_relaxed);
        }
        return 0;
    }
    static int32_t idle_entry(FTPHandle *, int32_t bytes, intptr_t argument) {
        try {
            return reinterpret_cast<state *>(argument)->idle(bytes) ? 1 : 0;
        } catch (...) {
            return 0;
        }
    }

    // Some codes give 0 although taken: the recorded failure tells.
    void set_option(uint32_t code, intptr_t value) {
        FTPHandle *control = handle();
        if (FTPOptions(control, code, value) != 1 &&
            FTPLastFailure(control, nullptr) != FTPFAIL_NONE) {
            throw error(errc::usage, 0, "option value refused");
        }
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
        const Hook *hook_before = control->progressHook;
        const int32_t interval_before = control->hookInterval;
        if (options.progress) {
            state_->progress = &options;
            state_->progress_hook = {&session::progress_entry, state_.get()};
            control->progressHook = &state_->progress_hook;
            control->hookInterval = 1;
        }
        char *done = nullptr;
        {
            detail::abort_on_stop abort(control, options.stop);
            done = call(control);
        }
        control->progressHook = const_cast<Hook *>(hook_before);
        control->hookInterval = interval_before;
        state_->progress = nullptr;
        if (std::exception_ptr thrown = std::exchange(state_->progress_failure, nullptr)) {
            std::rethrow_exception(thrown);
        }
        // A transfer cut short returns like a whole one; its failure tells them apart.
        if (done == nullptr || FTPLastFailure(control, nullptr) != FTPFAIL_NONE) {
            detail::raise(control);
        }
        return control->fileBytes;
    }

    std::unique_ptr<state> state_;
};

} // namespace skiff

#endif
