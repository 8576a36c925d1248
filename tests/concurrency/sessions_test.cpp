// Sessions at once against a real server: every thread has its own connection and notify port
// and lists, downloads, uploads and sends one-shot commands in a folder of its own, in both
// connection modes and both types; one of them stops another's listing through its
// abortFlag. Every result is checked byte for byte, every post against its own session, and
// once all have quit the process holds what it held before.
#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "skiff/skiff.h"
#include "tests/commands/local_files.h"
#include "tests/support/fixtures.h"
#include "tests/support/real_server.h"

using commandstest::LocalFiles;
using commandstest::randomBytes;
using controltest::StatusListener;

namespace {

constexpr int kSessions = 64;
constexpr int kRounds = 3;
// The listing that is stopped is long enough to be far from its end when it stops.
constexpr int kVictimFiles = 400;
constexpr int kVictim = 0;
constexpr int kStopper = 1;
constexpr auto kHandOverWait = std::chrono::seconds(120);
const std::string kRoot = "concurrency";
const std::string kNotes = "first line\nsecond\n\n  indented\tand tabbed\nlast without end";

std::string sessionName(int session) {
    char name[8];
    snprintf(name, sizeof name, "s%02d", session);
    return name;
}

// The hand-over between the session whose listing is stopped and the one that stops it: the
// victim's listener holds the 1xx reply of the listing until the stopper has set the flag, so
// the listing is under way, its first line not yet read, when the flag is set.
class StopHandOver {
  public:
    // Called by the victim before the listing that is to stop.
    void arm(FTPHandle *victim) {
        std::lock_guard<std::mutex> guard(lock_);
        victim_ = victim;
        armed_ = true;
    }
    // Called by the victim's listener for each post; false when the stopper never came.
    bool onPost(const FTPStatusMessage &post) {
        std::unique_lock<std::mutex> guard(lock_);
        if (!armed_ || post.text[0] != '1') {
            return true;
        }
        armed_ = false;
        listing_ = true;
        changed_.notify_all();
        return changed_.wait_for(guard, kHandOverWait, [this] { return flagSet_; });
    }
    // Called by the stopper: waits for the victim's listing and sets its flag.
    bool stopListing() {
        std::unique_lock<std::mutex> guard(lock_);
        if (!changed_.wait_for(guard, kHandOverWait, [this] { return listing_; })) {
            return false;
        }
        // The library reads the flag with relaxed atomic loads; another thread writes it so.
        std::atomic_ref<uint32_t>(victim_->abortFlag).store(1, std::memory_order_relaxed);
        flagSet_ = true;
        changed_.notify_all();
        return true;
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    FTPHandle *victim_ = nullptr;
    bool armed_ = false;
    bool listing_ = false;
    bool flagSet_ = false;
};

// What a listing of a session's folder must hold: name to size.
using Listing = std::map<std::string, int64_t>;

Listing entriesOf(FTPFileEntry *head) {
    Listing entries;
    for (FTPFileEntry *entry = head; entry != nullptr; entry = entry->next) {
        EXPECT_EQ(entry->type, (uint32_t)FTPENTRY_FILE) << entry->name;
        EXPECT_TRUE(entries.emplace(entry->name, entry->size).second) << "twice: " << entry->name;
    }
    return entries;
}

class Concurrency : public skifftest::RealServerTest {
  protected:
    void SetUp() override {
        RealServerTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        ASSERT_TRUE(server.freshFolder(kRoot)) << server.onDisk(kRoot);
        for (int session = 0; session < kSessions; session++) {
            const std::string folder = kRoot + "/" + sessionName(session);
            ASSERT_TRUE(server.makeFolder(folder));
            ASSERT_TRUE(server.writeFile(folder + "/source.bin", sourceBytes(session)));
            ASSERT_TRUE(server.writeFile(folder + "/notes.txt", kNotes));
        }
        for (int file = 0; file < kVictimFiles; file++) {
            const std::string name = "entry-" + std::to_string(file);
            ASSERT_TRUE(server.writeFile(kRoot + "/" + sessionName(kVictim) + "/" + name, name));
        }
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(server.onDisk(kRoot), ignored);
    }

    static std::string sourceBytes(int session) {
        return randomBytes(40000 + 997 * (size_t)session, 100 + (unsigned)session);
    }
    static std::string uploadBytes(int session, int round) {
        return randomBytes(20000 + 1013 * (size_t)session + (size_t)round,
                           1000 + 10 * (unsigned)session + (unsigned)round);
    }

    // What the session's folder holds after `rounds` rounds.
    Listing expectedListing(int session, int rounds) const {
        Listing expected{{"source.bin", (int64_t)sourceBytes(session).size()},
                         {"notes.txt", (int64_t)kNotes.size()}};
        for (int round = 0; round < rounds; round++) {
            expected["up-" + std::to_string(round) + ".bin"] =
                (int64_t)uploadBytes(session, round).size();
        }
        if (session == kVictim) {
            for (int file = 0; file < kVictimFiles; file++) {
                const std::string name = "entry-" + std::to_string(file);
                expected[name] = (int64_t)name.size();
            }
        }
        return expected;
    }

    void runSession(int session);
    void stopAndCheckListing(FTPHandle *handle, int session);

