#include "skiff/engine/walk.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <random>
#include <set>

#include "tests/engine/tree_fixture.h"

namespace {

using namespace skiff::engine;
using skiff::result;
namespace fs = std::filesystem;
using enginetest::readFile;
using enginetest::writeFile;

// A server in memory: folders by their real path, each with its listing; a link's target is
// the absolute path it leads to. It counts what it was asked.
class FakeServer final : public remote_folders {
  public:
    std::map<std::string, std::vector<tree_entry>> folders{{"/", {}}};
    std::map<std::string, std::string> contents; // of files, by real path
    std::string current = "/";
    std::size_t listings = 0;
    // Like some servers, PWD names a folder entered through a link by the link's path.
    bool pwdThroughLinks = false;

    void addFile(const std::string &path, const std::string &bytes) {
        add(path,
            {leaf(path), entry_kind::file, static_cast<int64_t>(bytes.size()), 1000, false, {}});
        contents[path] = bytes;
    }
    void addFolder(const std::string &path) {
        add(path, {leaf(path), entry_kind::folder, -1, std::nullopt, false, {}});
        folders[path];
    }
    void addLink(const std::string &path, const std::string &target) {
        add(path, {leaf(path), entry_kind::link, -1, std::nullopt, false, target});
    }

    // The real path of `path`, links resolved; nothing when it leads nowhere.
    std::optional<std::string> resolve(const std::string &path) const {
        return resolveFrom(path.starts_with('/') ? "/" : current, path, 0);
    }
    std::optional<std::string> resolveFrom(std::string real, const std::string &path,
                                           int hops) const {
        std::size_t at = path.starts_with('/') ? 1 : 0;
        for (; at < path.size(); hops++) {
            std::size_t end = std::min(path.find('/', at), path.size());
            std::string name = path.substr(at, end - at);
            at = end + 1;
            if (name.empty()) {
                continue;
            }
            const tree_entry *entry = find(real, name);
            if (name == "." || name == "..") {
                real = name == "." || real == "/" ? real : real.substr(0, real.rfind('/'));
                real = real.empty() ? "/" : real;
                continue;
            }
            if (entry == nullptr || hops > 1000) {
                return std::nullopt;
            }
            if (entry->kind != entry_kind::link) {
                real = join_remote(real, name);
            } else if (entry->link_target.starts_with('/')) {
                real = entry->link_target;
            } else if (auto next = resolveFrom(real, entry->link_target, hops)) {
                real = *next;
            } else {
                return std::nullopt;
            }
        }
        return real;
    }

    result<std::string> enter(const std::string &path, bool real_path) override {
        auto real = resolve(path);
        if (!real || !folders.contains(*real)) {
            return skiff::failure{skiff::errc::refused, 550, "550 " + path + ": no such folder"};
        }
        current = *real;
        if (real_path && pwdThroughLinks) {
            return path.starts_with('/') ? path : join_remote(current, path);
        }
        return real_path ? *real : path;
    }
    result<std::vector<tree_entry>> list() override {
        ++listings;
        return folders.at(current);
    }
    resolved_link resolve_link(const std::string &folder, const std::string &name) override {
        resolved_link resolved;
        auto real = resolve(join_remote(folder, name));
        if (real && folders.contains(*real)) {
            resolved.kind = entry_kind::folder;
            resolved.real_path = pwdThroughLinks ? join_remote(folder, name) : *real;
        } else if (real && contents.contains(*real)) {
            resolved.kind = entry_kind::file;
            resolved.size = static_cast<int64_t>(contents.at(*real).size());
        }
        current = *this->resolve(folder);
        return resolved;
    }
    std::optional<int64_t> exact_time(const std::string &) override { return 5000; }
    result<void> make_folder(const std::string &name) override {
        addFolder(join_remote(current, name));
        return {};
    }
    result<void> remove(const std::string &folder, const tree_entry &entry) override {
        auto &listing = folders.at(*resolve(folder));
        std::erase_if(listing, [&](const tree_entry &e) { return e.name == entry.name; });
        return {};
    }

