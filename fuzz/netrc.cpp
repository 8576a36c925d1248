// The netrc reader on any text. The input is the host, a LF, the user, a LF, and the
// file's text. An entry found fits the user asked for; the host is compared without regard to
// case; and the entry found, written out again as a netrc of its own with every token quoted,
// is found again with the same login and password.
#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "skiff/netrc.hpp"

using fuzzsupport::require;

namespace {

std::string quotedToken(std::string_view token) {
    std::string text = "\"";
    for (char c : token) {
        if (c == '"' || c == '\\') {
            text += '\\';
        }
        text += c;
    }
    return text + "\"";
}

std::string withCase(std::string_view text, bool upper) {
    std::string changed(text);
    for (char &c : changed) {
        if (upper && c >= 'a' && c <= 'z') {
            c = (char)(c - 'a' + 'A');
        } else if (!upper && c >= 'A' && c <= 'Z') {
            c = (char)(c - 'A' + 'a');
        }
    }
    return changed;
}

bool same(const std::optional<skiff::netrc_entry> &a, const std::optional<skiff::netrc_entry> &b) {
    return a.has_value() == b.has_value() &&
           (!a || (a->login == b->login && a->password == b->password));
}

// Takes the text up to the next LF (or the end) off `input`.
std::string_view takeLine(std::string_view &input) {
    size_t end = input.find('\n');
    std::string_view line = input.substr(0, end);
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
    return line;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view input(reinterpret_cast<const char *>(data), size);
    const std::string_view host = takeLine(input);
    const std::string_view user = takeLine(input);
    const std::string_view text = input;

    const std::optional<skiff::netrc_entry> found = skiff::find_netrc_entry(text, host, user);
    if (found && !user.empty()) {
        require(found->login == user, "the entry found has the login asked for");
    }
    require(same(found, skiff::find_netrc_entry(text, withCase(host, true), user)) &&
                same(found, skiff::find_netrc_entry(text, withCase(host, false), user)),
            "the host is compared without regard to case");

    if (found) {
        std::string alone = "machine " + quotedToken(host) + " login " + quotedToken(found->login);
        if (found->password) {
            alone += " password " + quotedToken(*found->password);
        }
        require(same(found, skiff::find_netrc_entry(alone, host, user)),
                "the entry written out is found again");
    }
    return 0;
}
