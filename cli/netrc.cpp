/*
 * Finds the login and password for a host in the text of a netrc file. resolveCredentials gets the
 * path from netrcPath, the text from readNetrcFile and the match from findNetrcEntry, which pulls
 * words from a Tokens scanner and gathers them into one Candidate at a time. A candidate can be
 * judged only when the next entry, a macro or the end of the text shows that it is complete.
 * Tokens holds just a view, so the text must outlive the scan, while the entry returned is a copy.
 */
#include "cli/netrc.h"

#include <cstdlib>
#include <fstream>
#include <pwd.h>
#include <sstream>
#include <unistd.h>

namespace cli {

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        // Folds ASCII letters only, so the result does not depend on the locale.
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

// Reads the netrc text token by token.
class Tokens {
  public:
    explicit Tokens(std::string_view text) : text_(text) {}

    // The next token; false at the end of the text.
    bool next(std::string &token) {
        for (;;) {
            while (at_ < text_.size() && isBlank(text_[at_])) {
                if (text_[at_] == '\n') {
                    lineStart_ = true;
                }
                ++at_;
            }
            if (at_ >= text_.size()) {
                return false;
            }
            // Leading blanks leave lineStart_ set, so an indented "# note" is still a comment. In
            // "password #1x" the word before has cleared it, and "#1x" is an ordinary token.
            if (lineStart_ && text_[at_] == '#') {
                skipLine();
                continue;
            }
            lineStart_ = false;
            token.clear();
            if (text_[at_] == '"') {
                readQuoted(token);
            } else {
                while (at_ < text_.size() && !isBlank(text_[at_])) {
                    token += text_[at_++];
                }
            }
            return true;
        }
    }

    // A macro body runs from the next line to the first empty line.
    void skipMacro() {
        skipLine();
        while (at_ < text_.size()) {
            size_t end = text_.find('\n', at_);
            std::string_view line = text_.substr(
                at_, end == std::string_view::npos ? std::string_view::npos : end - at_);
            at_ = end == std::string_view::npos ? text_.size() : end + 1;
            // The "\r" is what remains of an empty line in a file with CRLF line ends. A line of
            // spaces does not end the macro.
            if (line.empty() || line == "\r") {
                break;
            }
        }
        lineStart_ = true;
    }

  private:
    void skipLine() {
        size_t end = text_.find('\n', at_);
        at_ = end == std::string_view::npos ? text_.size() : end + 1;
        lineStart_ = true;
    }

    void readQuoted(std::string &token) {
        ++at_;
        while (at_ < text_.size() && text_[at_] != '"') {
            // The character after a backslash is taken as it is, so a\"b between quotes gives a"b.
            // Without a closing quote the token runs to the end of the text.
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
    size_t at_ = 0;
    bool lineStart_ = true;
};

struct Candidate {
    bool isDefault = false;
    std::string machine;
    NetrcEntry entry;
};

bool fits(const Candidate &candidate, std::string_view user) {
    // An entry that names no login fits when no particular user is wanted, but not when one is.
    return user.empty() || candidate.entry.login == user;
}

} // namespace

std::optional<NetrcEntry> findNetrcEntry(std::string_view text, std::string_view host,
                                         std::string_view user) {
    Tokens tokens(text);
    std::string token;
    std::optional<Candidate> current;
    std::optional<NetrcEntry> fallback;

    // Judges the entry that just ended: a matching machine wins at once, the first fitting
    // default is kept for the end.
    auto close = [&]() -> bool {
        if (!current) {
            return false;
        }
        bool fit = fits(*current, user);
        if (fit && !current->isDefault && equalIgnoringCase(current->machine, host)) {
            // Leaves current set, because the caller returns current->entry next; the other paths
            // end with it empty.
            return true;
        }
        if (fit && current->isDefault && !fallback) {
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
            current = Candidate{};
            if (token == "default") {
                current->isDefault = true;
            } else if (!tokens.next(current->machine)) {
                current.reset();
                break;
            }
        } else if (token == "macdef") {
            // A macro ends the entry before it, so a login or password after the macro is dropped
            // until the next "machine" or "default".
            if (close()) {
                return current->entry;
            }
            tokens.next(token); // the macro's name
            tokens.skipMacro();
        } else if (token == "login" || token == "password" || token == "account") {
            std::string value;
            // Reading the value here keeps a password such as "machine" from being taken for a
            // keyword. For the same reason the value of "account" is read, though it is not
            // stored.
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

std::string netrcPath() {
    if (const char *explicitPath = std::getenv("NETRC"); explicitPath && *explicitPath) {
        return explicitPath;
    }
    const char *home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') {
        const passwd *entry = getpwuid(getuid());
        home = entry ? entry->pw_dir : nullptr;
    }
    // The empty path makes readNetrcFile return nullopt, the same as for a file that cannot be
    // opened.
    if (home == nullptr) {
        return {};
    }
    return std::string(home) + "/.netrc";
}

std::optional<std::string> readNetrcFile(const std::string &path) {
    if (path.empty()) {
        return std::nullopt;
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return std::nullopt;
    }
    std::ostringstream text;
    text << file.rdbuf();
    // An empty file gives an empty string rather than nullopt; streaming no characters sets the
    // fail state of text but str() still works.
    return text.str();
}

} // namespace cli