  private:
    static std::string leaf(const std::string &path) { return path.substr(path.rfind('/') + 1); }
    void add(const std::string &path, tree_entry entry) {
        std::string parent = path.substr(0, path.rfind('/'));
        folders[parent.empty() ? "/" : parent].push_back(std::move(entry));
    }
    const tree_entry *find(const std::string &folder, const std::string &name) const {
        auto listing = folders.find(folder);
        if (listing == folders.end()) {
            return nullptr;
        }
        for (const tree_entry &entry : listing->second) {
            if (entry.name == name) {
                return &entry;
            }
        }
        return nullptr;
    }
};

class Walk : public ::testing::Test, public enginetest::TargetAndOutside {
  protected:
    FakeServer server;
    walk_options options;
    std::vector<walk_event> events;
    std::vector<tree_transfer> transfers;
    std::vector<std::string> jobFailures;

    // Runs a mirror down; each transfer is carried out at once as a download job would, its
    // bytes from the server's file.
    walk_summary down(const std::string &remoteRoot = "/") {
        auto tree = local_tree::open(target().string(), true);
        EXPECT_TRUE(tree) << tree.error().text;
        return walk_down(
            server, remoteRoot, &*tree, "target", options,
            [&](const tree_transfer &job) {
                transfers.push_back(job);
                auto prepared = prepare_download(*tree, job, false);
                if (!prepared) {
                    jobFailures.push_back(prepared.error().text);
                    return;
                }
                auto real = server.resolve(join_remote(job.remote_folder, job.name));
                writeFile(prepared->part_path(), server.contents.at(*real));
                auto finished = prepared->finish();
                ASSERT_TRUE(finished) << finished.error().text;
            },
            [&](const walk_event &event) { events.push_back(event); });
    }
    std::vector<std::string> eventsOf(walk_event_kind kind) const {
        std::vector<std::string> paths;
        for (const walk_event &event : events) {
            if (event.kind == kind) {
                paths.push_back(event.path);
            }
        }
        return paths;
    }
};

// ln -s OUTSIDE target/sub, then a mirror of a tree with a folder sub: with or without
// delete, nothing outside the target is written or removed.
TEST_F(Walk, ALinkInsideTheTargetIsNeverFollowed) {
    server.addFolder("/sub");
    server.addFile("/sub/new.txt", "new");
    server.addFile("/precious.txt", "from the server");
    const auto outsideBefore = snapshot(outside());
    for (bool deleting : {false, true}) {
        fs::remove_all(target());
        fs::create_directory(target());
        fs::create_directory_symlink(outside(), target() / "sub");
        fs::create_symlink(outside() / "precious.txt", target() / "precious.txt");
        fs::create_directory_symlink(outside(), target() / "extra-link");
        options.policy.delete_extra = deleting;
        walk_summary summary = down();
        EXPECT_EQ(summary.failures, 0u);
        EXPECT_EQ(snapshot(outside()), outsideBefore) << "delete " << deleting;
        EXPECT_EQ(readFile(target() / "sub/new.txt"), "new");
        EXPECT_EQ(readFile(target() / "precious.txt"), "from the server");
        EXPECT_FALSE(fs::is_symlink(target() / "sub"));
        EXPECT_EQ(fs::is_symlink(fs::symlink_status(target() / "extra-link")), !deleting);
    }
}

// Mirror deletes nothing without delete; a remote link is present, so delete keeps its
// local copy; names ending in '.' arrive and stay.
TEST_F(Walk, DeleteRemovesOnlyWhatTheServerLacks) {
    server.addFile("/archive.", "dot");
    server.addLink("/latest", "/archive.");
    writeFile(target() / "latest", "copy of the link");
    writeFile(target() / "extra.txt", "extra");
    fs::create_directory(target() / "gone");
    down();
    EXPECT_TRUE(fs::exists(target() / "extra.txt"));
    EXPECT_TRUE(fs::exists(target() / "gone"));
    EXPECT_EQ(eventsOf(walk_event_kind::skipped_link), std::vector<std::string>{"/latest"});

    options.policy.delete_extra = true;
    events.clear();
    down();
    EXPECT_EQ(readFile(target() / "archive."), "dot");
    EXPECT_EQ(readFile(target() / "latest"), "copy of the link");
    EXPECT_FALSE(fs::exists(target() / "extra.txt"));
    EXPECT_FALSE(fs::exists(target() / "gone"));
    EXPECT_EQ(eventsOf(walk_event_kind::removed),
              (std::vector<std::string>{"target/extra.txt", "target/gone"}));
}

// A listing with a file and a folder of one name, a local file where a folder must go, a name
// too long for the file system and one with ESC: each a result of its own; the rest arrives.
TEST_F(Walk, LocalFailuresAreResultsForTheirEntries) {
    server.addFile("/docs", "file docs");
    server.addFolder("/docs");
    server.addFolder("/blocked");
    server.addFile("/blocked/x", "x");
    server.addFile("/" + std::string(300, 'L'), "long");
    server.addFile("/esc\x1b]2;title\x07", "esc");
    server.addFile("/big.iso.skiff-segments", "not ours");
    server.addFile("/fine.txt", "fine");
    writeFile(target() / "blocked", "a local file");
    walk_summary summary = down();
    EXPECT_EQ(readFile(target() / "fine.txt"), "fine");
    EXPECT_EQ(readFile(target() / "docs"), "file docs");
    EXPECT_EQ(readFile(target() / "blocked"), "a local file");
    EXPECT_FALSE(fs::exists(target() / "big.iso.skiff-segments"));
    // Refused by the plan: the second docs, the folder blocked by a file, ESC, the status
    // name; the long name by its job, before anything was fetched.
    EXPECT_EQ(summary.failures, 4u);
    EXPECT_EQ(eventsOf(walk_event_kind::refused).size(), 4u);
    ASSERT_EQ(jobFailures.size(), 1u);
    EXPECT_NE(jobFailures[0].find("too long"), std::string::npos) << jobFailures[0];
}

// Two links to / in one folder, followed: each folder is walked once, by its server path.
TEST_F(Walk, FollowedLinksEnterEachFolderOnce) {
    server.addFolder("/a");
    server.addFile("/a/f", "f");
    server.addLink("/a/up1", "/");
    server.addLink("/a/up2", "/");
    server.addLink("/a/again", "/a");
    server.addFolder("/far");
    server.addFolder("/far/deep");
    server.addFile("/far/deep/z.txt", "z");
    server.addLink("/a/lnk", "/far/deep");
    options.follow_links = true;
    walk_summary summary = down();
    EXPECT_EQ(summary.failures, 0u);
    EXPECT_EQ(summary.folders, 4u); // /, /a, /far, /far/deep (reached through a/lnk first)
    EXPECT_EQ(readFile(target() / "a/lnk/z.txt"), "z");
    EXPECT_EQ(eventsOf(walk_event_kind::already_walked).size(), 4u); // up1, up2, again, far/deep
    for (const tree_transfer &job : transfers) {
        EXPECT_TRUE(job.remote_folder.starts_with('/')) << job.remote_folder;
    }
}

// A server whose PWD keeps the link's path: the listed target still tells the folder, so
// two relative links back up end at once.
TEST_F(Walk, LinksBackUpEndAlsoWhereThePathKeepsTheLink) {
    server.pwdThroughLinks = true;
    server.addFolder("/a");
    server.addFile("/a/f", "f");
    server.addLink("/a/up1", "..");
    server.addLink("/a/up2", "../");
    server.addLink("/a/here", ".");
    options.follow_links = true;
    options.most_folders = 50; // a walk that loops ends soon, and fails
    walk_summary summary = down();
    EXPECT_EQ(summary.folders, 2u);
    EXPECT_EQ(eventsOf(walk_event_kind::already_walked).size(), 3u);
    EXPECT_EQ(readFile(target() / "a/f"), "f");
}

// Names of 255 bytes, 20 folders deep, pass PATH_MAX within the depth bound: the walk stops
// that branch at the bound and the rest still arrives. A link of such a name back to its own
// folder is entered no second time.
TEST_F(Walk, DepthAndPathLengthEndOneBranchNotTheRun) {
    const std::string longName(255, 'n');
    std::string deep;
    for (int i = 0; i < 20; i++) {
        deep += "/" + longName;
        server.addFolder(deep);
    }
    server.addFolder("/loop");
    server.addLink("/loop/" + longName, "/loop");
    server.addFile("/after.txt", "after");
    options.follow_links = true;
    walk_summary summary = down();
    EXPECT_EQ(summary.failures, 1u);
    EXPECT_EQ(readFile(target() / "after.txt"), "after");
    ASSERT_EQ(eventsOf(walk_event_kind::failed).size(), 1u);
    EXPECT_EQ(eventsOf(walk_event_kind::already_walked).size(), 1u);
    for (const walk_event &event : events) {
        if (event.kind == walk_event_kind::failed) {
            EXPECT_NE(event.detail.find("too long"), std::string::npos) << event.detail;
        }
    }

    options.deepest = 3;
    events.clear();
    summary = down();
    EXPECT_EQ(summary.failures, 1u);
    ASSERT_EQ(eventsOf(walk_event_kind::failed).size(), 1u);
}

TEST_F(Walk, BoundsOfFoldersAndEntries) {
    for (int i = 0; i < 10; i++) {
        server.addFolder("/d" + std::to_string(i));
        server.addFile("/d" + std::to_string(i) + "/f", "f");
    }
    options.most_folders = 4;
    walk_summary summary = down();
    EXPECT_EQ(summary.failures, 7u);
    EXPECT_EQ(server.listings, 4u);
    options.most_folders = 1000;
    options.most_entries = 12;
    summary = down();
    EXPECT_GT(summary.failures, 0u);
}

// Memory follows what is still to do: a wide folder's siblings wait as records, and files
// move while the walk goes on (before the last folder is listed).
TEST_F(Walk, TransfersStartWhileTheWalkGoesOn) {
    server.addFile("/first.txt", "1");
    for (int i = 0; i < 5; i++) {
        server.addFolder("/f" + std::to_string(i));
    }
    std::size_t listingsAtFirstTransfer = 0;
    auto tree = local_tree::open(target().string(), false);
    walk_down(server, "/", &*tree, "target", options,
              [&](const tree_transfer &) {
                  if (listingsAtFirstTransfer == 0) {
                      listingsAtFirstTransfer = server.listings;
                  }
              },
              {});
    EXPECT_EQ(listingsAtFirstTransfer, 1u);
    EXPECT_EQ(server.listings, 6u);
}

// A stop asked for during a folder ends the walk there and says so.
TEST_F(Walk, AStopEndsTheWalkBeforeTheNextFile) {
    server.addFile("/a", "a");
    server.addFile("/b", "b");
    server.addFolder("/later");
    server.addFile("/later/c", "c");
    options.stop_requested = [&] { return !transfers.empty(); };
    walk_summary summary = down();
    EXPECT_TRUE(summary.stopped);
    EXPECT_EQ(transfers.size(), 1u);
    EXPECT_EQ(server.listings, 1u);
}

TEST_F(Walk, DryRunIsAPlanAndChangesNothing) {
    server.addFolder("/new");
    server.addFile("/new/a", "a");
    writeFile(target() / "extra", "e");
    options.dry_run = true;
    options.policy.delete_extra = true;
    const auto before = snapshot(target());
    down();
    EXPECT_EQ(snapshot(target()), before);
    EXPECT_TRUE(transfers.empty());
    EXPECT_EQ(eventsOf(walk_event_kind::would_make_folder), std::vector<std::string>{"target/new"});
    EXPECT_EQ(eventsOf(walk_event_kind::would_transfer), std::vector<std::string>{"/new/a"});
    EXPECT_EQ(eventsOf(walk_event_kind::would_remove), std::vector<std::string>{"target/extra"});
}

// With compare_digests a file that size (and, under only_newer, the asked time) would leave
// alone comes to the sink marked for a digest compare, in a dry run as would_compare; one of
// another size moves as before.
TEST_F(Walk, FilesThatLookTheSameComeToBeComparedByDigest) {
    server.addFile("/same", "ss");
    server.addFile("/other", "xyz");
    options.policy.compare_digests = true;
    for (bool newer : {false, true}) {
        SCOPED_TRACE(newer ? "only newer (the server's older time asked)" : "sizes alone");
        writeFile(target() / "same", "ab");
        writeFile(target() / "other", "x"); // the sink's download makes it the server's
        options.policy.only_newer = newer;
        transfers.clear();
        down();
        std::map<std::string, bool> compared;
        for (const tree_transfer &job : transfers) {
            compared[job.name] = job.compare_digest;
        }
        EXPECT_EQ(compared, (std::map<std::string, bool>{{"other", false}, {"same", true}}));
    }
    writeFile(target() / "other", "x");
    transfers.clear();
    options.dry_run = true;
    down();
    EXPECT_TRUE(transfers.empty());
    EXPECT_EQ(eventsOf(walk_event_kind::would_compare), std::vector<std::string>{"/same"});
    EXPECT_EQ(eventsOf(walk_event_kind::would_transfer), std::vector<std::string>{"/other"});
}

TEST_F(Walk, UpMakesRemovesAndSendsWithinTheServerFolder) {
    fs::create_directory(target() / "sub");
    writeFile(target() / "sub/a", "a");
    writeFile(target() / "same", "ss");
    fs::create_symlink(outside() / "precious.txt", target() / "linked");
    server.addFolder("/up");
    server.addFile("/up/same", "ss");
    server.addFile("/up/stale", "x");
    options.policy.delete_extra = true;
    auto tree = local_tree::open(target().string(), false);
    walk_summary summary = walk_up(
        *tree, "target", server, "/up", options,
        [&](const tree_transfer &job) { transfers.push_back(job); },
        [&](const walk_event &event) { events.push_back(event); });
    EXPECT_EQ(summary.failures, 0u);
    ASSERT_EQ(transfers.size(), 1u);
    EXPECT_EQ(transfers[0].remote_folder, "/up/sub");
    EXPECT_EQ(transfers[0].local_folder, "sub");
    EXPECT_EQ(eventsOf(walk_event_kind::made_folder), std::vector<std::string>{"/up/sub"});
    EXPECT_EQ(eventsOf(walk_event_kind::removed), std::vector<std::string>{"/up/stale"});
    EXPECT_EQ(eventsOf(walk_event_kind::skipped_link), std::vector<std::string>{"target/linked"});
}

// Up with links followed, a local link to a folder is walked as the folder, once: a link
// back up is not walked again.
TEST_F(Walk, UpFollowsLocalLinksToEachFolderOnce) {
    fs::create_directory(target() / "sub");
    writeFile(target() / "sub/a", "a");
    fs::create_directory_symlink("..", target() / "sub/back");
    fs::create_directory_symlink(outside(), target() / "out");
    server.addFolder("/up");
    options.follow_links = true;
    auto tree = local_tree::open(target().string(), false);
    walk_summary summary = walk_up(
        *tree, "target", server, "/up", options,
        [&](const tree_transfer &job) { transfers.push_back(job); },
        [&](const walk_event &event) { events.push_back(event); });
    EXPECT_EQ(summary.failures, 0u);
    std::set<std::string> sent;
    for (const tree_transfer &job : transfers) {
        sent.insert(job.remote_folder + "/" + job.name);
    }
    EXPECT_EQ(sent, (std::set<std::string>{"/up/sub/a", "/up/out/precious.txt",
                                           "/up/out/deeper/also.txt"}));
    EXPECT_EQ(eventsOf(walk_event_kind::already_walked),
              std::vector<std::string>{"target/sub/back"});
}

// Random trees against random local states full of links to the outside, files in the way
// and stale part files: whatever the walk does, nothing outside the target changes.
TEST_F(Walk, RandomTreesNeverReachOutsideTheTarget) {
    const auto outsideBefore = snapshot(outside());
    std::mt19937 random(20270102);
    const std::vector<std::string> names = {"a", "b.", "c.txt", "d", "e.skiff-part", "f"};
    auto pick = [&] { return names[random() % names.size()]; };
    for (int round = 0; round < 60; round++) {
        server.folders = {{"/", {}}};
        server.contents.clear();
        fs::remove_all(target());
        fs::create_directory(target());
        std::vector<std::string> remoteFolders = {""};
        std::vector<fs::path> localFolders = {target()};
        for (int i = 0; i < 14; i++) {
            const std::string parent = remoteFolders[random() % remoteFolders.size()];
            const std::string path = parent + "/" + pick();
            if (server.resolve(path)) {
                continue;
            }
            switch (random() % 3) {
            case 0:
                server.addFolder(path);
                remoteFolders.push_back(path);
                break;
            case 1:
                server.addFile(path, "remote " + path);
                break;
            default:
                server.addLink(path, "/");
            }
        }
        for (int i = 0; i < 10; i++) {
            const fs::path parent = localFolders[random() % localFolders.size()];
            const fs::path path = parent / pick();
            if (fs::exists(fs::symlink_status(path))) {
                continue;
            }
            switch (random() % 4) {
            case 0:
                fs::create_directory(path);
                localFolders.push_back(path);
                break;
            case 1:
                writeFile(path, "local");
                break;
            case 2:
                fs::create_directory_symlink(outside(), path);
                break;
            default:
                fs::create_symlink(outside() / "precious.txt", path);
            }
        }
        options.policy.delete_extra = random() % 2 == 0;
        options.follow_links = random() % 2 == 0;
        down();
        ASSERT_EQ(snapshot(outside()), outsideBefore) << "round " << round;
    }
}

} // namespace
