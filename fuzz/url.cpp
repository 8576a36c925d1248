// The URL parser on any text up to its first NUL. A URL it takes has parts that can
// never reach a command line (no CR, LF or NUL), and written out again with every part
// percent-encoded it parses to the same parts; hiding its password changes nothing but the
// password's own characters, each to '*', and leaves a URL with the same other parts.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <optional>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "skiff/url.hpp"

using fuzzsupport::require;

namespace {

std::string encoded(std::string_view part) {
    static const char hex[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned char c : part) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '-' || c == '.' || c == '_' || c == '~';
        if (plain) {
            text += (char)c;
        } else {
            text += '%';
            text += hex[c >> 4];
            text += hex[c & 15];
        }
    }
    return text;
}

std::string written(const skiff::url &url) {
    std::string text = "ftp://";
    if (url.has_user) {
        text += encoded(url.user);
        if (url.has_password) {
            text += ":" + encoded(url.password);
        }
        text += "@";
    }
    return text + encoded(url.host) + ":" + std::to_string(url.port) + "/" + encoded(url.path);
}

bool sameParts(const skiff::url &a, const skiff::url &b, bool withPassword) {
    return a.has_user == b.has_user && a.has_password == b.has_password && a.user == b.user &&
           a.host == b.host && a.port == b.port && a.path == b.path &&
           (!withPassword || a.password == b.password);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), strnlen((const char *)data, size));
    std::string error;
    std::optional<skiff::url> found = skiff::parse_url(text, error);
    bool parsed = found.has_value();
    const skiff::url url = found.value_or(skiff::url{});
    require(parsed || !error.empty(), "a refusal says why");
    if (parsed) {
        for (const std::string *part : {&url.user, &url.password, &url.host, &url.path}) {
            require(!skiff::has_line_break_or_nul(*part), "no part holds CR, LF or NUL");
        }
        require(!url.host.empty() && url.port >= 1 && url.port <= 65535, "a host and a port");
        require(url.has_user || !url.has_password, "a password only with a user");
        std::optional<skiff::url> again = skiff::parse_url(written(url), error);
        require(again.has_value(), "the URL written out parses");
        require(sameParts(url, *again, true), "the URL written out has the same parts");
    }

    std::string hidden = text;
    skiff::hide_password(hidden.data());
    require(hidden.size() == text.size(), "hiding keeps the length");
    for (size_t i = 0; i < text.size(); i++) {
        require(hidden[i] == text[i] || hidden[i] == '*', "hiding only writes '*'");
    }
    if (parsed) {
        std::optional<skiff::url> masked = skiff::parse_url(hidden, error);
        require(masked.has_value(), "the hidden URL still parses");
        require(sameParts(url, *masked, false), "hiding changes nothing but the password");
        require(masked->password.find_first_not_of('*') == std::string::npos,
                "the password is hidden whole");
    }
    return 0;
}
