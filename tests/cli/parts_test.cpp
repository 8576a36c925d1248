// The client's own parsing and formatting: URLs, netrc files, arguments, the progress line.
#include <chrono>

#include <gtest/gtest.h>

#include "cli/netrc.h"
#include "cli/options.h"
#include "cli/progress.h"
#include "cli/rate_limit.h"
#include "cli/status_listener.h"
#include "cli/text.h"
#include "cli/url.h"

namespace {

struct UrlCase {
    const char *text;
    bool hasUser, hasPassword;
    const char *user, *password, *host;
    int port;
    const char *path;
};

TEST(Url, AcceptedForms) {
    const UrlCase cases[] = {
        {"ftp://example", false, false, "", "", "example", 21, ""},
        {"FTP://example/", false, false, "", "", "example", 21, ""},
        {"ftp://127.0.0.1:2121/pub/", false, false, "", "", "127.0.0.1", 2121, "pub/"},
        {"ftp://127.0.0.1:/a", false, false, "", "", "127.0.0.1", 21, "a"},
        {"ftp://[::1]:2121/pub/", false, false, "", "", "::1", 2121, "pub/"},
        {"ftp://bob:pw@[2001:DB8::21]/f", true, true, "bob", "pw", "2001:DB8::21", 21, "f"},
        {"ftp://[::ffff:127.0.0.1]:", false, false, "", "", "::ffff:127.0.0.1", 21, ""},
        {"ftp://bob@h/x.bin", true, false, "bob", "", "h", 21, "x.bin"},
        {"ftp://bob:@h", true, true, "bob", "", "h", 21, ""},
        {"ftp://bob:s3cret@h:21/a/b/c.txt", true, true, "bob", "s3cret", "h", 21, "a/b/c.txt"},
        // Percent-decoding in every part; the last '@' ends the user part.
        {"ftp://b%40x:p%3Aw@d@h/%2Fetc/my%20file", true, true, "b@x", "p:w@d", "h", 21,
         "/etc/my file"},
        {"ftp://u:%41%62@h/a%2fb", true, true, "u", "Ab", "h", 21, "a/b"},
    };
    for (const UrlCase &c : cases) {
        cli::FtpUrl url;
        std::string error;
        ASSERT_TRUE(cli::parseFtpUrl(c.text, url, error)) << c.text << ": " << error;
        EXPECT_EQ(url.hasUser, c.hasUser) << c.text;
        EXPECT_EQ(url.hasPassword, c.hasPassword) << c.text;
        EXPECT_EQ(url.user, c.user) << c.text;
        EXPECT_EQ(url.password, c.password) << c.text;
        EXPECT_EQ(url.host, c.host) << c.text;
        EXPECT_EQ(url.port, c.port) << c.text;
        EXPECT_EQ(url.path, c.path) << c.text;
    }
}

TEST(Url, RefusedFormsNeverShowThePassword) {
    const char *cases[] = {
        "http://h/",
        "ftp:/h",
        "ftp://",
        "ftp://u:Zq9@/x",
        "ftp://:Zq9@h",
        "ftp://h:0/",
        "ftp://h:65536/",
        "ftp://h:21x/",
        "ftp://[::1/",
        "ftp://[h]/",
        "ftp://[]/",
        "ftp://[::1]x/",
        "ftp://[::1]:0/",
        "ftp://u:Zq9@[::1%0a]/",
        "ftp://h/%",
        "ftp://h/%4",
        "ftp://h/%zz",
        "ftp://h/a%0d%0aDELE x",
        "ftp://h/a%0Ab",
        "ftp://h/a%00b",
        "ftp://u%0d:Zq9@h/",
        "ftp://u:Zq9%0a@h/",
        "ftp://h%0a/",
        "ftp://u:Zq9%GG@h/",
    };
    for (const char *text : cases) {
        cli::FtpUrl url;
        std::string error;
        EXPECT_FALSE(cli::parseFtpUrl(text, url, error)) << text;
        EXPECT_FALSE(error.empty()) << text;
        EXPECT_EQ(error.find("Zq9"), std::string::npos) << text << ": " << error;
    }
}

TEST(Url, PasswordHiddenInPlace) {
    const std::pair<const char *, const char *> cases[] = {
        {"ftp://bob:s3cret@h:21/a:b@c", "ftp://bob:******@h:21/a:b@c"},
        {"FTP://bob:p@ss:w@h/", "FTP://bob:******@h/"},
        {"ftp://bob:@h/", "ftp://bob:@h/"},
        {"ftp://bob@h/x:y", "ftp://bob@h/x:y"},
        {"ftp://h:21/", "ftp://h:21/"},
        {"http://bob:s3cret@h/", "http://bob:s3cret@h/"},
        {"bob:s3cret@h", "bob:s3cret@h"},
    };
    for (const auto &[text, hidden] : cases) {
        std::string argument = text;
        cli::hidePassword(argument.data());
        EXPECT_EQ(argument, hidden) << text;
    }
}

TEST(Url, FolderOrFile) {
    EXPECT_TRUE(cli::namesFolder(""));
    EXPECT_TRUE(cli::namesFolder("pub/"));
    EXPECT_FALSE(cli::namesFolder("pub"));
    EXPECT_FALSE(cli::namesFolder("pub/a.bin"));
}

TEST(Netrc, Lookup) {
    const std::string text = R"(# a comment line
machine other.example login olga password o-pw
machine Files.Example
    login alice
    password "a secret \"quoted\""
machine files.example login bob password bob-pw
macdef init
  login mallory
  password macro-pw

default login fallback password fb-pw
)";
    auto alice = cli::findNetrcEntry(text, "files.example", "");
    ASSERT_TRUE(alice);
    EXPECT_EQ(alice->login, "alice");
    EXPECT_EQ(alice->password, "a secret \"quoted\"");

