// The walk feeding the queue on each real server: a mirror of a small tree over several
// connections is byte-exact, and links inside the local target are replaced, never followed.
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "skiff/engine/tree_jobs.hpp"
#include "tests/engine/tree_fixture.h"
#include "tests/support/real_server.h"

namespace {

namespace fs = std::filesystem;
namespace engine = skiff::engine;

// Joins a real server with a local target and outside folder. Each test works in a server folder
// of its own, named in folder, and who() gives the pool the same host and login that the walking
// session uses.
class WalkOnRealServer : public skifftest::RealServerTest, public enginetest::TargetAndOutside {
  protected:
    void SetUp() override {
        RealServerTest::SetUp();
        // A return from the base SetUp does not end this one, so a skipped or failed start is
        // caught here.
        if (HasFatalFailure() || IsSkipped()) {
            return;
        }
        folder =
            std::string("walk-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        ASSERT_TRUE(server.freshFolder(folder)) << folder;
    }
    engine::server who() const {
        engine::server record;
        record.host = server.host;
        record.port = server.port;
        record.user = server.user;
        record.password = server.password;
        return record;
    }
    std::string folder;
};

TEST_F(WalkOnRealServer, AMirrorOverTheQueueIsByteExactAndStaysInTheTarget) {
    std::map<std::string, std::string> files;
    ASSERT_TRUE(server.makeFolder(folder + "/tree"));
    for (int f = 0; f < 4; f++) {
        const std::string sub = "tree/d" + std::to_string(f);
        ASSERT_TRUE(server.makeFolder(folder + "/" + sub));
        for (int i = 0; i < 3; i++) {
            std::string name = sub + "/f" + std::to_string(i) + ".bin";
            // Every file has its own size and each index its own letter: d2/f1.bin is 3001 times
            // 'b'. A file that lands under another's name is therefore noticed.
            std::string bytes(static_cast<size_t>(1000 * (f + 1) + i), static_cast<char>('a' + i));
            ASSERT_TRUE(server.writeFile(folder + "/" + name, bytes));
            // Dropping the five characters of "tree/" leaves d0/f0.bin, the form that paths
            // relative to the target have at the end.
            files[name.substr(5)] = bytes;
        }
    }
    // Both links sit where the mirror needs a folder, one leading to a folder and one to a file.
    // Were d0 followed, f0.bin would be written into the outside folder.
    fs::create_directory_symlink(outside(), target() / "d0");
    fs::create_symlink(outside() / "precious.txt", target() / "d1");
    const auto outsideBefore = snapshot(outside());

    skiff::library library;
    // The walk lists folders over this session of its own, apart from the three connections that
    // the pool may open for transfers.
    skiff::session walker(library, server.host, server.port);
    walker.login(server.user, server.password);
    engine::pool connections(library, who(), {.max_connections = 3});
    engine::queue_options parallel;
    parallel.workers = 3;
    engine::queue run(connections, parallel);
    // Started before the walk, so files can move while folders are still being listed.
    run.start();
    auto tree = engine::local_tree::open(target().string(), false);
    ASSERT_TRUE(tree) << tree.error().text;
    engine::handle_folders remote(walker.native_handle());
    std::vector<std::string> problems;
    engine::walk_summary walked = engine::walk_down(
        remote, "/" + folder + "/tree", &*tree, "target", engine::walk_options{},
        engine::queue_sink(run, *tree, false,
                           [&](const engine::tree_transfer &job, const skiff::failure &why) {
                               problems.push_back(job.shown + ": " + why.text);
                           }),
        [&](const engine::walk_event &event) {
            if (event.kind == engine::walk_event_kind::failed ||
                event.kind == engine::walk_event_kind::refused) {
                problems.push_back(event.path + ": " + event.detail);
            }
        });
    EXPECT_EQ(walked.failures, 0u);
    // front() is evaluated only when the check fails, and then the list has an entry.
    EXPECT_TRUE(problems.empty()) << problems.front();
    // The walk only queues the transfers, so the target may be compared only after finish() has
    // waited for them.
    engine::summary outcome = run.finish();
    EXPECT_TRUE(outcome.ok()) << (outcome.failures.empty() ? "" : outcome.failures[0].failure.text);
    // The tree folder itself and d0 to d3.
    EXPECT_EQ(walked.folders, 5u);
    EXPECT_EQ(snapshot(outside()), outsideBefore);
    std::map<std::string, std::string> got;
    for (const auto &item : fs::recursive_directory_iterator(target())) {
        // The iterator does not enter linked folders, and is_regular_file() follows a link to a
        // file, so a link left in place has to be caught first.
        ASSERT_FALSE(item.is_symlink()) << item.path();
        if (item.is_regular_file()) {
            got[fs::relative(item.path(), target()).string()] = enginetest::readFile(item.path());
        }
    }
    // Equal maps also mean that no extra file was left in the target.
    EXPECT_TRUE(got == files) << got.size() << " files";
}

} // namespace