    StopHandOver handOver;
};

// The victim's listing stops after its first line; the connection stays in step.
void Concurrency::stopAndCheckListing(FTPHandle *handle, int session) {
    handOver.arm(handle);
    FTPFileEntry *stopped = LIB_FTPDir(nullptr, handle, 0, nullptr);
    Listing got = entriesOf(stopped);
    LIB_FTPDeleteFileList(nullptr, &stopped);
    ASSERT_EQ(got.size(), 1u) << handle->response;
    const Listing all = expectedListing(session, 1);
    auto first = all.find(got.begin()->first);
    ASSERT_NE(first, all.end()) << got.begin()->first;
    EXPECT_EQ(got.begin()->second, first->second);
    EXPECT_EQ(LIB_FTPNoop(nullptr, handle), 1) << handle->response;
}

void Concurrency::runSession(int session) {
    const std::string name = sessionName(session);
    const std::string folder = kRoot + "/" + name;
    SCOPED_TRACE("session " + name);
    LocalFiles local;
    StatusListener listener([&](const FTPStatusMessage &post) {
        if (session == kVictim) {
            EXPECT_TRUE(handOver.onPost(post)) << "nobody stopped the listing";
        }
    });

    FTPHandle *handle =
        LIB_FTPConnect(nullptr, server.host.c_str(), server.port, 30, listener.port());
    ASSERT_NE(handle, nullptr);
    // Half of the sessions have the server connect to them.
    if (session % 2 == 1) {
        ASSERT_EQ(LIB_FTPOptions(nullptr, handle, FTPOPT_CONNMODE, FTP_MODE_ACTIVE), 1);
    }
    EXPECT_EQ(LIB_FTPLogin(nullptr, handle, server.user.c_str(), server.password.c_str()), 1)
        << handle->response;
    EXPECT_EQ(LIB_FTPChdir(nullptr, handle, folder.c_str()), 1) << handle->response;

    char text[64];
    EXPECT_EQ(LIB_FTPGetPath(nullptr, handle, text, sizeof text), 1) << handle->response;
    EXPECT_EQ(std::string(text), "/" + folder);
    EXPECT_EQ(LIB_FTPSysType(nullptr, handle, text, sizeof text), 1) << handle->response;
    EXPECT_STREQ(text, "UNIX");
    const std::string source = sourceBytes(session);

    for (int round = 0; round < kRounds; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string up = "up-" + std::to_string(round) + ".bin";
        const std::string bytes = uploadBytes(session, round);
        local.write(up, bytes);
        EXPECT_EQ(LIB_FTPPut(nullptr, handle, local.path(up).c_str(), up.c_str(), 'I', 0),
                  handle->resultText)
            << handle->response;
        EXPECT_TRUE(server.readFile(folder + "/" + up) == bytes);

        const std::string down = "down-" + std::to_string(round);
        EXPECT_EQ(LIB_FTPGet(nullptr, handle, local.path(down).c_str(), "source.bin", 'I', 0),
                  handle->resultText)
            << handle->response;
        EXPECT_TRUE(local.read(down) == source);
        EXPECT_EQ(LIB_FTPGet(nullptr, handle, local.path("notes").c_str(), "notes.txt", 'A', 0),
                  handle->resultText)
            << handle->response;
        EXPECT_EQ(local.read("notes"), kNotes);

        int64_t size = -1;
        EXPECT_EQ(LIB_FTPSize(nullptr, handle, "source.bin", &size), 1) << handle->response;
        EXPECT_EQ(size, (int64_t)source.size());
        EXPECT_EQ(LIB_FTPMakeDir(nullptr, handle, "sub"), 1) << handle->response;
        EXPECT_EQ(LIB_FTPRename(nullptr, handle, "sub", "renamed"), 1) << handle->response;
        EXPECT_EQ(LIB_FTPDeleteDir(nullptr, handle, "renamed"), 1) << handle->response;
        EXPECT_EQ(LIB_FTPNoop(nullptr, handle), 1) << handle->response;

        FTPFileEntry *listing = LIB_FTPDir(nullptr, handle, 0, nullptr);
        EXPECT_EQ(entriesOf(listing), expectedListing(session, round + 1)) << handle->response;
        LIB_FTPDeleteFileList(nullptr, &listing);

        if (round == 0 && session == kVictim) {
            stopAndCheckListing(handle, session);
        }
        if (round == 0 && session == kStopper) {
            EXPECT_TRUE(handOver.stopListing()) << "the listing to stop never started";
        }
    }
    EXPECT_EQ(LIB_FTPQuit(nullptr, handle), 1);

    // Every post that names a session's folder names this one.
    const std::vector<std::string> posts = listener.texts();
    EXPECT_GT(posts.size(), 4u);
    for (const std::string &post : posts) {
        size_t at = post.find(kRoot + "/s");
        if (at != std::string::npos) {
            EXPECT_EQ(post.substr(at, folder.size()), folder) << post;
        }
    }
    EXPECT_EQ(posts.back().substr(0, 3), "221");
}

TEST_F(Concurrency, SessionsAtOnceKeepToThemselves) {
    const controltest::Resources before = controltest::currentResources();
    std::vector<std::thread> sessions;
    for (int session = 0; session < kSessions; session++) {
        sessions.emplace_back([this, session] { runSession(session); });
    }
    for (std::thread &thread : sessions) {
        thread.join();
    }
    controltest::expectResourcesBack(before);
}

} // namespace