    auto bob = cli::findNetrcEntry(text, "FILES.example", "bob");
    ASSERT_TRUE(bob);
    EXPECT_EQ(bob->password, "bob-pw");

    // No machine entry: the default one; a macro body is no entry.
    auto other = cli::findNetrcEntry(text, "unknown.example", "");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->login, "fallback");
    EXPECT_EQ(other->password, "fb-pw");
    EXPECT_FALSE(cli::findNetrcEntry(text, "unknown.example", "mallory"));
    EXPECT_FALSE(cli::findNetrcEntry("", "files.example", ""));
}

TEST(Netrc, EntryWithoutPassword) {
    auto entry = cli::findNetrcEntry("machine h login carol\nmachine x password y", "h", "");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->login, "carol");
    EXPECT_FALSE(entry->password);
}

struct Argv {
    explicit Argv(const std::vector<const char *> &words) {
        for (const char *word : words) {
            storage.emplace_back(word);
        }
        for (std::string &word : storage) {
            pointers.push_back(word.data());
        }
    }
    int argc() const { return static_cast<int>(pointers.size()); }
    char **argv() { return pointers.data(); }
    std::vector<std::string> storage;
    std::vector<char *> pointers;
};

TEST(Arguments, OptionsAnywhereBeforeDoubleDash) {
    Argv args({"skiff", "-vC", "ftp://h/", "get", "--timeout=7", "a", "--segments", "4", "--ascii",
               "--", "-b"});
    cli::Invocation invocation;
    std::string error;
    ASSERT_TRUE(cli::parseArguments(args.argc(), args.argv(), invocation, error)) << error;
    EXPECT_TRUE(invocation.verbose);
    EXPECT_TRUE(invocation.resume);
    EXPECT_TRUE(invocation.ascii);
    EXPECT_EQ(invocation.timeoutSeconds, 7);
    EXPECT_EQ(invocation.segments, 4);
    ASSERT_EQ(invocation.steps.size(), 1u);
    EXPECT_EQ(invocation.steps[0].url, "ftp://h/");
    EXPECT_EQ(invocation.steps[0].command, "get");
    EXPECT_EQ(invocation.steps[0].arguments, (std::vector<std::string>{"a", "-b"}));
}

