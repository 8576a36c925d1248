// The engine over several connections of the scripted server: a later connection refusing
// AUTH TLS, a server that takes one connection, a connection dropped mid-file whose job goes
// back to the queue and resumes with REST on a new connection, connects past the bound
// waiting their turn.
#include "skiff/engine/queue.hpp"

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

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
    session.expect("FEAT", "211 no features\r\n");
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

// A connection the caller lends serves the run's jobs and comes back whole; one that broke
// comes back as nothing (the pool closed it). One to be lent once the caller's walk is done
// counts under the cap from the start: a server that takes no further connection leaves the
// job waiting for it, not failed.
TEST(EnginePool, ALentConnectionServesJobsAndComesBack) {
    enum class Lent { atOnce, breaking, later };
    for (Lent lent : {Lent::atOnce, Lent::breaking, Lent::later}) {
        SCOPED_TRACE(lent == Lent::atOnce     ? "it stays whole"
                     : lent == Lent::breaking ? "it breaks"
                                              : "lent later");
        const bool breaks = lent == Lent::breaking;
        ScriptedServer server;
        login(server);
        server.expect("NOOP", "200 ok\r\n");
        if (breaks) {
            server.closeControl();
        } else {
            server.expect("QUIT", "221 bye\r\n");
        }
        server.start();
        skiff::library library;
        skiff::session own(library, "127.0.0.1", server.port());
        own.login("anna", "secret");
        FTPHandle *handle = own.release();
        FTPHandle *back = nullptr;
        {
            engine::pool pool(library, serverOf(server),
                              {.max_connections = lent == Lent::later ? 2 : 1});
            if (lent == Lent::later) {
                pool.will_lend(false);
            } else {
                pool.lend(handle, false);
            }
            engine::queue queue(pool, quickRetries(0));
            engine::job steps;
            steps.kind = engine::job_kind::call;
            steps.steps = [&](skiff::session &connection, int) {
                EXPECT_EQ(connection.native_handle(), handle);
                connection.noop();
                if (breaks) {
                    connection.noop(); // the server has gone: the connection is lost
                }
            };
            ASSERT_TRUE(queue.add(steps));
            if (lent == Lent::later) {
                // The further connect is refused (the script has no session for it).
                queue.start();
                bool lowered = false;
                for (int waited = 0; !lowered && waited < 100; ++waited) {
                    queue.poll_for(std::chrono::milliseconds(100), [&](const engine::event &e) {
                        EXPECT_NE(e.kind, engine::event_kind::failed) << e.result.failure.text;
                        lowered =
                            lowered || (e.kind == engine::event_kind::note &&
                                        e.text.find("took 1 connections") != std::string::npos);
                    });
                }
                ASSERT_TRUE(lowered);
                EXPECT_EQ(queue.unfinished(), 1u);
                pool.lend(handle, false);
            }
            EXPECT_EQ(queue.finish().ok(), !breaks);
            back = pool.take_back();
        }
        if (breaks) {
            EXPECT_EQ(back, nullptr);
        } else {
            EXPECT_EQ(back, handle);
            skiff::session returned(library, back); // quits it
        }
        EXPECT_TRUE(server.wait()) << server.failure();
    }
}

// The client certificate is part of who a connection is: every connection of a pool whose
// server record names one shows it to a server that asks, and a record without one is a
// different server (its connection is refused there).
TEST(EnginePool, EveryConnectionShowsTheRecordsClientCertificate) {
    skifftest::TlsServerOptions asking = skifftest::testCertificate("server");
    asking.clientCa = skifftest::testCaFile();
    ScriptedServer server;
    server.useTls(asking);
    expectTlsLogin(server);
    server.expect("QUIT", "221 bye\r\n");
    Session &second = server.nextSession();
    expectTlsLogin(second);
    second.expect("QUIT", "221 bye\r\n");
    server.start();

    engine::server who = serverOf(server);
    who.tls.mode = engine::tls_mode::required;
    who.tls.ca_file = skifftest::testCaFile();
    engine::server withCertificate = who;
    withCertificate.tls.cert_file = skifftest::testCertificateFile("client.pem");
    withCertificate.tls.key_file = skifftest::testCertificateFile("client-encrypted.key");
    withCertificate.tls.key_passphrase = skifftest::kTestKeyPassphrase;
    EXPECT_FALSE(who == withCertificate);
    {
        skiff::library library;
        engine::pool pool(library, withCertificate, {.max_connections = 2});
        skiff::result<engine::lease> first = pool.acquire({});
        ASSERT_TRUE(first) << first.error().text;
        skiff::result<engine::lease> other = pool.acquire({});
        ASSERT_TRUE(other) << other.error().text;
    }
    EXPECT_TRUE(server.wait()) << server.failure();

    ScriptedServer asks;
    asks.useTls(asking);
    asks.greet("220 scripted\r\n");
    asks.expect("AUTH TLS", "234 go ahead\r\n").startTls();
    asks.start();
    who.port = asks.port();
    {
        skiff::library library;
        engine::pool pool(library, who);
        skiff::result<engine::lease> refused = pool.acquire({});
        ASSERT_FALSE(refused);
        EXPECT_EQ(asks.wireReceived().find("USER"), std::string::npos);
    }
    asks.wait();
    EXPECT_NE(asks.failure().find("TLS handshake"), std::string::npos) << asks.failure();
}

