// The engine over several connections of the scripted server: a later connection refusing
// AUTH TLS, a server that takes one connection, a connection dropped mid-file whose job goes
// back to the queue and resumes with REST on a new connection.
#include "skiff/engine/queue.hpp"

#include <gtest/gtest.h>

#include "tests/engine/engine_fixture.h"
#include "tests/support/tls_stream.h"

using skifftest::ScriptedServer;
using skifftest::Session;

namespace {

using namespace enginetest;

void expectTlsLogin(Session &session) {
    session.greet("220 scripted\r\n");
    session.expect("AUTH TLS", "234 go ahead\r\n").startTls();
    session.expect("PBSZ 0", "200 PBSZ=0\r\n");
    session.expect("PROT P", "200 protected\r\n").protectData();
    session.expect("USER anna", "331 password\r\n");
    session.expect("PASS secret", "230 in\r\n");
}

// The first connection went over TLS; the second is refused AUTH TLS: it never sends the
// password, and the run fails with the reason rather than going on in the clear.
TEST(EnginePool, ALaterConnectionRefusedTlsNeverLogsInInTheClear) {
    const std::string bytes = sample(5000);
    Folder folder;
    ScriptedServer server;
    server.useTls(skifftest::testCertificate("server"));
    expectTlsLogin(server);
    Session &second = server.nextSession();
    second.greet("220 scripted\r\n");
    second.expect("AUTH TLS", "502 not on this one\r\n");
    second.expect("QUIT", "221 bye\r\n");
    server.expect("QUIT", "221 bye\r\n");
    server.start();

    engine::server who = serverOf(server);
    who.tls.mode = engine::tls_mode::attempt;
    who.tls.ca_file = skifftest::testCaFile();
    {
        skiff::library library;
        engine::pool pool(library, who, {.max_connections = 2});
        skiff::result<engine::lease> first = pool.acquire({});
        ASSERT_TRUE(first) << first.error().text;
        skiff::result<engine::lease> refused = pool.acquire({});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, skiff::errc::tls);
        EXPECT_NE(refused.error().text.find("does not log in in the clear"), std::string::npos)
            << refused.error().text;
        first.value().discard();
    }
    EXPECT_TRUE(server.wait()) << server.failure();
    EXPECT_EQ(second.controlReceived().find("PASS"), std::string::npos);
}

// A server that takes a single connection: the second connect is refused, the pool goes on
// over the one it has, and both files arrive.
TEST(EnginePool, AServerThatTakesOneConnectionGetsEveryJobOverIt) {
    // The two files are alike: which worker's job goes first is not fixed.
    const std::string bytes = sample(3000);
    Folder folder;
    ScriptedServer server;
    login(server);
    for (int file = 0; file < 2; file++) {
        server.expect("TYPE I", "200 binary\r\n");
        server.expectPrefix("SIZE ", "213 3000\r\n");
        server.expectPassive(skifftest::extendedPassive());
        server.expectPrefix("RETR ", "150 here\r\n").sendData(bytes).then("226 done\r\n");
    }
    server.expect("QUIT", "221 bye\r\n");
    server.start();

    RunOutcome run = runJobs(serverOf(server),
                             {getJob("a.bin", folder / "a.bin"), getJob("b.bin", folder / "b.bin")},
                             quickRetries(0, 2), 2);
    EXPECT_TRUE(server.wait()) << server.failure();
    EXPECT_TRUE(run.outcome.ok()) << run.firstFailure();
    EXPECT_TRUE(readFile(folder / "a.bin") == bytes);
    EXPECT_TRUE(readFile(folder / "b.bin") == bytes);
    EXPECT_TRUE(run.noted("the server took 1 connections")) << run.events.size();
}

// The first connection breaks during RETR; its job goes back to the queue, and the new
// connection asks for the rest with REST.
TEST(EnginePool, ADroppedConnectionsJobResumesOnANewOne) {
    const std::string bytes = sample(200000);
    const std::size_t cut = 70000;
    Folder folder;
    ScriptedServer server;
    login(server);
    expectRetr(server, "f.bin", "213 200000\r\n");
    // Held open a moment before the reset, so the client has the bytes (a reset drops what
    // is still unread).
    server.expect("RETR f.bin", "150 here\r\n")
        .sendData(bytes.substr(0, cut))
        .stallData(300)
        .resetData();
    server.closeControl();
    Session &again = server.nextSession();
    login(again);
    expectRetr(again, "f.bin", "213 200000\r\n");
    again.expect("REST " + std::to_string(cut), "350 restarting\r\n");
    again.expect("RETR f.bin", "150 here\r\n").sendData(bytes.substr(cut)).then("226 done\r\n");
    again.expect("QUIT", "221 bye\r\n");
    server.start();

    // Without --retry: a lost connection is not the job's fault, so it goes back once.
    RunOutcome run = runJobs(serverOf(server), {getJob("f.bin", folder / "f.bin")});
    EXPECT_TRUE(server.wait()) << server.failure();
    EXPECT_TRUE(run.outcome.ok()) << run.firstFailure();
    EXPECT_TRUE(readFile(folder / "f.bin") == bytes);
    bool retried = false;
    for (const engine::event &e : run.events) {
        retried = retried || e.kind == engine::event_kind::retrying;
    }
    EXPECT_TRUE(retried);
}

} // namespace