// The steps of a run: commands after a lone ";" on the same connection, or several URLs; a
// flag right after the command that takes it is the command's, not the tool's.
TEST(Arguments, StepsOfARun) {
    using Steps = std::vector<cli::Step>;
    auto same = [](const Steps &a, const Steps &b) {
        if (a.size() != b.size()) {
            return false;
        }
        for (size_t i = 0; i < a.size(); ++i) {
            if (a[i].url != b[i].url || a[i].command != b[i].command ||
                a[i].arguments != b[i].arguments) {
                return false;
            }
        }
        return true;
    };
    const struct {
        std::vector<const char *> words;
        Steps steps;
        bool remoteTime;
    } cases[] = {
        {{"skiff", "ftp://h/", "cd", "pub", ";", "get", "a", ";", "put", "b"},
         {{"ftp://h/", "cd", {"pub"}}, {"", "get", {"a"}}, {"", "put", {"b"}}},
         false},
        {{"skiff", "ftp://h/a", "ftp://h/b/", "FTP://other/c"},
         {{"ftp://h/a", "", {}}, {"ftp://h/b/", "", {}}, {"FTP://other/c", "", {}}},
         false},
        {{"skiff", "-R", "ftp://h/", "mirror", "-R", "here", ";", "get", "-r", "d"},
         {{"ftp://h/", "mirror", {"-R", "here"}}, {"", "get", {"-r", "d"}}},
         true},
        {{"skiff", "ftp://h/", "get", "a", "-R"}, {{"ftp://h/", "get", {"a"}}}, true},
    };
    for (const auto &c : cases) {
        Argv args(c.words);
        cli::Invocation invocation;
        std::string error;
        ASSERT_TRUE(cli::parseArguments(args.argc(), args.argv(), invocation, error)) << error;
        EXPECT_TRUE(same(invocation.steps, c.steps)) << args.storage[1];
        EXPECT_EQ(invocation.remoteTime, c.remoteTime) << args.storage[1];
    }
}

TEST(Arguments, Refused) {
    const std::vector<std::vector<const char *>> cases = {
        {"skiff"},
        {"skiff", "--timeout"},
        {"skiff", "--timeout", "-1", "ftp://h/"},
        {"skiff", "--timeout", "5s", "ftp://h/"},
        {"skiff", "--segments", "0", "ftp://h/"},
        {"skiff", "--segments=17", "ftp://h/"},
        {"skiff", "--segments", "two", "ftp://h/"},
        {"skiff", "ftp://h/", "--segments"},
        {"skiff", "--bogus", "ftp://h/"},
        {"skiff", "-vx", "ftp://h/"},
        {"skiff", "ftp://h/", "ls", ";"},
        {"skiff", "ftp://h/", "ls", ";", ";", "pwd"},
        {"skiff", "ftp://h/a", "ftp://h/b", "get"},
    };
    for (const auto &words : cases) {
        Argv args(words);
        cli::Invocation invocation;
        std::string error;
        EXPECT_FALSE(cli::parseArguments(args.argc(), args.argv(), invocation, error))
            << args.storage.back();
        EXPECT_FALSE(error.empty());
    }
}

// ";type=a" and ";type=i" at the end of a URL's path choose the transfer type (RFC 1738).
TEST(Url, TypeAtTheEndOfThePath) {
    const struct {
        const char *text;
        const char *path;
        char type;
    } cases[] = {
        {"ftp://h/pub/a.txt;type=a", "pub/a.txt", 'A'},
        {"ftp://h/b.bin;type=I", "b.bin", 'I'},
        {"ftp://h/c%3Btype%3Da", "c;type=a", 0}, // encoded, it is part of the name
        {"ftp://h/d;type=x/e", "d;type=x/e", 0},
    };
    for (const auto &c : cases) {
        cli::FtpUrl url;
        std::string error;
        ASSERT_TRUE(cli::parseFtpUrl(c.text, url, error)) << c.text << ": " << error;
        EXPECT_EQ(url.path, c.path) << c.text;
        EXPECT_EQ(url.transferType, c.type) << c.text;
    }
    cli::FtpUrl url;
    std::string error;
    EXPECT_FALSE(cli::parseFtpUrl("ftp://h/f;type=d", url, error));
}

