/* ftp:// and ftps:// URLs, ftp[s]://[user[:password]@]host[:port][/path][;type=a|i], every part
 * percent-decoded; header-only, C++20, for skiff::session::open_url and the skiff program.
 * A decoded CR, LF or NUL would let a part smuggle a command line onto the control
 * connection, so it is refused like any other malformed URL; no refusal quotes a password. */
#ifndef SKIFF_URL_HPP
#define SKIFF_URL_HPP

#if __cplusplus < 202002L
#error "skiff/url.hpp needs C++20 (-std=c++20)"
#endif

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace skiff {

struct url {
    bool has_user = false;
    bool has_password = false;
    std::string user;
    std::string password;
    std::string host; // an IPv6 address without its brackets
    int port = 21;    // 990 for ftps://
    // ftps://: TLS from the first byte (implicit TLS).
    bool implicit_tls = false;
    // The decoded path after the '/' that ends the host part: relative to the login folder,
    // absolute when it starts with '/' (written %2F). Empty for the login folder itself.
    std::string path;
    // ";type=a" or ";type=i" at the end of the path: 'A' or 'I'; 0 when not given.
    char transfer_type = 0;
};

/* Whether a text holds a byte that must never reach a command line (CR, LF, NUL). */
inline bool has_line_break_or_nul(std::string_view text) noexcept {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

/* Whether `path` names a folder: empty or ending in '/'. */
inline bool names_folder(std::string_view path) noexcept {
    return path.empty() || path.back() == '/';
}

namespace url_detail {

inline int hex_value(char c) noexcept {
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

inline bool starts_with_scheme(std::string_view text, std::string_view scheme) noexcept {
    return text.size() >= scheme.size() &&
           std::equal(scheme.begin(), scheme.end(), text.begin(), [](char wanted, char c) {
               return wanted == (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
           });
}

// The length of the scheme with its "://"; 0 for neither ftp:// nor ftps://.
inline std::size_t scheme_length(std::string_view text) noexcept {
    return starts_with_scheme(text, "ftp://") ? 6 : starts_with_scheme(text, "ftps://") ? 7 : 0;
}

// A URL cut into its parts, still encoded.
struct url_parts {
    // Before the last '@' of the host part, so that an unencoded '@' in a password still works.
    std::optional<std::string_view> user_info;
    std::size_t password_at = std::string_view::npos; // the ':' in user_info before the password
    std::string_view host_port;
    std::string_view path; // after the '/' that ends the host part
    bool implicit_tls = false;
};

inline bool split(std::string_view text, url_parts &parts) noexcept {
    std::size_t scheme = scheme_length(text);
    if (scheme == 0) {
        return false;
    }
    parts.implicit_tls = scheme == 7;
    std::string_view rest = text.substr(scheme);
    std::size_t slash = rest.find('/');
    parts.host_port = rest.substr(0, slash);
    parts.path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (std::size_t at = parts.host_port.rfind('@'); at != std::string_view::npos) {
        parts.user_info = parts.host_port.substr(0, at);
        parts.password_at = parts.user_info->find(':');
        parts.host_port = parts.host_port.substr(at + 1);
    }
    return true;
}

} // namespace url_detail

/* Percent-decodes `text` into `decoded`; false for a '%' without two hex digits after it. */
inline bool percent_decode(std::string_view text, std::string &decoded) {
    decoded.clear();
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            decoded += text[i];
            continue;
        }
        int high = i + 2 < text.size() ? url_detail::hex_value(text[i + 1]) : -1;
        int low = i + 2 < text.size() ? url_detail::hex_value(text[i + 2]) : -1;
        if (high < 0 || low < 0) {
            return false;
        }
        decoded += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return true;
}

namespace url_detail {

// Decodes one part; the reason names the part but never shows its text.
inline bool decode_part(std::string_view raw, const char *part, std::string &decoded,
                        std::string &why) {
    if (!percent_decode(raw, decoded)) {
        why = std::string("malformed percent-encoding in the ") + part;
        return false;
    }
    if (has_line_break_or_nul(decoded)) {
        why = std::string("the ") + part + " holds a line break or NUL";
        return false;
    }
    return true;
}

inline bool parse_port(std::string_view digits, int &port, std::string &why) {
    if (digits.empty()) {
        return true; // "host:" keeps the default port
    }
    int value = 0;
    auto [end, status] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (status != std::errc() || end != digits.data() + digits.size() || value < 1 ||
        value > 65535) {
        why = "the port must be a number from 1 to 65535";
        return false;
    }
    port = value;
    return true;
}

// The path, with a ";type=" at its end taken off into `transfer_type`.
inline bool decode_path(std::string_view raw, url &parsed, std::string &why) {
    constexpr std::string_view type_mark = ";type=";
    if (raw.size() >= type_mark.size() + 1 &&
        raw.substr(raw.size() - type_mark.size() - 1, type_mark.size()) == type_mark) {
        char code = raw.back();
        if (code == 'a' || code == 'A') {
            parsed.transfer_type = 'A';
        } else if (code == 'i' || code == 'I') {
            parsed.transfer_type = 'I';
        } else {
            why = "the URL's ;type= must be a or i";
            return false;
        }
        raw.remove_suffix(type_mark.size() + 1);
    }
    return decode_part(raw, "path", parsed.path, why);
}

} // namespace url_detail

/* The parts of `text`; nullopt with a one-line reason in `why` when it is not a usable URL. */
inline std::optional<url> parse_url(std::string_view text, std::string &why) {
    url parsed;
    url_detail::url_parts parts;
    if (!url_detail::split(text, parts)) {
        why = "the URL must start with ftp:// or ftps://";
        return std::nullopt;
    }
    parsed.implicit_tls = parts.implicit_tls;
    if (parsed.implicit_tls) {
        parsed.port = 990;
    }
    if (parts.user_info) {
        parsed.has_user = true;
        if (!url_detail::decode_part(parts.user_info->substr(0, parts.password_at), "user name",
                                     parsed.user, why)) {
            return std::nullopt;
        }
        if (parts.password_at != std::string_view::npos) {
            parsed.has_password = true;
            if (!url_detail::decode_part(parts.user_info->substr(parts.password_at + 1), "password",
                                         parsed.password, why)) {
                return std::nullopt;
            }
        }
        if (parsed.user.empty()) {
            why = "the user name before '@' is empty";
            return std::nullopt;
        }
    }

    std::string_view host_port = parts.host_port;
    // "[2001:db8::1]:2121": an IPv6 address in brackets, the port after them.
    if (!host_port.empty() && host_port.front() == '[') {
        std::size_t close = host_port.find(']');
        std::string_view address =
            close == std::string_view::npos ? std::string_view{} : host_port.substr(1, close - 1);
        if (address.find(':') == std::string_view::npos ||
            address.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) {
            why = "the brackets of the URL hold no IPv6 address";
            return std::nullopt;
        }
        std::string_view after = host_port.substr(close + 1);
        if (!after.empty() && after.front() != ':') {
            why = "only a port may follow the IPv6 address";
            return std::nullopt;
        }
        if (!after.empty() && !url_detail::parse_port(after.substr(1), parsed.port, why)) {
            return std::nullopt;
        }
        parsed.host = address;
    } else {
        if (std::size_t colon = host_port.rfind(':'); colon != std::string_view::npos) {
            if (!url_detail::parse_port(host_port.substr(colon + 1), parsed.port, why)) {
                return std::nullopt;
            }
            host_port = host_port.substr(0, colon);
        }
        if (!url_detail::decode_part(host_port, "host", parsed.host, why)) {
            return std::nullopt;
        }
        if (parsed.host.empty()) {
            why = "the URL names no host";
            return std::nullopt;
        }
    }
    if (!url_detail::decode_path(parts.path, parsed, why)) {
        return std::nullopt;
    }
    return parsed;
}

/* Overwrites the password of an ftp:// or ftps:// URL in `text` with '*' in place (the same
 * length, the rest untouched), so that the list of processes does not show it; other texts
 * stay as they are. */
inline void hide_password(char *text) noexcept {
    url_detail::url_parts parts;
    if (text == nullptr || !url_detail::split(text, parts) || !parts.user_info ||
        parts.password_at == std::string_view::npos) {
        return;
    }
    char *password = text + (parts.user_info->data() - text) + parts.password_at + 1;
    std::fill(password, password + (parts.user_info->size() - parts.password_at - 1), '*');
}

} // namespace skiff

#endif
