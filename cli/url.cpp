/*
 * Turns the text of an FTP URL into an FtpUrl, or masks the password in that text where it stands.
 * Both jobs begin with splitUrl, which cuts the text at its delimiters into views that own
 * nothing, so the text must outlive them. Decoding comes after the cut and goes part by part, so
 * an encoded '@', ':' or '/' counts as data and never moves a boundary. Each step of the parse
 * stops at its first failure with a reason in `error`.
 */
#include "cli/url.h"

#include <algorithm>
#include <charconv>
#include <optional>

namespace cli {

namespace {

int hexValue(char c) {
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

bool startsWith(std::string_view text, std::string_view scheme) {
    if (text.size() < scheme.size()) {
        return false;
    }
    for (size_t i = 0; i < scheme.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != scheme[i]) {
            return false;
        }
    }
    return true;
}

// The length of the URL's scheme with its "://": ftp:// or ftps:// (implicit TLS); 0 for none.
size_t schemeLength(std::string_view text) {
    return startsWith(text, "ftp://") ? 6 : startsWith(text, "ftps://") ? 7 : 0;
}

// Decodes one part; the reason names the part but never shows its text.
bool decodePart(std::string_view raw, const char *part, std::string &decoded, std::string &error) {
    if (!percentDecode(raw, decoded)) {
        error = std::string("malformed percent-encoding in the ") + part;
        return false;
    }
    // Tested after decoding, because "%0D%0A" shows no line break in its raw form.
    if (hasLineBreakOrNul(decoded)) {
        error = std::string("the ") + part + " holds a line break or NUL";
        return false;
    }
    return true;
}

bool parsePort(std::string_view digits, int &port, std::string &error) {
    if (digits.empty()) {
        return true; // "host:" keeps the default port
    }
    int value = 0;
    auto [end, status] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The end must be reached as well: for "21x" from_chars succeeds with 21 but stops at the 'x'.
    // A number too large for int sets `status`, and `port` changes only once all tests have
    // passed.
    if (status != std::errc() || end != digits.data() + digits.size() || value < 1 ||
        value > 65535) {
        error = "the port must be a number from 1 to 65535";
        return false;
    }
    port = value;
    return true;
}

// An ftp:// URL cut into its parts, still encoded.
struct UrlParts {
    // Before the last '@' of the host part, so that an unencoded '@' in a password still works;
    // nullopt without an '@'.
    std::optional<std::string_view> userInfo;
    size_t passwordAt = std::string_view::npos; // the ':' in userInfo that starts the password
    std::string_view hostPort;
    std::string_view path; // after the '/' that ends the host part
    bool implicitTls = false;
};

// False when `text` does not start with ftp:// or ftps://.
bool splitUrl(std::string_view text, UrlParts &parts) {
    size_t scheme = schemeLength(text);
    if (scheme == 0) {
        return false;
    }
    parts.implicitTls = scheme == 7;
    std::string_view rest = text.substr(scheme);
    size_t slash = rest.find('/');
    parts.hostPort = rest.substr(0, slash);
    parts.path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    size_t at = parts.hostPort.rfind('@');
    if (at != std::string_view::npos) {
        parts.userInfo = parts.hostPort.substr(0, at);
        // The first ':' divides, so a password may hold more of them: "u:a:b" is user "u" with
        // password "a:b".
        parts.passwordAt = parts.userInfo->find(':');
        parts.hostPort = parts.hostPort.substr(at + 1);
    }
    return true;
}

// The path, with a ";type=" at its end taken off into `transferType`.
bool decodePath(std::string_view raw, FtpUrl &url, std::string &error) {
    constexpr std::string_view typeMark = ";type=";
    // The mark and its one code letter are sought at the very end, before decoding. For
    // "a.txt;type=i", 12 characters, the mark is compared at 12 - 6 - 1 = 5, and removing 7 leaves
    // "a.txt".
    if (raw.size() >= typeMark.size() + 1 &&
        raw.substr(raw.size() - typeMark.size() - 1, typeMark.size()) == typeMark) {
        char code = raw.back();
        if (code == 'a' || code == 'A') {
            url.transferType = 'A';
        } else if (code == 'i' || code == 'I') {
            url.transferType = 'I';
        } else {
            error = "the URL's ;type= must be a or i";
            return false;
        }
        raw.remove_suffix(typeMark.size() + 1);
    }
    return decodePart(raw, "path", url.path, error);
}

} // namespace

bool percentDecode(std::string_view text, std::string &decoded) {
    decoded.clear();
    decoded.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            decoded += text[i];
            continue;
        }
        // Two characters must follow the '%'. On failure `decoded` keeps what was decoded before
        // it.
        if (i + 2 >= text.size()) {
            return false;
        }
        int high = hexValue(text[i + 1]);
        int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0) {
            return false;
        }
        // "%2F" gives 2 * 16 + 15 = 47, the '/'. The loop's own step passes the '%', the 2 below
        // the digits.
        decoded += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return true;
}