TEST(RateLimit, Rates) {
    const struct {
        const char *text;
        int64_t rate; // 0: refused
    } cases[] = {
        {"500", 500}, {"100K", 102400}, {"2m", 2 << 20}, {"1G", 1 << 30}, {"0", 0},
        {"-5", 0},    {"1.5M", 0},      {"10KB", 0},     {"", 0},         {"99999999999G", 0},
    };
    for (const auto &c : cases) {
        int64_t rate = 0;
        EXPECT_EQ(cli::parseRate(c.text, rate), c.rate != 0) << c.text;
        if (c.rate != 0) {
            EXPECT_EQ(rate, c.rate) << c.text;
        }
    }
}

// A clock that moves only when the limit sleeps on it or the test moves it (the transfer's own
// time), so pacing is tested exactly, whatever the machine's load.
class TestClock : public cli::PacingClock {
  public:
    std::chrono::steady_clock::time_point now() const override { return now_; }
    void sleepUntil(std::chrono::steady_clock::time_point due) const override {
        if (due > now_) {
            slept_ += due - now_;
            now_ = due;
        }
    }
    void pass(std::chrono::milliseconds time) const { now_ += time; }
    std::chrono::steady_clock::duration slept() const { return slept_; }

  private:
    mutable std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
    mutable std::chrono::steady_clock::duration slept_{};
};

