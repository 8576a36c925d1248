// The skiff program against each real server: URL forms and netrc, byte-exact transfers in
// both modes and types, resumed transfers, the documented exit codes with the server's reply,
// the progress bar only on a terminal, and a password that never shows.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/cli/on_real_server.h"
#include "tests/cli/run_skiff.h"
#include "tests/support/real_server.h"
#include "tests/support/test_proxy.h"

namespace {

using clitest::CliOnRealServer;
using clitest::describe;
using clitest::filesBelow;
using clitest::RunOptions;

// How many times `needle` occurs in `text`.
size_t occurrences(const std::string &text, const std::string &needle) {
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

void setFileTime(const std::string &path, time_t when) {
    timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// A tree of three levels with files of several sizes, the same on both sides of a mirror.
const std::map<std::string, std::string> &sampleTree() {
    static const std::map<std::string, std::string> tree = {
        {"empty.txt", ""},
        {"one.txt", "1"},
        {"top.bin", clitest::sampleBytes(100000, 11)},
        {"a/mid.bin", clitest::sampleBytes(3 << 20, 12)},
        {"a/note.txt", "note\n"},
        {"a/b/deep.bin", clitest::sampleBytes(70001, 13)},
        {"a/b/c/leaf.txt", "leaf\n"},
    };
    return tree;
}

TEST_F(CliOnRealServer, UrlFormsAndNetrc) {
    ASSERT_TRUE(server.writeFile(remote("a.txt"), "alpha\n"));
    clitest::writeLocalFile(home / ".netrc", "machine " + server.host + " login " + server.user +
                                                 " password " + server.password + "\n");
    clitest::writeLocalFile(home / "other-netrc",
                            "default login " + server.user + " password " + server.password);
    const std::string encodedUser = "%73" + server.user.substr(1);
    std::string encodedPassword;
    for (char c : server.password) {
        encodedPassword += c == '-' ? std::string("%2D") : std::string(1, c);
    }

    struct Case {
        const char *what;
        std::string url;
        std::map<std::string, std::string> environment;
    };
    const Case cases[] = {
        {"percent-encoded user and password",
         "ftp://" + encodedUser + ":" + encodedPassword + "@" + hostPort() + "/" + folder + "/",
         {}},
        {"netrc for the host", "ftp://" + hostPort() + "/" + folder + "/", {}},
        {"user in the URL, password from netrc",
         "ftp://" + server.user + "@" + hostPort() + "/" + folder + "/",
         {}},
        {"$NETRC over ~/.netrc",
         "ftp://" + hostPort() + "/" + folder + "/",
         {{"NETRC", home / "other-netrc"}, {"HOME", local.path()}}},
        {"a path without a trailing '/' is the folder for ls",
         url().substr(0, url().size() - 1),
         {}},
    };
    for (const Case &c : cases) {
        RunOptions withEnvironment = options();
        for (const auto &[name, value] : c.environment) {
            withEnvironment.environment[name] = value;
        }
        auto result = run({c.url, "ls"}, withEnvironment);
        EXPECT_EQ(result.exitCode, 0) << c.what << "\n" << describe(result);
        EXPECT_EQ(result.out, "a.txt\n") << c.what;
    }

    // A URL naming a file downloads it by default.
    auto fetched = skiff({url("a.txt")});
    EXPECT_EQ(fetched.exitCode, 0) << describe(fetched);
    EXPECT_EQ(clitest::readLocalFile(local / "a.txt"), "alpha\n");

    // No user and no netrc entry: anonymous, which these servers refuse.
    std::filesystem::remove(home / ".netrc");
    auto anonymous = skiff({"-v", "ftp://" + hostPort() + "/", "ls"});
    EXPECT_EQ(anonymous.exitCode, 4) << describe(anonymous);
    EXPECT_NE(anonymous.err.find("> USER anonymous"), std::string::npos) << anonymous.err;
}

// Through a SOCKS5 proxy that resolves the name, and an HTTP one: control and data connections
// both go through it, and the file arrives whole.
TEST_F(CliOnRealServer, GetAndPutThroughAProxy) {
    if (server.host.find(':') != std::string::npos) {
        GTEST_SKIP() << "the test proxy listens on IPv4";
    }
    const std::string bytes = clitest::sampleBytes(200000, 7);
    clitest::writeLocalFile(local / "up.bin", bytes);
    const struct {
        skifftest::TestProxy::Kind kind;
        const char *scheme;
    } proxies[] = {{skifftest::TestProxy::Kind::socks5, "socks5h"},
                   {skifftest::TestProxy::Kind::http, "http"}};
    for (const auto &p : proxies) {
        SCOPED_TRACE(p.scheme);
        skifftest::TestProxy proxy(p.kind, "alice", "pw");
        std::string through =
            std::string(p.scheme) + "://alice:pw@127.0.0.1:" + std::to_string(proxy.port());
        auto sent = skiff({"--proxy", through, url(), "put", "up.bin", "via.bin"});
        ASSERT_EQ(sent.exitCode, 0) << describe(sent);
        auto received = skiff({"--proxy", through, url(), "get", "via.bin", "back.bin"});
        ASSERT_EQ(received.exitCode, 0) << describe(received);
        EXPECT_TRUE(clitest::readLocalFile(local / "back.bin") == bytes);
        EXPECT_GE(proxy.requests().size(), 4u) << "two control and two data connections";
        EXPECT_TRUE(proxy.refusals().empty());
    }
}

TEST_F(CliOnRealServer, PutAndGetAreByteExact) {
    struct Case {
        const char *what;
        std::vector<std::string> options;
        std::string bytes;
    };
    std::string text;
    for (int i = 0; i < 20000; ++i) {
        text += "line " + std::to_string(i) + " of a text file\n";
    }
    const Case cases[] = {
        {"passive", {}, clitest::sampleBytes(3 << 20, 1)},
        {"active", {"--active"}, clitest::sampleBytes((1 << 20) + 123, 2)},
        {"active from a port range, the address given",
         {"--active", "--active-address", server.host, "--port-range", "41000-41999"},
         clitest::sampleBytes(70000, 4)},
        {"text", {"--ascii"}, text},
        {"empty", {}, ""},
    };
    int n = 0;
    for (const Case &c : cases) {
        std::string name = "file" + std::to_string(n++) + ".bin";
        clitest::writeLocalFile(local / name, c.bytes);

        std::vector<std::string> put = c.options;
        put.insert(put.end(), {url(), "put", name});
        auto sent = skiff(put);
        ASSERT_EQ(sent.exitCode, 0) << c.what << "\n" << describe(sent);
        if (c.options.empty()) {
            EXPECT_EQ(server.readFile(remote(name)), c.bytes) << c.what;
        }

        std::vector<std::string> get = c.options;
        get.insert(get.end(), {url(), "get", name, "back-" + name});
        auto received = skiff(get);
        ASSERT_EQ(received.exitCode, 0) << c.what << "\n" << describe(received);
        EXPECT_TRUE(clitest::readLocalFile(local / ("back-" + name)) == c.bytes) << c.what;
    }

    // Into a folder the file keeps its name; into a device there is no size to check.
    std::filesystem::create_directory(local / "into");
    auto intoFolder = skiff({url(), "get", "file0.bin", "into"});
    EXPECT_EQ(intoFolder.exitCode, 0) << describe(intoFolder);
    EXPECT_TRUE(clitest::readLocalFile(local / "into/file0.bin") == cases[0].bytes);
    auto intoDevice = skiff({url(), "get", "file0.bin", "/dev/null"});
    EXPECT_EQ(intoDevice.exitCode, 0) << describe(intoDevice);
}

// Several commands after ';' run on one connection with one login, and so do several URLs of
// the same server.
TEST_F(CliOnRealServer, SeveralCommandsAndUrlsOnOneLogin) {
    ASSERT_TRUE(server.makeFolder(remote("sub")));
    ASSERT_TRUE(server.writeFile(remote("sub/in.txt"), "inside\n"));
    ASSERT_TRUE(server.writeFile(remote("top.txt"), "top\n"));
    clitest::writeLocalFile(local / "up.txt", "up\n");
    auto chain = skiff({"-v", url(), "cd", "sub", ";", "put", "up.txt", ";", "ls", ";", "get",
                        "in.txt", "got.txt"});
    ASSERT_EQ(chain.exitCode, 0) << describe(chain);
    EXPECT_EQ(occurrences(chain.err, "> USER "), 1u) << chain.err;
    EXPECT_EQ(chain.out, "in.txt\nup.txt\n");
    EXPECT_EQ(server.readFile(remote("sub/up.txt")), "up\n");
    EXPECT_EQ(clitest::readLocalFile(local / "got.txt"), "inside\n");

    // A failing command ends the chain.
    auto stopped = skiff({url(), "cd", "nowhere", ";", "put", "up.txt"});
    EXPECT_EQ(stopped.exitCode, 5) << describe(stopped);
    EXPECT_FALSE(server.readFile(remote("up.txt")).has_value());

    // Each URL's path counts from the login folder, also after another URL's.
    auto urls = skiff({"-v", url("sub/in.txt"), url("top.txt"), url("sub/")});
    ASSERT_EQ(urls.exitCode, 0) << describe(urls);
    EXPECT_EQ(occurrences(urls.err, "> USER "), 1u) << urls.err;
    EXPECT_EQ(clitest::readLocalFile(local / "in.txt"), "inside\n");
    EXPECT_EQ(clitest::readLocalFile(local / "top.txt"), "top\n");
    EXPECT_NE(urls.out.find(" up.txt\n"), std::string::npos) << urls.out;
}

// mget matches the remote names itself (the pattern never reaches the server); mput matches
// local names; links are reported, not followed.
TEST_F(CliOnRealServer, MgetAndMputWithPatterns) {
    for (const char *name : {"a.csv", "b.csv", "c.txt", ".hidden.csv", "ab.csv"}) {
        ASSERT_TRUE(server.writeFile(remote(name), std::string("content of ") + name));
    }
    ASSERT_TRUE(server.makeFolder(remote("sub")));
    ASSERT_TRUE(server.writeFile(remote("sub/d.csv"), "d"));
    ASSERT_TRUE(server.makeFolder(remote("dir.csv")));
    auto got = skiff({"-v", url(), "mget", "?.csv", "sub/*", "[c]*"});
    ASSERT_EQ(got.exitCode, 0) << describe(got);
    EXPECT_EQ(filesBelow(local.path()),
              (std::map<std::string, std::string>{{"a.csv", "content of a.csv"},
                                                  {"b.csv", "content of b.csv"},
                                                  {"c.txt", "content of c.txt"},
                                                  {"d.csv", "d"}}));
    EXPECT_EQ(got.err.find("?.csv"), got.err.rfind("?.csv")) << "sent only once, in the argv";
    EXPECT_EQ(got.err.find("> RETR ?"), std::string::npos) << got.err;

    auto none = skiff({url(), "mget", "*.none"});
    EXPECT_EQ(none.exitCode, 5) << describe(none);
    EXPECT_NE(none.err.find("skiff: mget: no remote file matches *.none\n"), std::string::npos)
        << none.err;

    std::filesystem::create_directory(local / "out");
    clitest::writeLocalFile(local / "out/x.bin", clitest::sampleBytes(50000, 5));
    clitest::writeLocalFile(local / "out/y.bin", "y");
    clitest::writeLocalFile(local / "out/z.txt", "z");
    std::filesystem::create_symlink("x.bin", local / "out/link.bin");
    auto put = skiff({url("sub/"), "mput", "out/*.bin"});
    ASSERT_EQ(put.exitCode, 0) << describe(put);
    EXPECT_TRUE(server.readFile(remote("sub/x.bin")) == clitest::sampleBytes(50000, 5));
    EXPECT_EQ(server.readFile(remote("sub/y.bin")), "y");
    EXPECT_FALSE(server.readFile(remote("sub/z.txt")).has_value());
    EXPECT_FALSE(server.readFile(remote("sub/link.bin")).has_value());
    EXPECT_NE(put.err.find("skipping link out/link.bin -> x.bin"), std::string::npos) << put.err;

    // Asked to, both take what a link leads to.
    auto followedUp = skiff({"--follow-links", url("sub/"), "mput", "out/link.bin"});
    ASSERT_EQ(followedUp.exitCode, 0) << describe(followedUp);
    EXPECT_TRUE(server.readFile(remote("sub/link.bin")) == clitest::sampleBytes(50000, 5));
    std::filesystem::create_symlink("a.csv", server.onDisk(remote("alias.csv")));
    std::filesystem::create_directory(local / "in");
    RunOptions inFolder = options();
    inFolder.workingFolder = local / "in";
    auto followedDown = run({"--follow-links", url(), "mget", "alias.csv"}, inFolder);
    ASSERT_EQ(followedDown.exitCode, 0) << describe(followedDown);
    EXPECT_EQ(clitest::readLocalFile(local / "in/alias.csv"), "content of a.csv");
}

// A pattern in the folder part of mget's pattern is matched against the listed folders; -O
// puts the files elsewhere; ls and dir filter their folder's listing by a pattern, never
// entering it.
TEST_F(CliOnRealServer, PatternsInFoldersAndListings) {
    ASSERT_TRUE(server.makeFolder(remote("sub1")));
    ASSERT_TRUE(server.makeFolder(remote("sub2")));
    ASSERT_TRUE(server.makeFolder(remote("other")));
    ASSERT_TRUE(server.writeFile(remote("sub1/one.csv"), "1"));
    ASSERT_TRUE(server.writeFile(remote("sub2/two.csv"), "2"));
    ASSERT_TRUE(server.writeFile(remote("sub2/two.txt"), "t"));
    ASSERT_TRUE(server.writeFile(remote("other/three.csv"), "3"));
    std::filesystem::create_directory(local / "out");
    auto got = skiff({"-q", "-O", "out", url(), "mget", "su*/*.csv"});
    ASSERT_EQ(got.exitCode, 0) << describe(got);
    EXPECT_EQ(filesBelow(local.path()),
              (std::map<std::string, std::string>{{"out/one.csv", "1"}, {"out/two.csv", "2"}}));
    auto single = skiff({"-q", "--output-dir=out", url(), "get", "sub2/two.txt"});
    ASSERT_EQ(single.exitCode, 0) << describe(single);
    EXPECT_EQ(clitest::readLocalFile(local / "out/two.txt"), "t");
    auto none = skiff({"-q", url(), "mget", "x*/*.csv"});
    EXPECT_EQ(none.exitCode, 5) << describe(none);
    EXPECT_NE(none.err.find("skiff: mget: no remote folder matches x*\n"), std::string::npos)
        << none.err;

    auto names = skiff({"-v", url("sub2/"), "ls", "*.csv"});
    ASSERT_EQ(names.exitCode, 0) << describe(names);
    EXPECT_EQ(names.out, "two.csv\n");
    auto lines = skiff({"-v", url(), "dir", "sub2/*.txt"});
    ASSERT_EQ(lines.exitCode, 0) << describe(lines);
    EXPECT_EQ(occurrences(lines.out, "\n"), 1u) << lines.out;
    EXPECT_NE(lines.out.find(" two.txt\n"), std::string::npos) << lines.out;
    EXPECT_EQ(lines.err.find("> CWD sub2/*"), std::string::npos) << lines.err;
    EXPECT_EQ(names.err.find("> CWD *"), std::string::npos) << names.err;
}

// A tree of three levels both ways, byte-exact; a second run moves nothing; --only-newer moves
// the one file that became newer; --delete makes the target match; --dry-run only tells.
// A reverse mirror gives the server's copies the local files' times, so running it again with
// --only-newer moves nothing.
TEST_F(CliOnRealServer, AReverseMirrorKeepsLocalTimesAndMovesNothingTheSecondTime) {
    std::filesystem::create_directories(local / "up/sub");
    clitest::writeLocalFile(local / "up/a.txt", "alpha\n");
    clitest::writeLocalFile(local / "up/sub/b.txt", "beta\n");
    // 2021-03-04 05:06:07 UTC, a time no upload would give the server's copy by itself.
    const struct timeval times[2] = {{1614834367, 0}, {1614834367, 0}};
    for (const char *name : {"up/a.txt", "up/sub/b.txt"}) {
        ASSERT_EQ(utimes((local / name).c_str(), times), 0);
    }
    auto first = skiff({"-q", url(), "mirror", "-R", "up", "dated"});
    ASSERT_EQ(first.exitCode, 0) << describe(first);
    struct stat status;
    ASSERT_EQ(stat(server.onDisk(remote("dated/sub/b.txt")).c_str(), &status), 0);
    EXPECT_EQ(status.st_mtime, 1614834367);
    auto second = skiff({"-v", "--only-newer", url(), "mirror", "-R", "up", "dated"});
    ASSERT_EQ(second.exitCode, 0) << describe(second);
    EXPECT_EQ(occurrences(second.err, "> STOR "), 0u) << second.err;
}

TEST_F(CliOnRealServer, MirrorBothWays) {
    ASSERT_TRUE(server.makeFolder(remote("tree")));
    for (const auto &[path, bytes] : sampleTree()) {
        size_t slash = path.rfind('/');
        for (size_t at = path.find('/'); at != std::string::npos && at <= slash;
             at = path.find('/', at + 1)) {
            server.makeFolder(remote("tree/" + path.substr(0, at)));
        }
        ASSERT_TRUE(server.writeFile(remote("tree/" + path), bytes));
    }
    auto down = skiff({"-q", url(), "mirror", "tree", "copy"});
    ASSERT_EQ(down.exitCode, 0) << describe(down);
    EXPECT_EQ(filesBelow(local / "copy"), sampleTree());
    auto again = skiff({"-v", url(), "get", "-r", "tree", "copy"});
    ASSERT_EQ(again.exitCode, 0) << describe(again);
    EXPECT_EQ(again.err.find("> RETR"), std::string::npos) << again.err;

    // The remote note becomes newer: only it moves, and only with --only-newer.
    setFileTime(server.onDisk(remote("tree/a/note.txt")), time(nullptr) + 3600);
    auto newer = skiff({"-v", "--only-newer", url(), "mirror", "tree", "copy"});
    ASSERT_EQ(newer.exitCode, 0) << describe(newer);
    EXPECT_EQ(occurrences(newer.err, "> RETR "), 1u) << newer.err;
    EXPECT_NE(newer.err.find("> RETR note.txt"), std::string::npos) << newer.err;
    // A machine listing gives the times to compare and the time the copy takes: no MDTM.
    if (!server.name.starts_with("vsftpd")) {
        EXPECT_EQ(occurrences(newer.err, "> MDTM "), 0u) << newer.err;
    }

    clitest::writeLocalFile(local / "copy/a/b/extra.txt", "extra");
    std::filesystem::create_directory(local / "copy/gone");
    auto dry = skiff({"--dry-run", "--delete", url(), "mirror", "tree", "copy"});
    ASSERT_EQ(dry.exitCode, 0) << describe(dry);
    EXPECT_EQ(dry.out, "delete copy/a/b/extra.txt\ndelete copy/gone\n");
    EXPECT_TRUE(std::filesystem::exists(local / "copy/gone"));
    auto deleting = skiff({"-q", "--delete", url(), "mirror", "tree", "copy"});
    ASSERT_EQ(deleting.exitCode, 0) << describe(deleting);
    EXPECT_EQ(filesBelow(local / "copy"), sampleTree());
    EXPECT_FALSE(std::filesystem::exists(local / "copy/gone"));

    // Up: into a folder that is not there yet. Each file's summary names it.
    auto up = skiff({url(), "mirror", "-R", "copy", "back"});
    ASSERT_EQ(up.exitCode, 0) << describe(up);
    EXPECT_EQ(filesBelow(server.onDisk(remote("back"))), sampleTree());
    for (const auto &[path, bytes] : sampleTree()) {
        EXPECT_EQ(occurrences(up.err, "copy/" + path + ": " + std::to_string(bytes.size()) +
                                          " bytes sent in "),
                  1u)
            << up.err;
    }
    auto upAgain = skiff({"-v", url(), "put", "-r", "copy", "back"});
    ASSERT_EQ(upAgain.exitCode, 0) << describe(upAgain);
    EXPECT_EQ(upAgain.err.find("> STOR"), std::string::npos) << upAgain.err;

    // A local file newer than its remote copy (and the note, which came down with a time an
    // hour ahead, set back to before its upload).
    setFileTime(server.onDisk(remote("back/a/b/deep.bin")), 1577836800); // 2020-01-01
    setFileTime(local / "copy/a/b/deep.bin", time(nullptr) - 60);
    setFileTime(local / "copy/a/note.txt", time(nullptr) - 60);
    server.writeFile(remote("back/a/stale.txt"), "stale");
    auto upNewer = skiff({"-v", "--only-newer", "--delete", url(), "mirror", "-R", "copy", "back"});
    ASSERT_EQ(upNewer.exitCode, 0) << describe(upNewer);
    EXPECT_EQ(occurrences(upNewer.err, "> STOR "), 1u) << upNewer.err;
    EXPECT_NE(upNewer.err.find("> STOR deep.bin"), std::string::npos) << upNewer.err;
    EXPECT_EQ(filesBelow(server.onDisk(remote("back"))), sampleTree());
}

// -P 4: the files of a mirror and of mput on up to four connections at once (the command's
// own one of them; the pool opens the others as jobs need them), byte-exact.
TEST_F(CliOnRealServer, ParallelTransfersAreByteExact) {
    ASSERT_TRUE(server.makeFolder(remote("many")));
    std::map<std::string, std::string> files;
    for (int i = 0; i < 8; ++i) {
        std::string name = "f" + std::to_string(i) + ".bin";
        files[name] = clitest::sampleBytes(static_cast<size_t>(i) * 200003 + 1, 30 + i);
        ASSERT_TRUE(server.writeFile(remote("many/" + name), files[name]));
    }
    auto down = skiff({"-v", "-P", "4", url(), "mirror", "many", "got"});
    ASSERT_EQ(down.exitCode, 0) << down.err;
    const size_t logins = occurrences(down.err, "> USER ");
    EXPECT_GE(logins, 1u);
    EXPECT_LE(logins, 4u) << "at most four connections in all, the walking one among them";
    EXPECT_EQ(occurrences(down.err, "> RETR "), 8u);
    EXPECT_TRUE(filesBelow(local / "got") == files);

    ASSERT_TRUE(server.makeFolder(remote("sent")));
    auto up = skiff({"-q", "--parallel=4", url("sent/"), "mput", "got/*.bin"});
    ASSERT_EQ(up.exitCode, 0) << describe(up);
    EXPECT_TRUE(filesBelow(server.onDisk(remote("sent"))) == files);
}

// mkdir -p makes the folders that are missing; rm -r takes a folder with all it holds.
TEST_F(CliOnRealServer, RecursiveMkdirAndRm) {
    ASSERT_TRUE(server.makeFolder(remote("x")));
    auto made = skiff({url(), "mkdir", "-p", "x/y/z"});
    ASSERT_EQ(made.exitCode, 0) << describe(made);
    EXPECT_TRUE(std::filesystem::is_directory(server.onDisk(remote("x/y/z"))));
    ASSERT_TRUE(server.writeFile(remote("x/y/f.txt"), "f"));
    ASSERT_TRUE(server.writeFile(remote("x/y/z/g.txt"), "g"));
    auto removed = skiff({url(), "rm", "-r", "x"});
    ASSERT_EQ(removed.exitCode, 0) << describe(removed);
    EXPECT_FALSE(std::filesystem::exists(server.onDisk(remote("x"))));
}

// --create-dirs makes the remote folders an upload needs; -R gives a download the remote time;
// --no-clobber never overwrites.
TEST_F(CliOnRealServer, CreateDirsRemoteTimeAndNoClobber) {
    clitest::writeLocalFile(local / "f.txt", "fresh");
    auto put = skiff({"--create-dirs", url(), "put", "f.txt", "new/deeper/f.txt"});
    ASSERT_EQ(put.exitCode, 0) << describe(put);
    EXPECT_EQ(server.readFile(remote("new/deeper/f.txt")), "fresh");

    setFileTime(server.onDisk(remote("new/deeper/f.txt")), 1600000000);
    auto timed = skiff({"-R", url("new/deeper/"), "get", "f.txt", "timed.txt"});
    ASSERT_EQ(timed.exitCode, 0) << describe(timed);
    struct stat status;
    ASSERT_EQ(stat((local / "timed.txt").c_str(), &status), 0);
    EXPECT_EQ(status.st_mtime, 1600000000);

    clitest::writeLocalFile(local / "keep.txt", "mine");
    auto kept = skiff({"--no-clobber", url("new/deeper/"), "get", "f.txt", "keep.txt"});
    EXPECT_EQ(kept.exitCode, 0) << describe(kept);
    EXPECT_EQ(clitest::readLocalFile(local / "keep.txt"), "mine");
}

// --limit-rate paces both directions (never faster; how it paces is tested against a clock of
// the test's own in cli_parts, and speed is not tested here);
// --max-time stops a transfer that would outlast it, with its own exit status; a ;type=a URL
// moves the file as text.
TEST_F(CliOnRealServer, LimitRateMaxTimeAndUrlType) {
    const std::string bytes = clitest::sampleBytes(1 << 20, 21);
    ASSERT_TRUE(server.writeFile(remote("paced.bin"), bytes));
    for (const std::vector<std::string> &command :
         {std::vector<std::string>{"get", "paced.bin", "down.bin"},
          std::vector<std::string>{"put", "down.bin", "up.bin"}}) {
        std::vector<std::string> arguments = {"-q", "--limit-rate", "512K", url()};
        arguments.insert(arguments.end(), command.begin(), command.end());
        auto began = std::chrono::steady_clock::now();
        auto paced = skiff(arguments);
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        ASSERT_EQ(paced.exitCode, 0) << describe(paced);
        // 1 MiB at 512 KiB/s: two seconds at least, however fast the link.
        EXPECT_GE(seconds, 1.8) << command[0];
    }
    EXPECT_TRUE(server.readFile(remote("up.bin")) == bytes);

    auto stopped = skiff({"--max-time", "1", "--limit-rate", "100K", url(), "get", "paced.bin"});
    EXPECT_EQ(stopped.exitCode, 6) << describe(stopped);
    EXPECT_NE(stopped.err.find("stopped after --max-time 1 s"), std::string::npos) << stopped.err;

    ASSERT_TRUE(server.writeFile(remote("lines.txt"), "one\ntwo\n"));
    auto text = skiff({"-v", url("lines.txt;type=a")});
    ASSERT_EQ(text.exitCode, 0) << describe(text);
    // The transfer's own type (SIZE has the library set type I before it).
    size_t retr = text.err.find("> RETR lines.txt");
    ASSERT_NE(retr, std::string::npos) << text.err;
    EXPECT_EQ(text.err.rfind("> TYPE ", retr), text.err.rfind("> TYPE A", retr)) << text.err;
    EXPECT_EQ(clitest::readLocalFile(local / "lines.txt"), "one\ntwo\n");
}

// "-" is standard output for get and standard input for put, byte-exact; a reader of the
// output that goes away ends the download with the local error, through "-" and through a
// pipe named as the local file alike.
TEST_F(CliOnRealServer, PipesBothWaysAndAReaderThatGoesAway) {
    const std::string bytes = clitest::sampleBytes((2 << 20) + 11, 4);
    clitest::writeLocalFile(local / "source.bin", bytes);
    RunOptions fromFile = options();
    fromFile.inputFile = local / "source.bin";
    auto up = run({url(), "put", "-", "piped.bin"}, fromFile);
    ASSERT_EQ(up.exitCode, 0) << describe(up);
    EXPECT_TRUE(server.readFile(remote("piped.bin")) == bytes);
    EXPECT_FALSE(std::filesystem::exists(local / "-"));

    auto down = skiff({url(), "get", "piped.bin", "-"});
    ASSERT_EQ(down.exitCode, 0) << down.err;
    EXPECT_TRUE(down.out == bytes);
    EXPECT_FALSE(std::filesystem::exists(local / "-"));

    // 32 MiB: far more than the pipe and the sockets hold once the reader is gone.
    ASSERT_TRUE(server.writeFile(remote("big.bin"), std::string(32 << 20, 'b')));
    for (const char *target : {"-", "/dev/stdout"}) {
        SCOPED_TRACE(target);
        RunOptions shortReader = options();
        shortReader.readStdoutUpTo = 10;
        auto cut = run({"-q", url(), "get", "big.bin", target}, shortReader);
        EXPECT_EQ(cut.exitCode, 5) << describe(cut);
        if (std::string(target) == "-") {
            EXPECT_NE(cut.err.find("Broken pipe"), std::string::npos) << cut.err;
        }
    }
}

// A text download of a file with CR LF line ends brings fewer bytes than SIZE counts on the
// server (most servers send the file's CR LF as it is), and is whole all the same; into a file
// and to standard output alike.
TEST_F(CliOnRealServer, TextDownloadOfCrLfLines) {
    ASSERT_TRUE(server.writeFile(remote("crlf.txt"), "one\r\ntwo\r\n"));
    // Some servers add a CR before each LF, whatever stands before it.
    auto lines = [](std::string text) {
        std::erase(text, '\r');
        return text;
    };
    auto toFile = skiff({"-q", "--ascii", url(), "get", "crlf.txt"});
    EXPECT_EQ(toFile.exitCode, 0) << describe(toFile);
    EXPECT_EQ(lines(clitest::readLocalFile(local / "crlf.txt")), "one\ntwo\n");
    auto toOutput = skiff({"-q", "--ascii", url(), "get", "crlf.txt", "-"});
    EXPECT_EQ(toOutput.exitCode, 0) << describe(toOutput);
    EXPECT_EQ(lines(toOutput.out), "one\ntwo\n");
}

// feat and help print every line of the server's multi-line reply, and so does -v.
TEST_F(CliOnRealServer, WholeRepliesOfFeatAndHelp) {
    auto feat = skiff({url(), "feat"});
    ASSERT_EQ(feat.exitCode, 0) << describe(feat);
    std::istringstream lines(feat.out);
    std::vector<std::string> featLines;
    for (std::string line; std::getline(lines, line);) {
        featLines.push_back(line);
    }
    ASSERT_GE(featLines.size(), 3u) << feat.out;
    EXPECT_EQ(featLines.front().substr(0, 4), "211-") << feat.out;
    EXPECT_EQ(featLines.back().substr(0, 4), "211 ") << feat.out;
    EXPECT_NE(feat.out.find("SIZE"), std::string::npos) << feat.out;

    auto verbose = skiff({"-v", url(), "help"});
    ASSERT_EQ(verbose.exitCode, 0) << describe(verbose);
    EXPECT_NE(verbose.err.find("< 214-"), std::string::npos) << verbose.err;
    EXPECT_NE(verbose.err.find("< 214 "), std::string::npos) << verbose.err;
}

TEST_F(CliOnRealServer, ContinueCompletesACutTransfer) {
    const std::string bytes = clitest::sampleBytes((3 << 20) / 2 + 7, 3);

    // Download: the local file holds a prefix of the remote one.
    ASSERT_TRUE(server.writeFile(remote("down.bin"), bytes));
    clitest::writeLocalFile(local / "down.bin", bytes.substr(0, 600000));
    auto down = skiff({"-v", "-C", url(), "get", "down.bin"});
    ASSERT_EQ(down.exitCode, 0) << describe(down);
    EXPECT_NE(down.err.find("> REST 600000"), std::string::npos) << down.err;
    EXPECT_TRUE(clitest::readLocalFile(local / "down.bin") == bytes);

    // Upload: the remote file holds a prefix of the local one.
    ASSERT_TRUE(server.writeFile(remote("up.bin"), bytes.substr(0, 700001)));
    clitest::writeLocalFile(local / "up.bin", bytes);
    auto up = skiff({"-v", "--continue", url(), "put", "up.bin"});
    ASSERT_EQ(up.exitCode, 0) << describe(up);
    EXPECT_NE(up.err.find("> APPE up.bin"), std::string::npos) << up.err;
    EXPECT_TRUE(server.readFile(remote("up.bin")) == bytes);

    // Nothing left to do is a success that moves nothing.
    auto again = skiff({"-v", "-C", url(), "get", "down.bin"});
    EXPECT_EQ(again.exitCode, 0) << describe(again);
    EXPECT_EQ(again.err.find("> RETR"), std::string::npos) << again.err;
}

// Four ranges over four connections, each a restart at its start; then a resumed run takes
// each range up where the status file says it stopped. The bytes a range already has are
// marked in the local file: still there afterwards, they were not fetched again.
TEST_F(CliOnRealServer, SegmentedGetIsByteExactAndResumesEachRange) {
    const std::string bytes = clitest::sampleBytes((4 << 20) + 5, 11);
    const int64_t length = (int64_t)bytes.size() / 4;
    ASSERT_TRUE(server.writeFile(remote("seg.bin"), bytes));
    auto whole = skiff({"-v", "--segments", "4", url(), "get", "seg.bin"});
    ASSERT_EQ(whole.exitCode, 0) << describe(whole);
    for (int64_t k = 1; k < 4; ++k) {
        EXPECT_NE(whole.err.find("> REST " + std::to_string(k * length) + "\n"), std::string::npos)
            << whole.err;
    }
    EXPECT_TRUE(clitest::readLocalFile(local / "seg.bin") == bytes);
    EXPECT_FALSE(std::filesystem::exists(local / "seg.bin.skiff-segments"));

    // Ranges of a stopped run: whole, half, untouched, all but 10 bytes, in the part file
    // beside the target, which keeps its old contents until the rename. -C alone must go by
    // the status file too.
    const int64_t done[4] = {length, length + length / 2, 2 * length, (int64_t)bytes.size() - 10};
    std::string partial(bytes.size(), '\0');
    std::string expected = bytes;
    char status[64 + 4 * 63 + 1];
    std::string header = "skiff segments 2 " + std::to_string(bytes.size()) + " 4";
    header.resize(63, ' ');
    std::string statusText = header + "\n";
    for (int64_t k = 0; k < 4; ++k) {
        int64_t start = k * length, end = k == 3 ? (int64_t)bytes.size() : start + length;
        std::fill(partial.begin() + start, partial.begin() + done[k], 'x');
        std::fill(expected.begin() + start, expected.begin() + done[k], 'x');
        std::snprintf(status, sizeof status, "%020lld %020lld %020lld\n", (long long)start,
                      (long long)end, (long long)done[k]);
        statusText += status;
    }
    for (const std::vector<std::string> &resume :
         {std::vector<std::string>{"-v", "-C", "--segments", "4"}, {"-v", "-C"}}) {
        clitest::writeLocalFile(local / "seg.bin", "the old file");
        clitest::writeLocalFile(local / "seg.bin.skiff-part", partial);
        clitest::writeLocalFile(local / "seg.bin.skiff-segments", statusText);
        std::vector<std::string> arguments = resume;
        arguments.insert(arguments.end(), {url(), "get", "seg.bin"});
        auto resumed = skiff(arguments);
        ASSERT_EQ(resumed.exitCode, 0) << describe(resumed);
        for (int64_t k : {1, 2, 3}) {
            EXPECT_NE(resumed.err.find("> REST " + std::to_string(done[k]) + "\n"),
                      std::string::npos)
                << resumed.err;
        }
        EXPECT_EQ(resumed.err.find("> REST " + std::to_string(length) + "\n"), std::string::npos);
        EXPECT_TRUE(clitest::readLocalFile(local / "seg.bin") == expected);
        EXPECT_FALSE(std::filesystem::exists(local / "seg.bin.skiff-segments"));
        EXPECT_FALSE(std::filesystem::exists(local / "seg.bin.skiff-part"));
    }
}

TEST_F(CliOnRealServer, FailuresGiveTheirExitCodeAndTheServersReply) {
    auto wrongPassword = skiff({"ftp://" + server.user + ":wrong-Zq9@" + hostPort() + "/", "ls"});
    EXPECT_EQ(wrongPassword.exitCode, 4) << describe(wrongPassword);
    EXPECT_NE(wrongPassword.err.find("530"), std::string::npos) << wrongPassword.err;
    EXPECT_EQ(wrongPassword.err.find("wrong-Zq9"), std::string::npos) << wrongPassword.err;

    auto missing = skiff({url(), "get", "missing.bin"});
    EXPECT_EQ(missing.exitCode, 5) << describe(missing);
    EXPECT_NE(missing.err.find(": 550"), std::string::npos) << missing.err;
    EXPECT_FALSE(std::filesystem::exists(local / "missing.bin"));

    auto noFolder = skiff({url("nowhere/"), "ls"});
    EXPECT_EQ(noFolder.exitCode, 5) << describe(noFolder);
    EXPECT_NE(noFolder.err.find("cd " + folder + "/nowhere: 550"), std::string::npos)
        << noFolder.err;

    auto noLocal = skiff({url(), "put", "not-here.bin"});
    EXPECT_EQ(noLocal.exitCode, 5) << describe(noLocal);

    auto refused = run({"ftp://127.0.0.1:1/", "ls"}, options());
    EXPECT_EQ(refused.exitCode, 3) << describe(refused);

    // Nothing goes to the server for a download into a folder that is not there.
    auto noLocalFolder = skiff({url(), "get", "x.bin", "not/there/x.bin"});
    EXPECT_EQ(noLocalFolder.exitCode, 5) << describe(noLocalFolder);
    EXPECT_EQ(noLocalFolder.err,
              "skiff: get x.bin not/there/x.bin: there is no folder not/there/\n");

    // A folder's URL without its '/' names a file; the message says how to list the folder,
    // and only for a folder.
    ASSERT_TRUE(server.makeFolder(remote("sub")));
    auto folderAsFile = skiff({url("sub")});
    EXPECT_EQ(folderAsFile.exitCode, 5) << describe(folderAsFile);
    EXPECT_NE(folderAsFile.err.find("skiff: sub is a folder: end the URL with '/' to list it\n"),
              std::string::npos)
        << folderAsFile.err;
    auto missingByUrl = skiff({url("missing.bin")});
    EXPECT_EQ(missingByUrl.exitCode, 5) << describe(missingByUrl);
    EXPECT_EQ(missingByUrl.err.find("folder"), std::string::npos) << missingByUrl.err;

    // A user without a password, and no terminal to ask for one on.
    auto noPassword = skiff({"ftp://" + server.user + "@" + hostPort() + "/", "ls"});
    EXPECT_EQ(noPassword.exitCode, 4) << describe(noPassword);
    EXPECT_NE(noPassword.err.find("no password in the URL or the netrc file, and no terminal"),
              std::string::npos)
        << noPassword.err;

    auto usage = skiff({url(), "mv", "only-one"});
    EXPECT_EQ(usage.exitCode, 2) << describe(usage);
    auto injected = skiff({url("a%0D%0ADELE%20x"), "rm"});
    EXPECT_EQ(injected.exitCode, 2) << describe(injected);
}

TEST_F(CliOnRealServer, VerboseShowsTheExchangeButNeverThePassword) {
    auto verbose = skiff({"-v", url(), "pwd"});
    ASSERT_EQ(verbose.exitCode, 0) << describe(verbose);
    EXPECT_NE(verbose.err.find("> USER " + server.user + "\n"), std::string::npos) << verbose.err;
    EXPECT_NE(verbose.err.find("> PASS\n"), std::string::npos) << verbose.err;
    EXPECT_NE(verbose.err.find("< 230"), std::string::npos) << verbose.err;
    EXPECT_NE(verbose.err.find("> CWD " + folder), std::string::npos) << verbose.err;
    EXPECT_EQ(verbose.err.find(server.password), std::string::npos) << verbose.err;
    EXPECT_EQ(verbose.out.find(server.password), std::string::npos) << verbose.out;

    auto wrong = skiff({"-v", "ftp://" + server.user + ":wrong-Zq9@" + hostPort() + "/", "pwd"});
    EXPECT_EQ(wrong.exitCode, 4) << describe(wrong);
    EXPECT_NE(wrong.err.find("> PASS\n"), std::string::npos) << wrong.err;
    EXPECT_EQ(wrong.err.find("wrong-Zq9"), std::string::npos) << wrong.err;
}

TEST_F(CliOnRealServer, ProgressBarOnlyOnATerminal) {
    clitest::writeLocalFile(local / "big.bin", clitest::sampleBytes(4 << 20, 4));

    RunOptions terminal = options();
    terminal.stderrTo = RunOptions::Stderr::terminal;
    auto drawn = run({url(), "put", "big.bin"}, terminal);
    ASSERT_EQ(drawn.exitCode, 0) << describe(drawn);
    EXPECT_NE(drawn.err.find('\r'), std::string::npos) << drawn.err;
    EXPECT_NE(drawn.err.find("100% ["), std::string::npos) << drawn.err;
    EXPECT_NE(drawn.err.find("4.0 MiB / 4.0 MiB"), std::string::npos) << drawn.err;

    RunOptions file = options();
    file.stderrTo = RunOptions::Stderr::file;
    file.stderrFile = local / "stderr.txt";
    auto plain = run({url(), "get", "big.bin"}, file);
    ASSERT_EQ(plain.exitCode, 0) << describe(plain);
    std::string err = clitest::readLocalFile(local / "stderr.txt");
    EXPECT_EQ(err.find('\r'), std::string::npos) << err;
    EXPECT_EQ(err.find('%'), std::string::npos) << err;
    EXPECT_NE(err.find("4194304 bytes received"), std::string::npos) << err;

    // A transfer refused at its start draws nothing; -v clears the bar's unfinished line
    // before a status line.
    auto refused = run({url(), "get", "missing.bin"}, terminal);
    EXPECT_EQ(refused.exitCode, 5) << describe(refused);
    EXPECT_EQ(refused.err.find("0 B"), std::string::npos) << refused.err;
    auto verbose = run({"-v", url(), "get", "big.bin"}, terminal);
    EXPECT_EQ(verbose.exitCode, 0) << describe(verbose);
    EXPECT_NE(verbose.err.find("\r\x1b[K* Close connection..."), std::string::npos) << verbose.err;

    // -q keeps a terminal quiet; --no-progress too.
    for (const char *option : {"-q", "--no-progress"}) {
        auto quiet = run({option, url(), "get", "big.bin"}, terminal);
        EXPECT_EQ(quiet.exitCode, 0) << describe(quiet);
        EXPECT_EQ(quiet.err.find('%'), std::string::npos) << option << ": " << quiet.err;
    }
}

TEST_F(CliOnRealServer, OneShotCommandsAndListing) {
    const std::string bytes = clitest::sampleBytes(12345, 5);
    clitest::writeLocalFile(local / "a.bin", bytes);

    EXPECT_EQ(skiff({url(), "mkdir", "sub"}).exitCode, 0);
    struct stat status;
    ASSERT_EQ(stat(server.onDisk(remote("sub")).c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));

    // The URL's file part names the remote file of put.
    EXPECT_EQ(skiff({url("sub/b.bin"), "put", "a.bin"}).exitCode, 0);
    EXPECT_TRUE(server.readFile(remote("sub/b.bin")) == bytes);

    auto size = skiff({url("sub/b.bin"), "size"});
    EXPECT_EQ(size.exitCode, 0) << describe(size);
    EXPECT_EQ(size.out, "12345\n");

    auto mdtm = skiff({url("sub/"), "mdtm", "b.bin"});
    EXPECT_EQ(mdtm.exitCode, 0) << describe(mdtm);
    EXPECT_TRUE(std::regex_match(mdtm.out, std::regex("[0-9]{14}(\\.[0-9]+)?\n"))) << mdtm.out;

    // A server with a machine listing gives exact times (UTC), and its perm fact where it has
    // no UNIX.mode; the others the LIST date and modes.
    const bool machine = !server.name.starts_with("vsftpd");
    const std::string perms = machine ? "([-rwx]{9}|[a-zA-Z ]{9})" : "[-rwx]{9}";
    const std::string date = machine ? "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}" : ".{12}";
    auto dir = skiff({url(), "dir"});
    EXPECT_EQ(dir.exitCode, 0) << describe(dir);
    EXPECT_TRUE(std::regex_search(dir.out, std::regex("^d " + perms + " +0 " + date + " sub\n")))
        << dir.out;
    auto subDir = skiff({url(), "dir", "sub"});
    EXPECT_TRUE(
        std::regex_search(subDir.out, std::regex("^- " + perms + " 12345 " + date + " b.bin\n")))
        << subDir.out;

    auto pwd = skiff({url("sub/"), "pwd"});
    EXPECT_EQ(pwd.out, "/" + folder + "/sub\n") << describe(pwd);
    auto syst = skiff({url(), "syst"});
    EXPECT_EQ(syst.out, "UNIX\n") << describe(syst);

    EXPECT_EQ(skiff({url("sub/"), "mv", "b.bin", "c.bin"}).exitCode, 0);
    EXPECT_TRUE(server.readFile(remote("sub/c.bin")) == bytes);
    EXPECT_FALSE(server.readFile(remote("sub/b.bin")));
    EXPECT_EQ(skiff({url("sub/c.bin"), "rm"}).exitCode, 0);
    EXPECT_FALSE(server.readFile(remote("sub/c.bin")));
    EXPECT_EQ(skiff({url("sub"), "rmdir"}).exitCode, 0);
    EXPECT_NE(stat(server.onDisk(remote("sub")).c_str(), &status), 0);

    auto empty = skiff({url(), "ls"});
    EXPECT_EQ(empty.exitCode, 0) << describe(empty);
    EXPECT_EQ(empty.out, "");
}

} // namespace
