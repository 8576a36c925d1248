// The skiff program against the scripted server speaking TLS: what the tool says when the server
// refuses AUTH TLS or only the protection of the data connections, and how often it says it.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "tests/cli/run_skiff.h"
#include "tests/support/scripted_server.h"
#include "tests/support/tls_stream.h"

namespace {

using clitest::describe;
using skifftest::ScriptedServer;

clitest::RunOptions isolated(const clitest::TempFolder &folder) {
    clitest::RunOptions run;
    run.environment = {{"HOME", folder.path()}, {"NETRC", ""}};
    run.workingFolder = folder.path();
    run.leadingArguments = {"--cacert", skifftest::testCaFile()};
    return run;
}

std::string urlOf(const ScriptedServer &server, const std::string &path) {
    return "ftp://bob:secret@127.0.0.1:" + std::to_string(server.port()) + "/" + path;
}

// AUTH TLS and its handshake, PBSZ, then a refused PROT P.
void expectRefusedProtection(ScriptedServer &server) {
    server.greet("220 ready\r\n");
    server.expect("AUTH TLS", "234 go ahead\r\n").startTls();
    server.expect("PBSZ 0", "200 PBSZ=0\r\n");
    server.expect("PROT P", "536 PROT P not offered\r\n");
}

constexpr const char *clearDataNote =
    "skiff: note: the server refused to protect the data connections (536 PROT P not offered); "
    "the login goes over TLS, the data connections in the clear\n";

// A refused PROT P is told as what it is, the password having crossed under TLS; the data then
// moves in the clear. -q leaves the note out, --ssl-reqd fails the run.
TEST(CliTls, ARefusedProtectionOfTheDataIsToldAsSuch) {
    struct Case {
        const char *what;
        std::vector<std::string> options;
        int exitCode;
        std::string err;
    } cases[] = {
        {"by default", {}, 0, clearDataNote},
        {"quiet", {"-q"}, 0, ""},
        {"TLS required",
         {"--ssl-reqd"},
         3,
         "skiff: the server refused to protect the data connections (--ssl-reqd): 536 PROT P not "
         "offered\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        clitest::TempFolder folder;
        ScriptedServer server;
        server.useTls(skifftest::testCertificate("server"));
        expectRefusedProtection(server);
        if (c.exitCode == 0) {
            // The login still goes over TLS.
            server.expect("USER bob", "331 password\r\n");
            server.expect("PASS secret", "230 in\r\n");
            server.expect("FEAT", "211 no features\r\n");
            server.expect("TYPE I", "200 binary\r\n");
            server.expect("SIZE a.txt", "213 5\r\n");
            server.expectPassive(skifftest::extendedPassive());
            server.expect("RETR a.txt", "150 here\r\n").sendData("plain").then("226 done\r\n");
        }
        server.expect("QUIT", "221 bye\r\n");
        server.start();

        std::vector<std::string> arguments = c.options;
        arguments.insert(arguments.end(), {urlOf(server, "a.txt"), "-"});
        auto run = clitest::runSkiff(arguments, isolated(folder));
        EXPECT_EQ(run.exitCode, c.exitCode) << describe(run);
        if (c.exitCode == 0) {
            EXPECT_EQ(run.out, "plain");
            // The summary line follows the note unless -q.
            EXPECT_TRUE(run.err.starts_with(c.err)) << run.err;
            EXPECT_EQ(run.err.find("crosses in the clear"), std::string::npos) << run.err;
        } else {
            EXPECT_EQ(run.err, c.err);
        }
        EXPECT_TRUE(server.wait()) << server.failure();
    }
}

// The note of a refused AUTH TLS comes once in a run, also when the run connects again, and
// never with -q.
TEST(CliTls, TheNoteOfARefusalComesOncePerRun) {
    for (bool quiet : {false, true}) {
        SCOPED_TRACE(quiet ? "quiet" : "not quiet");
        clitest::TempFolder folder;
        ScriptedServer first;
        ScriptedServer second;
        for (ScriptedServer *server : {&first, &second}) {
            server->greet("220 ready\r\n");
            server->expect("AUTH TLS", "500 no TLS here\r\n");
            server->expect("USER bob", "331 password\r\n");
            server->expect("PASS secret", "230 in\r\n");
            server->expect("FEAT", "211 no features\r\n");
            server->expect("PWD", "257 \"/\"\r\n");
            server->expect("TYPE A", "200 text\r\n");
            server->expectPassive(skifftest::extendedPassive());
            server->expect("LIST", "150 listing\r\n").sendData("").then("226 done\r\n");
            server->expect("QUIT", "221 bye\r\n");
            server->start();
        }
        std::vector<std::string> arguments;
        if (quiet) {
            arguments.push_back("-q");
        }
        // Two URLs of different servers: two connections, one after the other.
        arguments.insert(arguments.end(), {urlOf(first, ""), urlOf(second, "")});
        auto run = clitest::runSkiff(arguments, isolated(folder));
        EXPECT_EQ(run.exitCode, 0) << describe(run);
        const std::string note = "skiff: note: the server refused AUTH TLS (500 no TLS here); "
                                 "going on without TLS, the password crosses in the clear\n";
        EXPECT_EQ(run.err, quiet ? "" : note);
        EXPECT_TRUE(first.wait()) << first.failure();
        EXPECT_TRUE(second.wait()) << second.failure();
    }
}

// A refusal after a connection that got TLS is still told: it is news.
TEST(CliTls, ARefusalAfterAConnectionUnderTlsIsTold) {
    clitest::TempFolder folder;
    ScriptedServer secure;
    ScriptedServer clear;
    secure.useTls(skifftest::testCertificate("server"));
    secure.greet("220 ready\r\n");
    secure.expect("AUTH TLS", "234 go ahead\r\n").startTls();
    secure.expect("PBSZ 0", "200 PBSZ=0\r\n");
    secure.expect("PROT P", "200 protected\r\n").protectData();
    clear.greet("220 ready\r\n");
    clear.expect("AUTH TLS", "500 no TLS here\r\n");
    for (ScriptedServer *server : {&secure, &clear}) {
        server->expect("USER bob", "331 password\r\n");
        server->expect("PASS secret", "230 in\r\n");
        server->expect("FEAT", "211 no features\r\n");
        server->expect("PWD", "257 \"/\"\r\n");
        server->expect("TYPE A", "200 text\r\n");
        server->expectPassive(skifftest::extendedPassive());
        server->expect("LIST", "150 listing\r\n").sendData("").then("226 done\r\n");
        server->expect("QUIT", "221 bye\r\n");
        server->start();
    }
    auto run = clitest::runSkiff({urlOf(secure, ""), urlOf(clear, "")}, isolated(folder));
    EXPECT_EQ(run.exitCode, 0) << describe(run);
    EXPECT_EQ(run.err, "skiff: note: the server refused AUTH TLS (500 no TLS here); going on "
                       "without TLS, the password crosses in the clear\n");
    EXPECT_TRUE(secure.wait()) << secure.failure();
    EXPECT_TRUE(clear.wait()) << clear.failure();
}

// A server that asks for a client certificate and ends the handshake when none comes: the
// tool says so and names the options that give one. Under TLS 1.2 the alert ends the
// handshake; under 1.3 it comes once the client's side is done, with the first reply.
TEST(CliTls, AServerThatWantsAClientCertificateIsToldOfIt) {
    struct Case {
        const char *what;
        int maxVersion;
        bool implicit;
    };
    const Case cases[] = {
        {"TLS 1.2", TLS1_2_VERSION, false},
        {"TLS 1.3", 0, false},
        {"TLS 1.3 before the greeting", 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        clitest::TempFolder folder;
        ScriptedServer server;
        skifftest::TlsServerOptions asking = skifftest::testCertificate("server");
        asking.maxVersion = c.maxVersion;
        asking.clientCa = skifftest::testCaFile();
        server.useTls(asking, c.implicit);
        server.greet("220 ready\r\n");
        if (!c.implicit) {
            server.expect("AUTH TLS", "234 go ahead\r\n").startTls();
        }
        server.start();
        const std::string url =
            c.implicit ? "ftps://bob:secret@127.0.0.1:" + std::to_string(server.port()) + "/"
                       : urlOf(server, "");
        auto run = clitest::runSkiff({url, "ls"}, isolated(folder));
        server.wait(); // fails: its handshake found no certificate
        EXPECT_NE(server.failure().find("TLS handshake"), std::string::npos) << server.failure();
        EXPECT_EQ(run.exitCode, 3) << describe(run);
        EXPECT_NE(run.err.find("TLS failed: TLS handshake failed: the server asked for a client "
                               "certificate and none was given (give one with --cert and --key)"),
                  std::string::npos)
            << describe(run);
    }
}

// --max-time bounds the TLS handshake too: one that trickles in (a record announced at its full
// size, a byte of it every 100 ms) never lets a receive reach --timeout.
TEST(CliTls, MaxTimeBoundsTheHandshake) {
    clitest::TempFolder folder;
    ScriptedServer server;
    server.setTimeout(35000);
    server.greet("220 ready\r\n");
    server.expect("AUTH TLS", "234 go ahead\r\n");
    server.stall(100); // apart from the reply, which would be taken for bytes in the clear
    server.send(
        skifftest::endlessly(std::string("\x16\x03\x03\x40\x00", 5), std::string(1, '\0'), 100));
    server.start();

    clitest::RunOptions run = isolated(folder);
    run.timeoutSeconds = 5;
    auto began = std::chrono::steady_clock::now();
    auto result = clitest::runSkiff({"--max-time", "1", urlOf(server, "")}, run);
    // Without the bound the handshake would read the record's 16 KiB for half an hour.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
    EXPECT_EQ(result.exitCode, 6) << describe(result);
    EXPECT_EQ(result.err, "skiff: TLS handshake: stopped after --max-time 1 s\n");
}

// The same for ftps://, whose handshake comes before the greeting.
TEST(CliTls, MaxTimeBoundsAnImplicitHandshake) {
    clitest::TempFolder folder;
    ScriptedServer server;
    server.setTimeout(35000);
    server.send(
        skifftest::endlessly(std::string("\x16\x03\x03\x40\x00", 5), std::string(1, '\0'), 100));
    server.start();

    clitest::RunOptions run = isolated(folder);
    run.timeoutSeconds = 5;
    run.leadingArguments.clear();
    auto result = clitest::runSkiff(
        {"--max-time", "1", "ftps://127.0.0.1:" + std::to_string(server.port()) + "/"}, run);
    EXPECT_EQ(result.exitCode, 6) << describe(result);
    EXPECT_EQ(result.err, "skiff: TLS handshake: stopped after --max-time 1 s\n");
}

} // namespace
