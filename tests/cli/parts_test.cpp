// The client's own parsing and formatting: arguments, rates, the progress line, and why a netrc
// file cannot be read.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "cli/credentials.h"
#include "cli/options.h"
#include "cli/progress.h"
#include "cli/proxy_choice.h"
#include "cli/rate_limit.h"
#include "cli/status_listener.h"
#include "cli/text.h"
#include "skiff/skiff.h"

namespace {

// Holds words as main receives them: writable strings and an array of pointers to them. The
// pointers lead into storage, which must not change after construction.
struct Argv {
    explicit Argv(const std::vector<const char *> &words) {
        for (const char *word : words) {
            storage.emplace_back(word);
        }
        // A second loop, once storage has its final size: growing the vector moves its strings,
        // and a short string keeps its characters inside itself, so pointers taken earlier would
        // dangle.
        for (std::string &word : storage) {
            pointers.push_back(word.data());
        }
    }
    int argc() const { return static_cast<int>(pointers.size()); }
    char **argv() { return pointers.data(); }
    std::vector<std::string> storage;
    std::vector<char *> pointers;
};

// A netrc file named by NETRC must be readable; a ~/.netrc that is not there is none at all.
TEST(Netrc, ProblemOfAFileThatCannotBeRead) {
    const std::filesystem::path home = std::filesystem::temp_directory_path() /
                                       ("skiff-netrc-problem-" + std::to_string(getpid()));
    std::filesystem::create_directories(home);
    const char *homeBefore = getenv("HOME");
    const std::string restoredHome = homeBefore != nullptr ? homeBefore : "";
    setenv("HOME", home.c_str(), 1);
    setenv("NETRC", "", 1);
    EXPECT_EQ(cli::netrcProblem(), "");
    setenv("NETRC", (home / "missing").c_str(), 1);
    EXPECT_EQ(cli::netrcProblem(), "NETRC names " + (home / "missing").string() +
                                       ", which cannot be read: No such file or directory");
    std::ofstream(home / "named") << "machine h login x\n";
    setenv("NETRC", (home / "named").c_str(), 1);
    EXPECT_EQ(cli::netrcProblem(), "");
    unsetenv("NETRC");
    setenv("HOME", restoredHome.c_str(), 1);
    std::filesystem::remove_all(home);
}

// "-vC" is two flags in one word; "--timeout=7" and "--segments 4" are the two ways to give a
// value. Options count even between the command's arguments until "--", after which "-b" is an
// argument of get.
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

TEST(Arguments, ActiveModeBehindANat) {
    Argv args({"skiff", "--active-address", "127.0.0.7", "--port-range=40000-40099", "ftp://h/"});
    cli::Invocation invocation;
    std::string error;
    ASSERT_TRUE(cli::parseArguments(args.argc(), args.argv(), invocation, error)) << error;
    EXPECT_EQ(invocation.activeAddress, "127.0.0.7");
    EXPECT_EQ(invocation.portRange, 40000u | 40099u << 16);
}

TEST(Arguments, KeepAliveAndReplyTimeoutHaveDefaultsAndTakeSeconds) {
    cli::Invocation invocation;
    std::string error;
    Argv defaults({"skiff", "ftp://h/"});
    ASSERT_TRUE(cli::parseArguments(defaults.argc(), defaults.argv(), invocation, error)) << error;
    EXPECT_EQ(invocation.keepAliveSeconds, 60);
    EXPECT_EQ(invocation.replyTimeoutSeconds, 120);
    Argv given({"skiff", "--keep-alive", "0", "--reply-timeout=600", "ftp://h/"});
    ASSERT_TRUE(cli::parseArguments(given.argc(), given.argv(), invocation, error)) << error;
    EXPECT_EQ(invocation.keepAliveSeconds, 0);
    EXPECT_EQ(invocation.replyTimeoutSeconds, 600);
}

TEST(Arguments, HostCommandTakesItsThreeWords) {
    struct Case {
        std::vector<const char *> words;
        bool parsed;
        int hostCommand;
    } cases[] = {
        {{"skiff", "ftp://h/"}, true, FTP_HOST_NEVER},
        {{"skiff", "--host-command", "listed", "ftp://h/"}, true, FTP_HOST_LISTED},
        {{"skiff", "--host-command=always", "ftp://h/"}, true, FTP_HOST_ALWAYS},
        {{"skiff", "--host-command=never", "ftp://h/"}, true, FTP_HOST_NEVER},
        {{"skiff", "--host-command=sometimes", "ftp://h/"}, false, 0},
        {{"skiff", "ftp://h/", "--host-command"}, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.words[1]);
        cli::Invocation invocation;
        std::string error;
        Argv args(c.words);
        EXPECT_EQ(cli::parseArguments(args.argc(), args.argv(), invocation, error), c.parsed);
        if (c.parsed) {
            EXPECT_EQ(invocation.hostCommand, c.hostCommand);
        } else {
            EXPECT_EQ(error, "--host-command needs never, listed or always");
        }
    }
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
    // An empty url means the connection of the step before; an empty command means a URL on its
    // own. Right after "mirror", -R stays with that command, and remoteTime is true only through
    // the -R at the front. After "get a" it is the tool's again and leaves the arguments.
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

// --max-time takes seconds with a fraction, to the millisecond above; --timeout whole seconds.
TEST(Arguments, MaxTimeInFractionsOfASecond) {
    const struct {
        const char *text;
        int64_t milliseconds;
    } cases[] = {
        {"10", 10000}, {"0.5", 500}, {"1.25", 1250}, {"0.0001", 1}, {"86400.000", 86400000}};
    for (const auto &c : cases) {
        Argv args({"skiff", "--max-time", c.text, "ftp://h/"});
        cli::Invocation invocation;
        std::string error;
        ASSERT_TRUE(cli::parseArguments(args.argc(), args.argv(), invocation, error)) << c.text;
        EXPECT_EQ(invocation.maxTimeMilliseconds, c.milliseconds) << c.text;
    }
}

TEST(Arguments, Refused) {
    const std::vector<std::vector<const char *>> cases = {
        {"skiff"},
        {"skiff", "--max-time", ".5", "ftp://h/"},
        {"skiff", "--max-time", "1.", "ftp://h/"},
        {"skiff", "--max-time", "0.5s", "ftp://h/"},
        {"skiff", "--max-time", "86400.5", "ftp://h/"},
        {"skiff", "--timeout", "0.5", "ftp://h/"},
        {"skiff", "--timeout"},
        {"skiff", "--timeout", "-1", "ftp://h/"},
        {"skiff", "--timeout", "5s", "ftp://h/"},
        {"skiff", "--segments", "0", "ftp://h/"},
        {"skiff", "--segments=17", "ftp://h/"},
        {"skiff", "--segments", "two", "ftp://h/"},
        {"skiff", "ftp://h/", "--segments"},
        {"skiff", "--active-address", "example.net", "ftp://h/"},
        {"skiff", "--active-address=", "ftp://h/"},
        {"skiff", "--port-range", "5000-4000", "ftp://h/"},
        {"skiff", "--port-range=0-10", "ftp://h/"},
        {"skiff", "--port-range", "60000-70000", "ftp://h/"},
        {"skiff", "--port-range", "4000", "ftp://h/"},
        {"skiff", "--key", "client.key", "ftp://h/"},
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

TEST(RateLimit, Rates) {
    // Suffixes in either case multiply by powers of 1024: "100K" is 100 * 1024 = 102400 and "2m"
    // is 2097152. The last row is refused because its product, about 1.07e20, does not fit in 64
    // bits.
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
    // rfind at position 0 tests only the start of the line. The percentage is padded to three
    // digits, " 50%" against "100%" below, so the bar begins in the same column.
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

// The arguments are bytes done, total size, bytes moved in this run, seconds and line width.
// Converting a floating-point value to an integer type that cannot hold it is undefined in C++, so
// such estimates need a limit first.
TEST(Progress, EstimatesBeyondAnyClockShowNoTime) {
    // Almost nothing moved in a long time: a rate near zero leaves an estimate past any integer.
    std::string slow = cli::formatProgress(1, INT64_MAX, 1, 1e300, 80);
    EXPECT_NE(slow.find("ETA --:--"), std::string::npos) << slow;
    // Much moved in almost no time: the rate itself is past any integer.
    std::string fast = cli::formatProgress(1, 2, INT64_MAX, 1e-300, 80);
    EXPECT_NE(fast.find("ETA 0:00"), std::string::npos) << fast;
    // The true quotient, about 9.2e318, is past even a double. What is shown is a cap: 4194304 TiB
    // is 2^22 * 2^40 = 2^62 bytes.
    EXPECT_EQ(cli::formatRate(INT64_MAX, 1e-300), "4194304.0 TiB/s");
    EXPECT_EQ(cli::formatRate(100, 0), "--");
    // Ninety-nine hours and more are still shown; a hundred are not.
    EXPECT_NE(cli::formatProgress(0, 3600 * 99, 1, 1, 80).find("ETA 99:00:00"), std::string::npos);
    EXPECT_NE(cli::formatProgress(0, 3600 * 100, 1, 1, 80).find("ETA --:--"), std::string::npos);
}

TEST(Text, ControlCharactersReplaced) {
    // Some literals are split because a hex escape takes in every hex digit after it. A C1
    // character in UTF-8 is two bytes but gives one '?'; a stray byte from 0x80 to 0x9f gives its
    // own. In the cut sequence "\xe2\x82" only 0x82 lies in that range, so 0xe2 stays.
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

// The mark is chosen from the text alone: '>' for a command, '<' for a line with a reply code, '*'
// for the library's own messages. The line end is dropped, be it CR LF or LF.
TEST(StatusLines, MarkedByKind) {
    EXPECT_EQ(cli::formatStatusLine("USER bob\r\n"), "> USER bob");
    EXPECT_EQ(cli::formatStatusLine("331 Please specify the password.\n"),
              "< 331 Please specify the password.");
    EXPECT_EQ(cli::formatStatusLine("Connecting...."), "* Connecting....");
    EXPECT_EQ(cli::formatStatusLine("Connected to server: 127.0.0.1"),
              "* Connected to server: 127.0.0.1");
}

} // namespace

TEST(ProxyChoice, TheOptionThenTheEnvironmentUnlessTheHostIsExcluded) {
    struct Case {
        std::optional<std::string> given;
        std::map<std::string, std::string> environment;
        const char *host;
        const char *chosen;
    };
    const Case cases[] = {
        {std::nullopt, {}, "files.example", ""},
        {std::nullopt, {{"ALL_PROXY", "socks5h://p:1080"}}, "files.example", "socks5h://p:1080"},
        {std::nullopt,
         {{"all_proxy", "socks5://a:1"}, {"ftp_proxy", "http://f:8080"}},
         "h",
         "http://f:8080"},
        {std::nullopt,
         {{"FTP_PROXY", "http://f:8080"}, {"NO_PROXY", "example.org, .lan"}},
         "ftp.example.org",
         ""},
        {std::nullopt,
         {{"FTP_PROXY", "http://f:8080"}, {"no_proxy", "example.org"}},
         "badexample.org",
         "http://f:8080"},
        {std::nullopt, {{"FTP_PROXY", "http://f:8080"}, {"NO_PROXY", ".lan"}}, "nas.lan", ""},
        {std::nullopt, {{"ALL_PROXY", "http://f:8080"}, {"NO_PROXY", "*"}}, "anything", ""},
        {std::string("socks5://given:1"), {{"NO_PROXY", "*"}}, "h", "socks5://given:1"},
        {std::string(""), {{"ALL_PROXY", "http://f:8080"}}, "h", ""},
    };
    for (const Case &c : cases) {
        auto environment = [&](const char *name) -> std::optional<std::string> {
            auto found = c.environment.find(name);
            return found == c.environment.end() ? std::nullopt
                                                : std::optional<std::string>(found->second);
        };
        EXPECT_EQ(cli::chooseProxy(c.given, c.host, environment), c.chosen) << c.host;
    }
    Argv args({"skiff", "--proxy=socks5h://127.0.0.1:1080", "ftp://h/"});
    cli::Invocation invocation;
    std::string error;
    ASSERT_TRUE(cli::parseArguments(args.argc(), args.argv(), invocation, error)) << error;
    EXPECT_EQ(invocation.proxy, std::optional<std::string>("socks5h://127.0.0.1:1080"));
}
