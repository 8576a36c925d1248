// The client's tree commands against hostile listings and local trees, on the scripted
// server: no local path outside the target is ever written or removed, every local failure is
// a message for its entry while the rest arrives, and a source with no name of its own is
// refused.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/cli/run_skiff.h"
#include "tests/support/loopback.h"
#include "tests/support/scripted_server.h"

namespace {

namespace fs = std::filesystem;
using clitest::describe;
using skifftest::ScriptedServer;

clitest::RunOptions isolated(const clitest::TempFolder &folder) {
    clitest::RunOptions run;
    run.environment = {{"HOME", folder.path()}, {"NETRC", ""}};
    run.workingFolder = folder.path();
    run.leadingArguments = {"--no-ssl"};
    return run;
}

std::string urlOf(const ScriptedServer &server, const std::string &path = "") {
    return "ftp://127.0.0.1:" + std::to_string(server.port()) + "/" + path;
}

void anonymousLogin(skifftest::Session &server) {
    server.greet("220 scripted\r\n");
    server.expect("USER anonymous", "331 password\r\n");
    server.expect("PASS anonymous@", "230 in\r\n");
    server.expect("FEAT", "211 no features\r\n");
}

void expectListing(skifftest::Session &server, const std::string &lines) {
    server.expect("TYPE A", "200 text\r\n");
    server.expectPassive(skifftest::extendedPassive());
    server.expect("LIST", "150 listing\r\n").sendData(lines).then("226 listed\r\n");
}

void expectDownload(skifftest::Session &server, const std::string &name, const std::string &bytes,
                    bool typeAlreadyBinary = false) {
    if (!typeAlreadyBinary) {
        server.expect("TYPE I", "200 binary\r\n");
    }
    server.expectPassive(skifftest::extendedPassive());
    server.expect("RETR " + name, "150 here\r\n").sendData(bytes).then("226 done\r\n");
    server.expect("MDTM " + name, "213 20240314123000\r\n");
}

// The start of `mirror /tree`: the working folder, the tree found by its path, its listing.
void expectMirrorOf(skifftest::Session &server, const std::string &rootListing) {
    anonymousLogin(server);
    server.expect("PWD", "257 \"/\" is home\r\n");
    server.expect("CWD /tree", "250 ok\r\n");
    server.expect("PWD", "257 \"/tree\" is here\r\n");
    server.expect("CWD /tree", "250 ok\r\n");
    expectListing(server, rootListing);
}

// The start of `mirror -R copy /tree`: the working folder, /tree entered part by part and
// found by its path, its listing.
void expectMirrorUpInto(skifftest::Session &server, const std::string &rootListing) {
    anonymousLogin(server);
    server.expect("PWD", "257 \"/\" is home\r\n");
    server.expect("CWD /", "250 ok\r\n");
    server.expect("CWD tree", "250 ok\r\n");
    server.expect("PWD", "257 \"/tree\" is here\r\n");
    server.expect("CWD /tree", "250 ok\r\n");
    expectListing(server, rootListing);
}

std::string fileLine(const std::string &name, size_t size) {
    return "-rw-r--r-- 1 u g " + std::to_string(size) + " Mar 14 12:30 " + name + "\r\n";
}
std::string folderLine(const std::string &name) {
    return "drwxr-xr-x 2 u g 4096 Mar 14 12:30 " + name + "\r\n";
}

// ln -s OUTSIDE target/sub, and a link to a file outside: a mirror with and without --delete
// writes into a real folder and file of the target and removes only links.
TEST(CliTree, ALinkInsideTheTargetIsNeverFollowed) {
    for (bool deleting : {false, true}) {
        SCOPED_TRACE(deleting ? "with --delete" : "without --delete");
        clitest::TempFolder folder;
        fs::create_directory(folder / "outside");
        clitest::writeLocalFile(folder / "outside/precious.txt", "precious");
        fs::create_directory(folder / "copy");
        fs::create_directory_symlink(folder / "outside", folder / "copy/sub");
        fs::create_symlink(folder / "outside/precious.txt", folder / "copy/precious.txt");
        fs::create_directory_symlink(folder / "outside", folder / "copy/stray");

        ScriptedServer server;
        expectMirrorOf(server, folderLine("sub") + fileLine("precious.txt", 6));
        expectDownload(server, "precious.txt", "server");
        server.expect("CWD /tree/sub", "250 ok\r\n");
        expectListing(server, fileLine("precious.txt", 3));
        expectDownload(server, "precious.txt", "new");
        server.expect("CWD /", "250 ok\r\n");
        server.expect("QUIT", "221 bye\r\n");
        server.start();

        std::vector<std::string> arguments = {"-q", urlOf(server), "mirror", "/tree", "copy"};
        if (deleting) {
            arguments.insert(arguments.begin(), "--delete");
        }
        auto run = clitest::runSkiff(arguments, isolated(folder));
        EXPECT_EQ(run.exitCode, 0) << describe(run);
        EXPECT_TRUE(server.wait()) << server.failure();
        EXPECT_EQ(clitest::readLocalFile(folder / "outside/precious.txt"), "precious");
        EXPECT_EQ(
            std::distance(fs::directory_iterator(folder / "outside"), fs::directory_iterator()), 1);
        EXPECT_FALSE(fs::is_symlink(folder / "copy/sub"));
        EXPECT_EQ(clitest::readLocalFile(folder / "copy/sub/precious.txt"), "new");
        EXPECT_EQ(clitest::readLocalFile(folder / "copy/precious.txt"), "server");
        EXPECT_EQ(fs::is_symlink(folder / "copy/stray"), !deleting);
    }
}

// A file and a folder of one name, a local file where a folder must go, a name too long for
// the local file system, ESC in a name and a remote file named like a status file: each a
// message of its own and exit 5, never an abort; the good file arrives.
TEST(CliTree, LocalFailuresAreMessagesForTheirEntries) {
    clitest::TempFolder folder;
    fs::create_directory(folder / "copy");
    clitest::writeLocalFile(folder / "copy/blocked", "mine");
    const std::string tooLong = std::string(150, 'x') + std::string(75, 'e') + "\xc3\xa9" +
                                std::string(73, 'y'); // 300 bytes of UTF-8
    ScriptedServer server;
    expectMirrorOf(server, fileLine("docs", 4) + folderLine("docs") + folderLine("blocked") +
                               fileLine(tooLong, 4) + fileLine("esc\x1b]0;owned\x07", 4) +
                               fileLine("big.iso.skiff-segments", 4) + fileLine("good.txt", 4));
    expectDownload(server, "docs", "docs");
    expectDownload(server, "good.txt", "good", true);
    server.expect("CWD /", "250 ok\r\n");
    server.expect("QUIT", "221 bye\r\n");
    server.start();

    auto run =
        clitest::runSkiff({"-q", urlOf(server), "mirror", "/tree", "copy"}, isolated(folder));
    EXPECT_EQ(run.exitCode, 5) << describe(run);
    EXPECT_TRUE(server.wait()) << server.failure();
    EXPECT_EQ(clitest::readLocalFile(folder / "copy/good.txt"), "good");
    EXPECT_EQ(clitest::readLocalFile(folder / "copy/docs"), "docs");
    EXPECT_EQ(clitest::readLocalFile(folder / "copy/blocked"), "mine");
    for (const char *said : {"/tree/docs: listed twice", "/tree/blocked: a file is in the way",
                             "File name too long", "control character", "status file"}) {
        EXPECT_NE(run.err.find(said), std::string::npos) << said << "\n" << run.err;
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(folder / "copy"), fs::directory_iterator()), 3);
}

