// Credentials from a netrc file: "machine NAME", "default", "login", "password", "account",
// and "macdef NAME" (its body, up to an empty line, is skipped). Tokens are separated by white
// space and may be double-quoted with backslash escapes; a line whose first token starts
// with '#' is a comment.
#ifndef SKIFF_CLI_NETRC_H
#define SKIFF_CLI_NETRC_H

#include <optional>
#include <string>
#include <string_view>

namespace cli {

struct NetrcEntry {
    std::string login; // empty when the entry names none
    std::optional<std::string> password;
};

// The first "machine" entry for `host` (compared without regard to case) whose login is
// `user`, or any login when `user` is empty; failing that the "default" entry under the same
// rule; nullopt when neither is there.
std::optional<NetrcEntry> findNetrcEntry(std::string_view text, std::string_view host,
                                         std::string_view user);

// The path of the netrc file: $NETRC when set, else ~/.netrc ($HOME, then the passwd entry).
std::string netrcPath();

// The whole file, or nullopt when it cannot be read.
std::optional<std::string> readNetrcFile(const std::string &path);

} // namespace cli

#endif
