/*
 * Translates between the client's types and the skiff library: parsing, password masking and text
 * checks are all done there, and only the parsed fields are copied here.
 */
#include "cli/url.h"

#include "skiff/url.hpp"

namespace cli {

bool parseFtpUrl(std::string_view text, FtpUrl &url, std::string &error) {
    // Resetting first means a failed parse leaves the defaults, not fields from an earlier URL.
    url = FtpUrl{};
    std::optional<skiff::url> parsed = skiff::parse_url(text, error);
    if (!parsed) {
        return false;
    }
    url.hasUser = parsed->has_user;
    url.hasPassword = parsed->has_password;
    url.user = std::move(parsed->user);
    url.password = std::move(parsed->password);
    url.host = std::move(parsed->host);
    url.port = parsed->port;
    url.implicitTls = parsed->implicit_tls;
    url.path = std::move(parsed->path);
    url.transferType = parsed->transfer_type;
    return true;
}

void hidePassword(char *text) {
    skiff::hide_password(text);
}

bool namesFolder(std::string_view path) {
    return skiff::names_folder(path);
}

bool hasLineBreakOrNul(std::string_view text) {
    return skiff::has_line_break_or_nul(text);
}

} // namespace cli