// Workers that meet once every one of them holds a connection of its own: no job ends (and
// gives its connection to another) before all have connected. Bounded, so a fault fails
// rather than hangs.
class AllConnected {
  public:
    explicit AllConnected(int count) : count_(count) {}
    void arrive() {
        std::unique_lock hold(lock_);
        arrived_++;
        met_.notify_all();
        if (!met_.wait_for(hold, std::chrono::seconds(10), [&] { return arrived_ >= count_; })) {
            throw skiff::error(skiff::errc::usage, 0, "not every worker got a connection");
        }
    }

  private:
    std::mutex lock_;
    std::condition_variable met_;
    int count_;
    int arrived_ = 0;
};

// Six workers starting together on a pool that connects two at a time: the server never
// sees more than two logins under way, and every job runs on a connection of its own.
TEST(EnginePool, ConnectsWaitTheirTurnUnderTheBound) {
    constexpr int kWorkers = 6;
    ScriptedServer server;
    server.countBefore("FEAT");
    login(server);
    server.expect("QUIT", "221 bye\r\n");
    for (int more = 1; more < kWorkers; more++) {
        Session &next = server.nextSession();
        // Held a moment, so that connects past the bound would be seen side by side.
        next.stall(50);
        login(next);
        next.expect("QUIT", "221 bye\r\n");
    }
    server.start();
    {
        skiff::library library;
        engine::pool pool(library, serverOf(server),
                          {.max_connections = kWorkers, .connects_at_once = 2});
        engine::queue queue(pool, quickRetries(0, kWorkers));
        AllConnected all(kWorkers);
        for (int job = 0; job < kWorkers; job++) {
            engine::job steps;
            steps.kind = engine::job_kind::call;
            steps.steps = [&](skiff::session &, int) { all.arrive(); };
            ASSERT_TRUE(queue.add(steps));
        }
        engine::summary outcome = queue.finish();
        EXPECT_TRUE(outcome.ok()) << outcome.failures[0].failure.text;
        EXPECT_EQ(outcome.overall.files_done, static_cast<uint64_t>(kWorkers));
    }
    EXPECT_TRUE(server.wait()) << server.failure();
    EXPECT_EQ(server.mostAtOnceBefore(), 2);
}

// A stop reaches a worker waiting for its turn to connect: it ends at once, while the
// connect ahead of it still waits for the server (and no connect of its own was made).
TEST(EnginePool, AStopEndsAWaitForATurnToConnect) {
    ScriptedServer server;
    login(server);
    server.expect("QUIT", "221 bye\r\n");
    Session &slow = server.nextSession();
    slow.greet("220 scripted\r\n");
    slow.expect("USER anna", "");
    slow.stall(1000); // the reply to USER comes late
    slow.send("331 password\r\n");
    slow.expect("PASS secret", "230 in\r\n");
    slow.expect("FEAT", "211 no features\r\n");
    slow.expect("QUIT", "221 bye\r\n");
    Session &third = server.nextSession(); // taken once the stopped wait is over
    login(third);
    third.expect("QUIT", "221 bye\r\n");
    server.start();
    {
        skiff::library library;
        engine::pool pool(library, serverOf(server), {.max_connections = 3, .connects_at_once = 1});
        skiff::result<engine::lease> first = pool.acquire({});
        ASSERT_TRUE(first) << first.error().text;
        std::future<skiff::result<engine::lease>> connecting =
            std::async(std::launch::async, [&] { return pool.acquire({}); });
        while (slow.controlReceived().find("USER") == std::string::npos) {
            std::this_thread::yield(); // until the second connect is under way
        }
        std::stop_source stop;
        std::future<skiff::result<engine::lease>> waiting =
            std::async(std::launch::async, [&] { return pool.acquire(stop.get_token()); });
        // Under the cap, it waits for the connect ahead of it rather than connecting too.
        ASSERT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
        stop.request_stop();
        skiff::result<engine::lease> stopped = waiting.get();
        EXPECT_NE(connecting.wait_for(std::chrono::seconds(0)), std::future_status::ready);
        ASSERT_FALSE(stopped);
        EXPECT_EQ(stopped.error().kind, skiff::errc::aborted);
        skiff::result<engine::lease> second = connecting.get();
        EXPECT_TRUE(second) << second.error().text;
        skiff::result<engine::lease> last = pool.acquire({});
        EXPECT_TRUE(last) << last.error().text;
    }
    EXPECT_TRUE(server.wait()) << server.failure();
}

} // namespace
