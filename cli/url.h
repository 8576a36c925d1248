// The client's view of an ftp:// or ftps:// URL (skiff/url.hpp parses it; the rules are there).
#ifndef SKIFF_CLI_URL_H
#define SKIFF_CLI_URL_H

#include <string>
#include <string_view>

namespace cli {

struct FtpUrl {
    bool hasUser = false;
    bool hasPassword = false;
    std::string user;
    std::string password;
    std::string host;
    int port = 21; // 990 for ftps://
    // ftps://: TLS from the first byte (implicit TLS).
    bool implicitTls = false;
    // The decoded path after the '/' that ends the host part: relative to the login folder,
    // absolute when it starts with '/' (written %2F). Empty for the login folder itself.
    std::string path;
    // ";type=a" or ";type=i" at the end of the path (RFC 1738): 'A' or 'I'; 0 when not given.
    char transferType = 0;
};

// Parses `text`; false with a one-line reason in `error` (never quoting the password).
bool parseFtpUrl(std::string_view text, FtpUrl &url, std::string &error);

// Overwrites the password of an ftp:// URL in `text` with '*' in place (the same length, the
// rest untouched), so that the list of processes does not show it; other texts stay as they are.
void hidePassword(char *text);

// Whether `path` names a folder: empty or ending in '/'.
bool namesFolder(std::string_view path);

// Whether a text holds a byte that must never reach a command line (CR, LF, NUL).
bool hasLineBreakOrNul(std::string_view text);

} // namespace cli

#endif