// get -r .. would mirror into the local parent, get -r . into the working folder: refused
// before anything is sent. get -r / without LOCAL goes into a folder named after the host.
TEST(CliTree, ASourceMustHaveANameOfItsOwn) {
    for (const char *source : {"..", ".", "pub/.."}) {
        SCOPED_TRACE(source);
        clitest::TempFolder folder;
        ScriptedServer server;
        anonymousLogin(server);
        server.expect("QUIT", "221 bye\r\n");
        server.start();
        auto run = clitest::runSkiff({urlOf(server), "get", "-r", source}, isolated(folder));
        EXPECT_EQ(run.exitCode, 2) << describe(run);
        EXPECT_NE(run.err.find("no name of its own"), std::string::npos) << run.err;
        EXPECT_TRUE(server.wait()) << server.failure();
        EXPECT_TRUE(fs::is_empty(folder.path()));
    }

    clitest::TempFolder folder;
    ScriptedServer server;
    anonymousLogin(server);
    server.expect("PWD", "257 \"/\" is home\r\n");
    server.expect("CWD /", "250 ok\r\n");
    server.expect("PWD", "257 \"/\" is here\r\n");
    server.expect("CWD /", "250 ok\r\n");
    expectListing(server, fileLine("top.txt", 3));
    expectDownload(server, "top.txt", "top");
    server.expect("CWD /", "250 ok\r\n");
    server.expect("QUIT", "221 bye\r\n");
    server.start();
    auto run = clitest::runSkiff({"-q", urlOf(server), "get", "-r", "/"}, isolated(folder));
    EXPECT_EQ(run.exitCode, 0) << describe(run);
    EXPECT_TRUE(server.wait()) << server.failure();
    EXPECT_EQ(clitest::readLocalFile(folder / "127.0.0.1/top.txt"), "top");
}