bool hasLineBreakOrNul(std::string_view text) {
    // The explicit length keeps the NUL in the set; a view built from the literal alone would end
    // before it.
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool namesFolder(std::string_view path) {
    return path.empty() || path.back() == '/';
}

bool parseFtpUrl(std::string_view text, FtpUrl &url, std::string &error) {
    url = FtpUrl{};
    UrlParts parts;
    if (!splitUrl(text, parts)) {
        error = "the URL must start with ftp:// or ftps://";
        return false;
    }
    url.implicitTls = parts.implicitTls;
    // Set before any port is parsed, so an explicit port replaces it and "host:" keeps 990.
    if (url.implicitTls) {
        url.port = 990;
    }
    std::string_view hostPort = parts.hostPort;
    if (parts.userInfo) {
        url.hasUser = true;
        if (!decodePart(parts.userInfo->substr(0, parts.passwordAt), "user name", url.user,
                        error)) {
            return false;
        }
        if (parts.passwordAt != std::string_view::npos) {
            // Set even for an empty password, which tells "u:@h" from "u@h".
            url.hasPassword = true;
            if (!decodePart(parts.userInfo->substr(parts.passwordAt + 1), "password", url.password,
                            error)) {
                return false;
            }
        }
        if (url.user.empty()) {
            error = "the user name before '@' is empty";
            return false;
        }
    }

    // "[2001:db8::1]:2121": an IPv6 address in brackets, the port after them.
    if (!hostPort.empty() && hostPort.front() == '[') {
        size_t close = hostPort.find(']');
        std::string_view address =
            close == std::string_view::npos ? std::string_view{} : hostPort.substr(1, close - 1);
        // Without a ']' the address is empty and fails here, so `close` is a real position below.
        // The address is not decoded: '%' is outside the allowed characters.
        if (address.find(':') == std::string_view::npos ||
            address.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) {
            error = "the brackets of the URL hold no IPv6 address";
            return false;
        }
        std::string_view after = hostPort.substr(close + 1);
        if (!after.empty() &&
            (after.front() != ':' || !parsePort(after.substr(1), url.port, error))) {
            if (error.empty()) {
                error = "only a port may follow the IPv6 address";
            }
            return false;
        }
        url.host = address;
        return decodePath(parts.path, url, error);
    }
    size_t colon = hostPort.rfind(':');
    if (colon != std::string_view::npos) {
        if (!parsePort(hostPort.substr(colon + 1), url.port, error)) {
            return false;
        }
        hostPort = hostPort.substr(0, colon);
    }
    if (!decodePart(hostPort, "host", url.host, error)) {
        return false;
    }
    // Tested once the port is cut off, so ":21" is refused too.
    if (url.host.empty()) {
        error = "the URL names no host";
        return false;
    }
    return decodePath(parts.path, url, error);
}

void hidePassword(char *text) {
    UrlParts parts;
    if (!splitUrl(text, parts) || !parts.userInfo || parts.passwordAt == std::string_view::npos) {
        return;
    }
    char *password = text + (parts.userInfo->data() - text) + parts.passwordAt + 1;
    std::fill(password, password + (parts.userInfo->size() - parts.passwordAt - 1), '*');
}

} // namespace cli
