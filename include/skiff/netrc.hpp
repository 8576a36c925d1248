/* Credentials from a netrc file, and who logs in for a URL; header-only, C++20, for
 * skiff::session::open_url and the skiff program.
 *
 * The file: "machine NAME", "default", "login", "password", "account", and "macdef NAME" (its
 * body, up to an empty line, is skipped). Tokens are separated by white space and may be
 * double-quoted with backslash escapes; a line whose first token starts with '#' is a
 * comment. */
#ifndef SKIFF_NETRC_HPP
#define SKIFF_NETRC_HPP

#if __cplusplus < 202002L
#error "skiff/netrc.hpp needs C++20 (-std=c++20)"
#endif

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

#include "skiff/url.hpp"

namespace skiff {

struct netrc_entry {
    std::string login; // empty when the entry names none
    std::optional<std::string> password;
};

namespace netrc_detail {

inline bool is_blank(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

inline bool equal_ignoring_case(std::string_view a, std::string_view b) noexcept {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

// Reads the netrc text token by token.
class tokens {
  public:
    explicit tokens(std::string_view text) : text_(text) {}

    // The next token; false at the end of the text.
    bool next(std::string &token) {
        for (;;) {
            while (at_ < text_.size() && is_blank(text_[at_])) {
                if (text_[at_] == '\n') {
                    line_start_ = true;
                }
                ++at_;
            }
            if (at_ >= text_.size()) {
                return false;
            }
            if (line_start_ && text_[at_] == '#') {
                skip_line();
                continue;
            }
            line_start_ = false;
            token.clear();
            if (text_[at_] == '"') {
                read_quoted(token);
            } else {
                while (at_ < text_.size() && !is_blank(text_[at_])) {
                    token += text_[at_++];
                }
            }
            return true;
        }
    }

    // A macro body runs from the next line to the first empty line.
    void skip_macro() {
        skip_line();
        while (at_ < text_.size()) {
            std::size_t end = text_.find('\n', at_);
            std::string_view line = text_.substr(
                at_, end == std::string_view::npos ? std::string_view::npos : end - at_);
            at_ = end == std::string_view::npos ? text_.size() : end + 1;
            if (line.empty() || line == "\r") {
                break;
            }
        }
        line_start_ = true;
    }

  private:
    void skip_line() {
        std::size_t end = text_.find('\n', at_);
        at_ = end == std::string_view::npos ? text_.size() : end + 1;
        line_start_ = true;
    }

    void read_quoted(std::string &token) {
        ++at_;
        while (at_ < text_.size() && text_[at_] != '"') {
            if (text_[at_] == '\\' && at_ + 1 < text_.size()) {
                ++at_;
            }
            token += text_[at_++];
        }
        if (at_ < text_.size()) {
            ++at_; // the closing quote
        }
    }

    std::string_view text_;
    std::size_t at_ = 0;
    bool line_start_ = true;
};

struct candidate {
    bool is_default = false;
    std::string machine;
    netrc_entry entry;
};

} // namespace netrc_detail

/* The first "machine" entry for `host` (compared without regard to case) whose login is
 * `user`, or any login when `user` is empty; failing that the "default" entry under the same
 * rule; nullopt when neither is there. */
inline std::optional<netrc_entry> find_netrc_entry(std::string_view text, std::string_view host,
                                                   std::string_view user) {
    netrc_detail::tokens tokens(text);
    std::string token;
    std::optional<netrc_detail::candidate> current;
    std::optional<netrc_entry> fallback;

    // Judges the entry that just ended: a matching machine wins at once, the first fitting
    // default is kept for the end.
    auto close = [&]() -> bool {
        if (!current) {
            return false;
        }
        bool fits = user.empty() || current->entry.login == user;
        if (fits && !current->is_default &&
            netrc_detail::equal_ignoring_case(current->machine, host)) {
            return true;
        }
        if (fits && current->is_default && !fallback) {
            fallback = current->entry;
        }
        current.reset();
        return false;
    };

    while (tokens.next(token)) {
        if (token == "machine" || token == "default") {
            if (close()) {
                return current->entry;
            }
            current = netrc_detail::candidate{};
            if (token == "default") {
                current->is_default = true;
            } else if (!tokens.next(current->machine)) {
                current.reset();
                break;
            }
        } else if (token == "macdef") {
            if (close()) {
                return current->entry;
            }
            tokens.next(token); // the macro's name
            tokens.skip_macro();
        } else if (token == "login" || token == "password" || token == "account") {
            std::string value;
            if (!tokens.next(value)) {
                break;
            }
            if (!current) {
                continue; // a value outside any entry belongs to nothing
            }
            if (token == "login") {
                current->entry.login = value;
            } else if (token == "password") {
                current->entry.password = value;
            }
        }
    }
    if (close()) {
        return current->entry;
    }
    return fallback;
}

/* Where the netrc file is: $NETRC when set and not empty (`named` true), else ~/.netrc ($HOME,
 * then the passwd entry); an empty path when there is no home folder either. */
struct netrc_location {
    std::filesystem::path path;
    bool named = false;
};

inline netrc_location find_netrc() {
    if (const char *named = std::getenv("NETRC"); named != nullptr && *named != '\0') {
        return {named, true};
    }
    const char *home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') {
        const passwd *entry = getpwuid(getuid());
        home = entry != nullptr ? entry->pw_dir : nullptr;
    }
    if (home == nullptr) {
        return {};
    }
    return {std::filesystem::path(home) / ".netrc", false};
}

/* The text of the netrc file. Nullopt with `error` clear when there is none to read: no
 * ~/.netrc (a file nobody asked for). Nullopt with `error` set when the file cannot be read:
 * one NETRC names that is missing, or any that exists and cannot be opened or read. */
inline std::optional<std::string> read_netrc(const netrc_location &where, std::error_code &error) {
    error.clear();
    if (where.path.empty()) {
        return std::nullopt;
    }
    std::ifstream file(where.path, std::ios::binary);
    if (!file) {
        int reason = errno != 0 ? errno : EIO;
        if (reason != ENOENT || where.named) {
            error = std::error_code(reason, std::generic_category());
        }
        return std::nullopt;
    }
    std::ostringstream text;
    text << file.rdbuf();
    if (file.bad()) {
        error = std::make_error_code(std::errc::io_error);
        return std::nullopt;
    }
    return text.str();
}

/* Who logs in for `address`, given the netrc text (nullopt: none):
 * - a URL with user and password uses them;
 * - a URL with only a user takes that user's password from the netrc entry for the host (or
 *   its default entry); `password` stays nullopt when there is none, for the caller to ask;
 * - a URL without a user takes login and password from that entry, the password possibly
 *   missing as above;
 * - with neither, "anonymous" with the password "anonymous@". */
struct credentials {
    std::string user;
    std::optional<std::string> password;
};

inline credentials credentials_for(const url &address,
                                   const std::optional<std::string> &netrc_text) {
    if (address.has_user && address.has_password) {
        return {address.user, address.password};
    }
    std::optional<netrc_entry> entry;
    if (netrc_text) {
        entry = find_netrc_entry(*netrc_text, address.host,
                                 address.has_user ? address.user : std::string());
    }
    if (address.has_user) {
        return {address.user, entry ? entry->password : std::nullopt};
    }
    if (entry && !entry->login.empty()) {
        return {entry->login, entry->password};
    }
    return {"anonymous", "anonymous@"};
}

} // namespace skiff

#endif
