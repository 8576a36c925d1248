// mirror --checksum both ways on the scripted server: a file of the same size is moved when
// the server's digest differs from the local file's (or its reply is no digest), left when
// they agree, and left by size alone, with one notice, on a server without digests; --verify
// on many connections tells of such a server once too.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/cli/run_skiff.h"
#include "tests/support/loopback.h"
#include "tests/support/scripted_server.h"

namespace {

namespace fs = std::filesystem;
using clitest::describe;
using skifftest::ScriptedServer;

const std::string kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const std::string kXyz = "3608bca1e44ea6c4d268eb6db02260269892c0b42b86bbf1e77a6fa16c3c9282";
const std::string kNoDigest = "the server offers no digest";

clitest::RunOptions isolated(const clitest::TempFolder &folder) {
    clitest::RunOptions run;
    run.environment = {{"HOME", folder.path()}, {"NETRC", ""}};
    run.workingFolder = folder.path();
    run.leadingArguments = {"--no-ssl"};
    return run;
}

std::string urlOf(const ScriptedServer &server) {
    return "ftp://127.0.0.1:" + std::to_string(server.port()) + "/";
}

void login(skifftest::Session &server, const std::string &features) {
    server.greet("220 scripted\r\n");
    server.expect("USER anonymous", "331 password\r\n");
    server.expect("PASS anonymous@", "230 in\r\n");
    server.expect("FEAT", "211-Features:\r\n" + features + "211 End\r\n");
}

void expectListing(ScriptedServer &server, const std::string &lines) {
    server.expect("TYPE A", "200 text\r\n");
    server.expectPassive(skifftest::extendedPassive());
    server.expect("LIST", "150 listing\r\n").sendData(lines).then("226 listed\r\n");
}

std::string fileLine(const std::string &name, size_t size) {
    return "-rw-r--r-- 1 u g " + std::to_string(size) + " Mar 14 12:30 " + name + "\r\n";
}

// `mirror /tree copy` up to the listing of /tree.
void expectMirrorDown(ScriptedServer &server, const std::string &features,
                      const std::string &listing) {
    login(server, features);
    server.expect("PWD", "257 \"/\" is home\r\n");
    server.expect("CWD /tree", "250 ok\r\n");
    server.expect("PWD", "257 \"/tree\" is here\r\n");
    server.expect("CWD /tree", "250 ok\r\n");
    expectListing(server, listing);
}

std::string hashReply(const std::string &digest, const std::string &name) {
    return "213 SHA-256 0-3 " + digest + " " + name + "\r\n";
}

// The local copy holds "abc", the server "xyz" of the same size and listed time.
TEST(CliChecksum, MirrorDownMovesAFileOfTheSameSizeOnlyWhenItsDigestDiffers) {
    struct Case {
        const char *behaviour;
        bool checksum;
        std::string hashReply; // empty: no HASH is sent
        bool moved;
    };
    const Case cases[] = {
        {"without --checksum the size decides: nothing asked", false, "", false},
        {"equal digests move nothing", true, hashReply(kAbc, "f.txt"), false},
        {"a differing digest moves the file", true, hashReply(kXyz, "f.txt"), true},
        {"a reply that is no digest proves nothing: moved", true, "213 no digest here\r\n", true},
        {"a digest the server cannot give: moved", true, "451 cannot read it now\r\n", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.behaviour);
        clitest::TempFolder folder;
        fs::create_directory(folder / "copy");
        clitest::writeLocalFile(folder / "copy/f.txt", "abc");
        ScriptedServer server;
        expectMirrorDown(server, " HASH SHA-256*\r\n", fileLine("f.txt", 3));
        if (!c.hashReply.empty()) {
            server.expect("HASH f.txt", c.hashReply);
        }
        if (c.moved) {
            server.expect("TYPE I", "200 binary\r\n");
            server.expectPassive(skifftest::extendedPassive());
            server.expect("RETR f.txt", "150 here\r\n").sendData("xyz").then("226 done\r\n");
            server.expect("MDTM f.txt", "213 20240314123000\r\n");
        }
        server.expect("CWD /", "250 ok\r\n");
        server.expect("QUIT", "221 bye\r\n");
        server.start();
        std::vector<std::string> arguments = {"-q", urlOf(server), "mirror", "/tree", "copy"};
        if (c.checksum) {
            arguments.insert(arguments.begin(), "--checksum");
        }
        auto run = clitest::runSkiff(arguments, isolated(folder));
        EXPECT_EQ(run.exitCode, 0) << describe(run);
        EXPECT_TRUE(server.wait()) << server.failure();
        EXPECT_EQ(clitest::readLocalFile(folder / "copy/f.txt"), c.moved ? "xyz" : "abc");
    }
}

// mirror -R: the local "xyz" goes up over the server's "abc" of the same size only when the
// digests differ.
TEST(CliChecksum, MirrorUpMovesAFileOnlyWhenItsDigestDiffers) {
    for (bool differs : {false, true}) {
        SCOPED_TRACE(differs ? "digests differ" : "digests agree");
        clitest::TempFolder folder;
        fs::create_directory(folder / "copy");
        clitest::writeLocalFile(folder / "copy/f.txt", "xyz");
        ScriptedServer server;
        login(server, " HASH SHA-256*\r\n MFMT\r\n");
        server.expect("PWD", "257 \"/\" is home\r\n");
        server.expect("CWD /", "250 ok\r\n");
        server.expect("CWD tree", "250 ok\r\n");
        server.expect("PWD", "257 \"/tree\" is here\r\n");
        server.expect("CWD /tree", "250 ok\r\n");
        expectListing(server, fileLine("f.txt", 3));
        server.expect("HASH f.txt", hashReply(differs ? kAbc : kXyz, "f.txt"));
        if (differs) {
            server.expect("TYPE I", "200 binary\r\n");
            server.expectPassive(skifftest::extendedPassive());
            server.expect("STOR f.txt", "150 go\r\n").receiveData().then("226 done\r\n");
            server.expectPrefix("MFMT ", "213 dated\r\n");
        }
        server.expect("CWD /", "250 ok\r\n");
        server.expect("QUIT", "221 bye\r\n");
        server.start();
        auto run = clitest::runSkiff(
            {"-q", "--checksum", urlOf(server), "mirror", "-R", "copy", "/tree"}, isolated(folder));
        EXPECT_EQ(run.exitCode, 0) << describe(run);
        EXPECT_TRUE(server.wait()) << server.failure();
        EXPECT_EQ(server.dataConnections(), differs ? 2u : 1u);
        if (differs && server.dataConnections() == 2) {
            EXPECT_EQ(server.dataReceived(1), "xyz");
        }
    }
}

// A server without a digest command: said once for the whole mirror, and size and time
// decide as without --checksum.
TEST(CliChecksum, AServerWithoutDigestsIsToldOfOnceAndSizesDecide) {
    clitest::TempFolder folder;
    fs::create_directory(folder / "copy");
    clitest::writeLocalFile(folder / "copy/f.txt", "abc");
    clitest::writeLocalFile(folder / "copy/g.txt", "abcd");
    ScriptedServer server;
    expectMirrorDown(server, " SIZE\r\n", fileLine("f.txt", 3) + fileLine("g.txt", 4));
    server.expect("CWD /", "250 ok\r\n");
    server.expect("QUIT", "221 bye\r\n");
    server.start();
    auto run = clitest::runSkiff({"--checksum", urlOf(server), "mirror", "/tree", "copy"},
                                 isolated(folder));
    EXPECT_EQ(run.exitCode, 0) << describe(run);
    EXPECT_TRUE(server.wait()) << server.failure();
    const size_t first = run.err.find(kNoDigest);
    ASSERT_NE(first, std::string::npos) << run.err;
    EXPECT_EQ(run.err.find(kNoDigest, first + 1), std::string::npos) << run.err;
    EXPECT_EQ(clitest::readLocalFile(folder / "copy/f.txt"), "abc");
}

// --verify with -P 3 on a server without digests: said once for the run, however many
// connections and files. Every connection answers whichever file it is given; one data
// listener of the test serves all of them the same bytes.
TEST(CliChecksum, VerifyOnManyConnectionsTellsOfMissingDigestsOnce) {
    constexpr int kFiles = 6;
    std::string error;
    int dataListener = skifftest::listenOn("127.0.0.1", error);
    ASSERT_GE(dataListener, 0) << error;
    skifftest::StopSignal stopData;
    std::jthread serveData([&] {
        for (;;) {
            int accepted = -1;
            if (skifftest::acceptOne(dataListener, skifftest::deadlineIn(20000), stopData,
                                     accepted) != skifftest::Outcome::ok) {
                return;
            }
            skifftest::sendAll(accepted, "abc", skifftest::deadlineIn(5000), stopData);
            skifftest::closeDescriptor(accepted);
        }
    });
    std::atomic<int> fetched = 0, unexpected = 0;
    // No file is sent until all three connections have come to files: one that took them all
    // before the others got one would leave a connection of the script unused.
    std::mutex typedLock;
    std::condition_variable allTyped;
    int typed = 0;
    const std::string epsv = "229 Entering Extended Passive Mode (|||" +
                             std::to_string(skifftest::localPort(dataListener)) + "|)\r\n";
    auto answer = [&](const std::string &line) -> skifftest::Reply {
        if (line.starts_with("TYPE I")) {
            std::lock_guard guard(typedLock);
            typed++;
            allTyped.notify_all();
            return "200 binary\r\n";
        }
        if (line.starts_with("RETR f")) {
            std::unique_lock guard(typedLock);
            allTyped.wait_for(guard, std::chrono::seconds(10), [&] { return typed >= 3; });
            ++fetched;
            return "150 here\r\n226 done\r\n";
        }
        for (auto [prefix, reply] : {std::pair<std::string, std::string>{"CWD /", "250 ok\r\n"},
                                     {"EPSV", epsv},
                                     {"PWD", "257 \"/\" is here\r\n"},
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
    std::string listing;
    for (int k = 0; k < kFiles; k++) {
        listing += fileLine("f" + std::to_string(k), 3);
    }
    login(server, " SIZE\r\n");
    server.expect("PWD", "257 \"/\" is home\r\n");
    server.expect("PWD", "257 \"/\" is here\r\n");
    expectListing(server, listing);
    server.answerEvery(answer);
    for (int worker = 0; worker < 2; worker++) {
        skifftest::Session &other = server.nextSession();
        login(other, " SIZE\r\n");
        other.answerEvery(answer);
    }
    server.start();
    auto run = clitest::runSkiff({"-q", "--verify", "-P", "3", urlOf(server), "mget", "f*"},
                                 isolated(folder));
    stopData.raise();
    serveData.join();
    skifftest::closeDescriptor(dataListener);
    EXPECT_EQ(run.exitCode, 0) << describe(run);
    EXPECT_TRUE(server.wait()) << server.failure();
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_EQ(fetched.load(), kFiles);
    const size_t first = run.err.find(kNoDigest);
    ASSERT_NE(first, std::string::npos) << run.err;
    EXPECT_EQ(run.err.find(kNoDigest, first + 1), std::string::npos) << run.err;
}

// --dry-run names the files it would compare and asks the server nothing about them.
TEST(CliChecksum, ADryRunNamesTheFilesItWouldCompare) {
    clitest::TempFolder folder;
    fs::create_directory(folder / "copy");
    clitest::writeLocalFile(folder / "copy/f.txt", "abc");
    ScriptedServer server;
    expectMirrorDown(server, " HASH SHA-256*\r\n", fileLine("f.txt", 3) + fileLine("new.txt", 1));
    server.expect("CWD /", "250 ok\r\n");
    server.expect("QUIT", "221 bye\r\n");
    server.start();
    auto run = clitest::runSkiff(
        {"-q", "--checksum", "--dry-run", urlOf(server), "mirror", "/tree", "copy"},
        isolated(folder));
    EXPECT_EQ(run.exitCode, 0) << describe(run);
    EXPECT_TRUE(server.wait()) << server.failure();
    EXPECT_EQ(run.out, "compare /tree/f.txt\nget /tree/new.txt\n");
}

} // namespace