TEST(RateLimit, PacesTheAverageSinceTheStart) {
    using std::chrono::milliseconds;
    const struct {
        const char *what;
        int64_t rate;
        milliseconds perBlock; // how long each 16 KiB block takes to move without a limit
        milliseconds total;    // when the last of 64 blocks (1 MiB) may be done
        milliseconds slept;
    } cases[] = {
        {"a fast link waits out the rate", 512 << 10, milliseconds(0), milliseconds(2000),
         milliseconds(2000)},
        {"time spent moving counts towards it", 512 << 10, milliseconds(10), milliseconds(2000),
         milliseconds(1360)},
        {"a link slower than the rate never waits", 512 << 10, milliseconds(40), milliseconds(2560),
         milliseconds(0)},
        {"no limit", 0, milliseconds(0), milliseconds(0), milliseconds(0)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TestClock clock;
        const auto began = clock.now();
        cli::RateLimit limit(c.rate, clock);
        for (int64_t moved = 16 << 10; moved <= 1 << 20; moved += 16 << 10) {
            clock.pass(c.perBlock);
            limit.pace(moved);
            // Never ahead of the rate at any block.
            if (c.rate > 0) {
                EXPECT_GE(clock.now() - began, milliseconds(moved * 1000 / c.rate));
            }
        }
        EXPECT_EQ(clock.now() - began, c.total);
        EXPECT_EQ(clock.slept(), c.slept);
    }
}

TEST(Progress, Line) {
    EXPECT_EQ(cli::formatBytes(512), "512 B");
    EXPECT_EQ(cli::formatBytes(1536), "1.5 KiB");
    EXPECT_EQ(cli::formatBytes(5 * 1024 * 1024), "5.0 MiB");

    // Half of 4 MiB in one second, resumed from 1 MiB: 1 MiB/s, two seconds left.
    std::string line = cli::formatProgress(2 << 20, 4 << 20, 1 << 20, 1.0, 80);
    EXPECT_LE(line.size(), 80u);
    EXPECT_EQ(line.rfind(" 50% [", 0), 0u) << line;
    EXPECT_NE(line.find("2.0 MiB / 4.0 MiB  1.0 MiB/s  ETA 0:02"), std::string::npos) << line;

    // Unknown size: bytes and rate only; a narrow terminal drops the bar.
    EXPECT_EQ(cli::formatProgress(2048, -1, 2048, 2.0, 80), "2.0 KiB  1.0 KiB/s");
    std::string narrow = cli::formatProgress(1, 2, 1, 1.0, 30);
    EXPECT_LE(narrow.size(), 30u);
    EXPECT_EQ(narrow.find('['), std::string::npos) << narrow;

    std::string done = cli::formatProgress(100, 100, 100, 3.0, 80);
    EXPECT_EQ(done.rfind("100% [", 0), 0u) << done;
    EXPECT_NE(done.find("in 0:03"), std::string::npos) << done;
}

TEST(Progress, EstimatesBeyondAnyClockShowNoTime) {
    // Almost nothing moved in a long time: a rate near zero leaves an estimate past any integer.
    std::string slow = cli::formatProgress(1, INT64_MAX, 1, 1e300, 80);
    EXPECT_NE(slow.find("ETA --:--"), std::string::npos) << slow;
    // Much moved in almost no time: the rate itself is past any integer.
    std::string fast = cli::formatProgress(1, 2, INT64_MAX, 1e-300, 80);
    EXPECT_NE(fast.find("ETA 0:00"), std::string::npos) << fast;
    EXPECT_EQ(cli::formatRate(INT64_MAX, 1e-300), "4194304.0 TiB/s");
    EXPECT_EQ(cli::formatRate(100, 0), "--");
    // Ninety-nine hours and more are still shown; a hundred are not.
    EXPECT_NE(cli::formatProgress(0, 3600 * 99, 1, 1, 80).find("ETA 99:00:00"), std::string::npos);
    EXPECT_NE(cli::formatProgress(0, 3600 * 100, 1, 1, 80).find("ETA --:--"), std::string::npos);
}

TEST(Text, ControlCharactersReplaced) {
    const struct {
        const char *text;
        const char *shown;
    } cases[] = {
        {"plain name.txt", "plain name.txt"},
        {"tab\tbell\aesc\x1b[2Jdel\x7f", "tab?bell?esc?[2Jdel?"},
        // C1 in UTF-8: CSI (U+009B) and the first and last of the block, one '?' each.
        {"a\xc2\x9b"
         "2Jb\xc2\x80\xc2\x9f",
         "a?2Jb??"},
        // Raw C1 bytes outside any UTF-8 sequence.
        {"x\x9b"
         "31my\x80\x9f",
         "x?31my??"},
        // Letters beyond ASCII stay: UTF-8 and Latin-1 alike.
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x9a\xa2 \xc2\xa0",
         "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x9a\xa2 \xc2\xa0"},
        {"caf\xe9", "caf\xe9"},
        // Cut sequences: each byte judged on its own, so the C1-range continuation is replaced.
        {"\xc2"
         "a\xe2\x82"
         "b",
         "\xc2"
         "a\xe2?b"},
        {"\xe2\x82\x9b", "\xe2\x82\x9b"}, // U+209B, a letter
        {"end\xc2", "end\xc2"},
        // Overlong and surrogate forms are no sequences; their C1-range bytes are replaced.
        {"\xc1\x9b|\xed\xa0\x80", "\xc1?|\xed\xa0?"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(cli::withoutControlCharacters(c.text), c.shown) << "case " << &c - cases;
    }
}

TEST(StatusLines, MarkedByKind) {
    EXPECT_EQ(cli::formatStatusLine("USER bob\r\n"), "> USER bob");
    EXPECT_EQ(cli::formatStatusLine("331 Please specify the password.\n"),
              "< 331 Please specify the password.");
    EXPECT_EQ(cli::formatStatusLine("Connecting...."), "* Connecting....");
    EXPECT_EQ(cli::formatStatusLine("Connected to server: 127.0.0.1"),
              "* Connected to server: 127.0.0.1");
}

} // namespace