// A download cut short leaves the old file under its name and its bytes in the part file; the
// next mirror does not take it for complete.
TEST(CliTree, NothingIncompleteCarriesTheFinalName) {
    clitest::TempFolder folder;
    fs::create_directory(folder / "copy");
    clitest::writeLocalFile(folder / "copy/f.bin", "old");
    ScriptedServer server;
    expectMirrorOf(server, fileLine("f.bin", 10));
    server.expect("TYPE I", "200 binary\r\n");
    server.expectPassive(skifftest::extendedPassive());
    server.expect("RETR f.bin", "150 here\r\n").sendData("12345").then("226 done\r\n");
    server.expect("CWD /", "250 ok\r\n");
    server.expect("QUIT", "221 bye\r\n");
    server.start();
    auto run =
        clitest::runSkiff({"-q", urlOf(server), "mirror", "/tree", "copy"}, isolated(folder));
    EXPECT_EQ(run.exitCode, 5) << describe(run);
    EXPECT_TRUE(server.wait()) << server.failure();
    EXPECT_EQ(clitest::readLocalFile(folder / "copy/f.bin"), "old");
    EXPECT_EQ(clitest::readLocalFile(folder / "copy/f.bin.skiff-part"), "12345");
}

// A tree download in ranges keeps one part file and one status file beside the name (never a
// part of the part), stops with both there when a range is cut, and -C goes on in the ranges
// from there: get -r, whose names lie beneath the target, and mget, in the working folder. A
// text get, which cannot go in ranges, must not go on from the part's end (its gaps would stay
// zeros): it is refused and leaves both as they were.
TEST(CliTree, RangesOfATreeDownloadKeepTheirPartAndStatusBesideTheName) {
    const std::string bytes = clitest::sampleBytes((2 << 20) + 1, 29);
    const size_t half = bytes.size() / 2;
    const size_t cut = half + 1000; // where the first run's second range ends
    struct Case {
        const char *what;
        std::vector<std::string> command; // after the URL and the options
        std::string local;                // the folder the file goes into
        std::string remoteFolder;         // where the file is: the ranges ask for its path
        void (*start)(skifftest::Session &, const std::string &listing);
        void (*end)(skifftest::Session &);
        bool takesRemoteTime; // a mirror gives a whole file the remote time
    };
    const Case cases[] = {
        {"get -r",
         {"get", "-r", "/tree", "copy"},
         "copy",
         "/tree",
         [](skifftest::Session &s, const std::string &listing) { expectMirrorOf(s, listing); },
         [](skifftest::Session &s) { s.expect("CWD /", "250 ok\r\n"); },
         true},
        {"mget",
         {"mget", "*"},
         ".",
         "/",
         [](skifftest::Session &s, const std::string &listing) {
             anonymousLogin(s);
             s.expect("PWD", "257 \"/\" is home\r\n");
             expectListing(s, listing);
         },
         [](skifftest::Session &) {},
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        clitest::TempFolder folder;
        const std::string local = folder / c.local;
        fs::create_directories(local);
        const std::string listing = fileLine("f.bin", bytes.size());
        const std::string remote = (c.remoteFolder == "/" ? "" : c.remoteFolder) + "/f.bin";
        auto expectRanges = [&](skifftest::Session &s) {
            s.expect("PWD", "257 \"" + c.remoteFolder + "\" is here\r\n");
            s.expect("TYPE I", "200 binary\r\n");
            s.expect("SIZE " + remote, "213 " + std::to_string(bytes.size()) + "\r\n");
            s.expectPassive(skifftest::extendedPassive());
        };
        clitest::RunOptions options = isolated(folder);
        auto run = [&](ScriptedServer &server, std::vector<std::string> arguments) {
            server.start();
            arguments.push_back(urlOf(server));
            arguments.insert(arguments.end(), c.command.begin(), c.command.end());
            auto ran = clitest::runSkiff(arguments, options);
            EXPECT_TRUE(server.wait()) << server.failure();
            return ran;
        };
        auto localNames = [&] {
            std::vector<std::string> names;
            for (const auto &item : fs::directory_iterator(local)) {
                names.push_back(item.path().filename().string());
            }
            std::sort(names.begin(), names.end());
            return names;
        };
        const std::vector<std::string> stopped = {"f.bin.skiff-part", "f.bin.skiff-segments"};

        // The second range (asked for first) is cut; the first then never starts.
        ScriptedServer cutShort;
        c.start(cutShort, listing);
        expectRanges(cutShort);
        cutShort.expect("REST " + std::to_string(half), "350 restarting\r\n");
        cutShort.expect("RETR " + remote, "150 here it comes\r\n")
            .sendData(bytes.substr(half, cut - half))
            .then("226 done\r\n");
        c.end(cutShort);
        cutShort.expect("QUIT", "221 bye\r\n");
        auto ran = run(cutShort, {"-q", "--segments", "2"});
        EXPECT_EQ(ran.exitCode, 5) << describe(ran);
        EXPECT_EQ(localNames(), stopped);
        const std::string part = clitest::readLocalFile(local + "/f.bin.skiff-part");

        ScriptedServer inText;
        c.start(inText, listing);
        c.end(inText);
        inText.expect("QUIT", "221 bye\r\n");
        ran = run(inText, {"-q", "-C", "--ascii"});
        EXPECT_EQ(ran.exitCode, 5) << describe(ran);
        EXPECT_NE(ran.err.find("stopped in ranges"), std::string::npos) << ran.err;
        EXPECT_EQ(localNames(), stopped);
        EXPECT_TRUE(clitest::readLocalFile(local + "/f.bin.skiff-part") == part);

        // -C, without --segments: the status file says the download goes on in its ranges.
        ScriptedServer resumed;
        c.start(resumed, listing);
        expectRanges(resumed);
        resumed.expect("REST " + std::to_string(cut), "350 restarting\r\n");
        resumed.expect("RETR " + remote, "150 the rest\r\n")
            .sendData(bytes.substr(cut))
            .then("226 done\r\n");
        resumed.expectPassive(skifftest::extendedPassive());
        resumed.expect("RETR " + remote, "150 from the start\r\n")
            .sendData(bytes)
            .then("426 cut\r\n");
        if (c.takesRemoteTime) {
            resumed.expect("MDTM f.bin", "213 20240314123000\r\n");
        }
        c.end(resumed);
        resumed.expect("QUIT", "221 bye\r\n");
        ran = run(resumed, {"-q", "-C"});
        EXPECT_EQ(ran.exitCode, 0) << describe(ran);
        EXPECT_EQ(localNames(), std::vector<std::string>{"f.bin"});
        EXPECT_TRUE(clitest::readLocalFile(local + "/f.bin") == bytes);
    }
}

// mget into a working folder where a link stands in a file's place: the link is replaced by
// the file, what it led to is untouched.
TEST(CliTree, MgetReplacesALinkInsteadOfWritingThroughIt) {
    clitest::TempFolder folder;
    fs::create_directory(folder / "outside");
    clitest::writeLocalFile(folder / "outside/precious.txt", "precious");
    fs::create_directory(folder / "here");
    fs::create_symlink(folder / "outside/precious.txt", folder / "here/f.txt");
    ScriptedServer server;
    anonymousLogin(server);
    server.expect("PWD", "257 \"/\" is home\r\n");
    expectListing(server, fileLine("f.txt", 3));
    server.expect("TYPE I", "200 binary\r\n");
    server.expectPassive(skifftest::extendedPassive());
    server.expect("RETR f.txt", "150 here\r\n").sendData("new").then("226 done\r\n");
    server.expect("QUIT", "221 bye\r\n");
    server.start();
    clitest::RunOptions options = isolated(folder);
    options.workingFolder = folder / "here";
    auto run = clitest::runSkiff({"-q", urlOf(server), "mget", "*"}, options);
    EXPECT_EQ(run.exitCode, 0) << describe(run);
    EXPECT_TRUE(server.wait()) << server.failure();
    EXPECT_EQ(clitest::readLocalFile(folder / "outside/precious.txt"), "precious");
    EXPECT_FALSE(fs::is_symlink(folder / "here/f.txt"));
    EXPECT_EQ(clitest::readLocalFile(folder / "here/f.txt"), "new");
}

// mirror -R --delete removes what the server lists and the local folder lacks, but never a
// listed name that reaches outside the folder.
TEST(CliTree, MirrorUpDeletesOnlyEntriesOfTheFolder) {
    clitest::TempFolder folder;
    fs::create_directory(folder / "copy");
    clitest::writeLocalFile(folder / "copy/a.txt", "abc");
    ScriptedServer server;
    expectMirrorUpInto(server, fileLine("../outside.txt", 1) + fileLine("a/b", 1) +
                                   fileLine("stale", 1) + fileLine("a.txt", 3));
    server.expect("DELE stale", "250 gone\r\n");
    server.expect("CWD /", "250 ok\r\n");
    server.expect("QUIT", "221 bye\r\n");
    server.start();
    auto run = clitest::runSkiff({"-q", "--delete", urlOf(server), "mirror", "-R", "copy", "/tree"},
                                 isolated(folder));
    EXPECT_EQ(run.exitCode, 0) << describe(run);
    EXPECT_TRUE(server.wait()) << server.failure();
}

// -P 2, both ways: a file the walk has found moves on the other connection while the walk
// goes on; the walk's last listing is held until that transfer has begun.
TEST(CliTree, ParallelTransfersStartWhileTheWalkGoesOn) {
    struct Case {
        const char *what;
        bool up;
        std::vector<std::string> command;
        // The walk up to the folder whose listing is held, and the transfer's command.
        std::function<void(skifftest::Session &walker)> walk;
        const char *transfer;
        std::function<void(skifftest::Session &worker)> move;
    };
    const Case cases[] = {
        {"mirror",
         false,
         {"mirror", "/tree", "copy"},
         [](skifftest::Session &walker) {
             expectMirrorOf(walker, fileLine("a.bin", 5) + folderLine("sub"));
             walker.expect("CWD /tree/sub", "250 ok\r\n");
         },
         "RETR a.bin",
         [](skifftest::Session &worker) { expectDownload(worker, "a.bin", "abcde"); }},
        {"mirror -R",
         true,
         {"mirror", "-R", "copy", "/tree"},
         [](skifftest::Session &walker) {
             expectMirrorUpInto(walker, "");
             walker.expect("MKD sub", "257 made\r\n");
             walker.expect("CWD /tree/sub", "250 ok\r\n");
         },
         "STOR a.bin",
         [](skifftest::Session &worker) {
             worker.expect("TYPE I", "200 binary\r\n");
             worker.expectPassive(skifftest::extendedPassive());
             worker.expect("STOR a.bin", "150 send\r\n").receiveData().then("226 done\r\n");
             worker.expectPrefix("SITE UTIME ", "200 set\r\n");
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        clitest::TempFolder folder;
        if (c.up) {
            fs::create_directories(folder / "copy/sub");
            clitest::writeLocalFile(folder / "copy/a.bin", "abcde");
        }
        ScriptedServer server;
        skifftest::Session &worker = server.nextSession();
        c.walk(server);
        server.awaitCommand(worker, c.transfer);
        server.expectPassive(skifftest::extendedPassive()); // still in type A
        server.expect("LIST", "150 listing\r\n").sendData("").then("226 listed\r\n");
        // Done walking: its connection joins the other, comes back and ends.
        server.expect("PWD", "257 \"/tree/sub\" is here\r\n");
        server.expect("CWD /tree/sub", "250 ok\r\n");
        server.expect("CWD /", "250 ok\r\n");
        server.expect("QUIT", "221 bye\r\n");
        anonymousLogin(worker);
        worker.expect("CWD /tree", "250 ok\r\n");
        c.move(worker);
        worker.expect("QUIT", "221 bye\r\n");
        server.start();

        std::vector<std::string> arguments = {"-q", "-P", "2", urlOf(server)};
        arguments.insert(arguments.end(), c.command.begin(), c.command.end());
        auto run = clitest::runSkiff(arguments, isolated(folder));
        EXPECT_EQ(run.exitCode, 0) << describe(run);
        EXPECT_TRUE(server.wait()) << server.failure();
        EXPECT_EQ(c.up ? worker.dataReceived(0) : clitest::readLocalFile(folder / "copy/a.bin"),
                  "abcde");
    }
}

// -P 2 on a folder of more files than the run holds queued (1024): the walk waits for room,
// so before it goes on to the next folder the other connection has ended the files beyond
// that many. Both connections answer every transfer whichever takes it (empty files whose
// data connections a listener of the test closes at once).
TEST(CliTree, ParallelWalkHoldsABoundedQueue) {
    constexpr int kMostQueued = 1024;
    constexpr int kFiles = kMostQueued + 3000;
    std::string error;
    int dataListener = skifftest::listenOn("127.0.0.1", error);
    ASSERT_GE(dataListener, 0) << error;
    skifftest::StopSignal stopData;
    std::jthread emptyData([&] {
        for (;;) {
            int accepted = -1;
            if (skifftest::acceptOne(dataListener, skifftest::deadlineIn(60000), stopData,
                                     accepted) != skifftest::Outcome::ok) {
                return;
            }
            skifftest::closeDescriptor(accepted);
        }
    });
    std::atomic<int> fetched = 0, unexpected = 0;
    const std::string epsv = "229 Entering Extended Passive Mode (|||" +
                             std::to_string(skifftest::localPort(dataListener)) + "|)\r\n";
    auto answer = [&](const std::string &line) -> skifftest::Reply {
        if (line.starts_with("RETR f")) {
            ++fetched;
            return "150 here\r\n226 done\r\n";
        }
        for (auto [prefix, reply] : {std::pair<std::string, std::string>{"CWD ", "250 ok\r\n"},
                                     {"TYPE I", "200 binary\r\n"},
                                     {"EPSV", epsv},
                                     {"MDTM f", "213 20240314123000\r\n"},
                                     {"PWD", "257 \"/tree/sub\" is here\r\n"},
                                     {"QUIT", "221 bye\r\n"}}) {
            if (line.starts_with(prefix)) {
                return reply;
            }
        }
        ++unexpected;
        return "502 not in the script\r\n";
    };

    clitest::TempFolder folder;
    ScriptedServer server;
    server.setTimeout(60000);
    skifftest::Session &worker = server.nextSession();
    std::string listing;
    for (int k = 0; k < kFiles; k++) {
        listing += fileLine("f" + std::to_string(10000 + k), 0);
    }
    expectMirrorOf(server, listing + folderLine("sub"));
    int fetchedBeforeSub = -1;
    server.expectIf(
        "CWD /tree/sub",
        [&](const std::string &line) {
            fetchedBeforeSub = fetched.load();
            return line == "CWD /tree/sub";
        },
        "250 ok\r\n");
    server.expectPassive(skifftest::extendedPassive());
    server.expect("LIST", "150 listing\r\n").sendData("").then("226 listed\r\n");
    server.answerEvery(answer);
    anonymousLogin(worker);
    worker.answerEvery(answer);
    server.start();

    clitest::RunOptions options = isolated(folder);
    options.limitSeconds = 120;
    auto run =
        clitest::runSkiff({"-q", "-P", "2", urlOf(server), "mirror", "/tree", "copy"}, options);
    stopData.raise();
    emptyData.join();
    EXPECT_EQ(run.exitCode, 0) << describe(run);
    EXPECT_TRUE(server.wait()) << server.failure();
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_EQ(fetched.load(), kFiles);
    EXPECT_GE(fetchedBeforeSub, kFiles - kMostQueued);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder / "copy"), fs::directory_iterator()),
              kFiles + 1);
    skifftest::closeDescriptor(dataListener);
}

