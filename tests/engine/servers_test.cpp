// The engine against the real servers (and their TLS variants): 8 workers getting and putting
// many files, and one file in 8 segments, byte for byte. Also run under ThreadSanitizer.
#include "skiff/engine/queue.hpp"

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "tests/engine/engine_fixture.h"
#include "tests/support/real_server.h"

namespace {

using namespace enginetest;

// Tests build a list of jobs and hand it to run(), which carries it out against the server that
// SetUp describes in who. SetUp asks for the server's engine folder anew before each test, so
// remote paths begin with /engine/.
class EngineOnRealServer : public skifftest::RealServerTest {
  protected:
    void SetUp() override {
        RealServerTest::SetUp();
        // A skip or failure in the base SetUp only returns from that call, so it has to be checked
        // here before server is used.
        if (IsSkipped() || HasFailure()) {
            return;
        }
        ASSERT_TRUE(server.freshFolder("engine"));
        who.host = server.host;
        who.port = server.port;
        who.user = server.user;
        who.password = server.password;
        // Without a CA file who.tls keeps its defaults; with one TLS is demanded, so a connection
        // cannot quietly fall back to plain text.
        if (!server.caFile.empty()) {
            who.tls.mode =
                server.implicitTls ? engine::tls_mode::implicit : engine::tls_mode::required;
            who.tls.ca_file = server.caFile;
        }
    }

    // Each call makes its own pool and queue, with as many workers as connections, so no worker
    // has to wait for another's connection. Every add comes before finish(), whose callback
    // gathers the events.
    RunOutcome run(std::vector<engine::job> jobs, int connections) {
        skiff::library library;
        engine::pool pool(library, who, {.max_connections = connections});
        engine::queue_options options;
        options.workers = connections;
        engine::queue queue(pool, options);
        for (engine::job &work : jobs) {
            EXPECT_TRUE(queue.add(std::move(work)));
        }
        RunOutcome outcome;
        outcome.outcome =
            queue.finish([&](const engine::event &e) { outcome.events.push_back(e); });
        return outcome;
    }

    engine::server who;
    Folder folder;
};

TEST_F(EngineOnRealServer, EightConnectionsMoveManyFilesByteExact) {
    std::map<std::string, std::string> files;
    std::vector<engine::job> gets, puts;
    for (int k = 0; k < 40; k++) {
        std::string name = "f" + std::to_string(k) + ".bin";
        // Sizes run from 7 bytes (k = 0) to 39 * 50021 + 7 = 1950826, all different, so swapped
        // contents cannot pass as equal.
        files[name] = sample(static_cast<std::size_t>(k) * 50021 + 7);
        ASSERT_TRUE(server.writeFile("engine/" + name, files[name]));
        gets.push_back(getJob("/engine/" + name, folder / name));
        engine::job put;
        put.kind = engine::job_kind::put;
        put.local = folder / name;
        put.remote = "/engine/up-" + name;
        puts.push_back(put);
    }
    // The downloads must be done first: the puts send the very files these gets write, so a wrong
    // byte on either way shows in the comparison below.
    RunOutcome down = run(gets, 8);
    ASSERT_TRUE(down.outcome.ok()) << down.firstFailure();
    EXPECT_EQ(down.outcome.overall.files_done, 40u);
    RunOutcome up = run(puts, 8);
    ASSERT_TRUE(up.outcome.ok()) << up.firstFailure();
    for (const auto &[name, bytes] : files) {
        EXPECT_TRUE(readFile(folder / name) == bytes) << name;
        EXPECT_TRUE(server.readFile("engine/up-" + name) == bytes) << name;
    }
}

TEST_F(EngineOnRealServer, EightSegmentsOfOneFileByteExact) {
    // 25165837 bytes do not divide by 8, so the segments cannot all be of one length.
    const std::string bytes = sample((24 << 20) + 13);
    ASSERT_TRUE(server.writeFile("engine/big.bin", bytes));
    writeFile(folder / "big.bin", "the old file");
    RunOutcome got = run({getJob("/engine/big.bin", folder / "big.bin", 8)}, 8);
    ASSERT_TRUE(got.outcome.ok()) << got.firstFailure();
    EXPECT_TRUE(readFile(folder / "big.bin") == bytes);
    EXPECT_FALSE(fs::exists(folder / "big.bin.skiff-part"));
    EXPECT_FALSE(fs::exists(folder / "big.bin.skiff-segments"));
    // The total equals the file's size only if no segment's bytes are missed or counted twice.
    EXPECT_EQ(got.outcome.overall.bytes_done, static_cast<int64_t>(bytes.size()));
}

} // namespace