// What the user reads names each local file as they know it, never the path beneath an open
// folder or the part file the download goes through: on one connection and with -P 2 (whose
// walking connection holds its last reply until the other has taken the file).
TEST(CliTree, MessagesNameTheLocalFileAsTheUserKnowsIt) {
    struct Case {
        const char *what;
        std::vector<std::string> command;
        bool parallel;
        bool whole; // the local file is there already, whole
        std::function<void(skifftest::Session &walker)> script;
        const char *said; // in what the run wrote to stderr
        std::string local;
    };
    auto fetch = [](skifftest::Session &session) {
        session.expect("TYPE I", "200 binary\r\n");
        session.expectPassive(skifftest::extendedPassive());
        session.expect("RETR a.txt", "150 here\r\n").sendData("abc").then("226 done\r\n");
    };
    const Case cases[] = {
        {"mget",
         {"mget", "*"},
         false,
         false,
         [&](skifftest::Session &walker) {
             anonymousLogin(walker);
             walker.expect("PWD", "257 \"/\" is home\r\n");
             expectListing(walker, fileLine("a.txt", 3));
             fetch(walker);
         },
         "a.txt: 3 bytes received",
         "a.txt"},
        {"mget -C of a whole file",
         {"mget", "-C", "*"},
         false,
         true,
         [](skifftest::Session &walker) {
             anonymousLogin(walker);
             walker.expect("PWD", "257 \"/\" is home\r\n");
             expectListing(walker, fileLine("a.txt", 3));
             walker.expect("TYPE I", "200 binary\r\n");
             walker.expect("SIZE a.txt", "213 3\r\n");
         },
         "a.txt is already complete",
         "a.txt"},
        {"get -r",
         {"get", "-r", "/tree", "copy"},
         false,
         false,
         [](skifftest::Session &walker) {
             expectMirrorOf(walker, fileLine("a.txt", 3));
             expectDownload(walker, "a.txt", "abc");
             walker.expect("CWD /", "250 ok\r\n");
         },
         "copy/a.txt: 3 bytes received",
         "copy/a.txt"},
        {"mget -P 2",
         {"-P", "2", "mget", "*"},
         true,
         false,
         [](skifftest::Session &walker) {
             anonymousLogin(walker);
             walker.expect("PWD", "257 \"/\" is home\r\n");
             walker.expect("PWD", "257 \"/\" is here\r\n");
             expectListing(walker, fileLine("a.txt", 3));
         },
         "a.txt: 3 bytes received",
         "a.txt"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        clitest::TempFolder folder;
        if (c.whole) {
            clitest::writeLocalFile(folder / "a.txt", "abc");
        }
        ScriptedServer server;
        c.script(server);
        if (c.parallel) {
            skifftest::Session &worker = server.nextSession();
            server.awaitCommand(worker, "RETR a.txt");
            server.expect("PWD", "257 \"/\" is here\r\n");
            server.expect("CWD /", "250 ok\r\n");
            anonymousLogin(worker);
            worker.expect("CWD /", "250 ok\r\n");
            fetch(worker);
            worker.expect("QUIT", "221 bye\r\n");
        }
        server.expect("QUIT", "221 bye\r\n");
        server.start();
        std::vector<std::string> arguments = {urlOf(server)};
        arguments.insert(arguments.end(), c.command.begin(), c.command.end());
        auto run = clitest::runSkiff(arguments, isolated(folder));
        EXPECT_EQ(run.exitCode, 0) << describe(run);
        EXPECT_TRUE(server.wait()) << server.failure();
        EXPECT_EQ(clitest::readLocalFile(folder / c.local), "abc");
        EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("/proc/self/fd"), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find(".skiff-part"), std::string::npos) << run.err;
    }
}

// rm -r deletes what the folder lists, never a listed name that reaches outside it, and
// comes back by path.
TEST(CliTree, RecursiveRemovalStaysInTheFolder) {
    clitest::TempFolder folder;
    ScriptedServer server;
    anonymousLogin(server);
    server.expect("DELE x", "550 a folder\r\n");
    server.expect("PWD", "257 \"/\" is home\r\n");
    server.expect("PWD", "257 \"/\" is here\r\n");
    server.expect("CWD /x", "250 ok\r\n");
    expectListing(server, fileLine("../outside.txt", 1) + fileLine("f.txt", 1));
    server.expect("DELE f.txt", "250 gone\r\n");
    server.expect("CWD /", "250 ok\r\n");
    server.expect("CWD /", "250 ok\r\n");
    server.expect("QUIT", "221 bye\r\n");
    server.start();
    auto run = clitest::runSkiff({"-q", urlOf(server), "rm", "-r", "x"}, isolated(folder));
    EXPECT_EQ(run.exitCode, 5) << describe(run);
    EXPECT_NE(run.err.find("no entry of it"), std::string::npos) << run.err;
    EXPECT_TRUE(server.wait()) << server.failure();
}

} // namespace
