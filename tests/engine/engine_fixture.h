// What the engine's scripted tests share: a scratch folder, file contents, a logged-in
// script, the server record of a scripted server, and a run of jobs gathered with its events.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "skiff/engine/queue.hpp"
#include "tests/support/scripted_server.h"

namespace enginetest {

namespace engine = skiff::engine;
namespace fs = std::filesystem;

// Owns one scratch directory for the length of a scope: the constructor makes it and the
// destructor deletes it with everything a test left inside, also when an ASSERT returns early.
class Folder {
  public:
    Folder() {
        // A writable array, because mkdtemp puts the unique name in place of the six X's in this
        // very buffer.
        char name[] = "/tmp/skiff-engine-XXXXXX";
        path_ = mkdtemp(name);
    }
    ~Folder() { fs::remove_all(path_); }
    const fs::path &path() const { return path_; }
    fs::path operator/(const std::string &name) const { return path_ / name; }

  private:
    fs::path path_;
};

inline std::string readFile(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    // A file that cannot be opened gives "" here, the same as an empty one, so compare with
    // non-empty bytes to prove that it exists.
    bytes << in.rdbuf();
    return bytes.str();
}

inline void writeFile(const fs::path &path, const std::string &bytes) {
    // The stream is a temporary: it closes at the end of this statement, so the bytes can be read
    // back once the call returns. Earlier contents are truncated.
    std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string sample(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t k = 0; k < size; k++) {
        // The first term repeats every 256 bytes; k / 4099 adds one per 4099 bytes so that blocks
        // differ. Offset 3 holds 137 (393 & 0xff), while offset 4099 holds 138, so misplaced
        // blocks show up in a comparison.
        bytes[k] = static_cast<char>((k * 131 + k / 4099) & 0xff);
    }
    return bytes;
}

// The name and password must stay the same as those in serverOf, or the scripted commands will not
// match.
inline void login(skifftest::Session &session) {
    session.greet("220 scripted\r\n");
    session.expect("USER anna", "331 password\r\n");
    session.expect("PASS secret", "230 in\r\n");
}

inline engine::server serverOf(const skifftest::ScriptedServer &server) {
    engine::server who;
    who.host = "127.0.0.1";
    who.port = server.port();
    who.user = "anna";
    who.password = "secret";
    return who;
}

inline engine::queue_options quickRetries(int retries, int workers = 1) {
    engine::queue_options options;
    options.workers = workers;
    options.retry.retries = retries;
    // One millisecond keeps tests that do retry short.
    options.retry.first_delay = std::chrono::milliseconds(1);
    return options;
}

struct RunOutcome {
    engine::summary outcome;
    std::vector<engine::event> events;
    // Looks for the words anywhere in the text, but only in events of kind note.
    bool noted(const std::string &words) const {
        for (const engine::event &e : events) {
            if (e.kind == engine::event_kind::note && e.text.find(words) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    // Gives "" when nothing failed, so an assertion may stream it whatever the outcome.
    std::string firstFailure() const {
        return outcome.failures.empty() ? "" : outcome.failures[0].failure.text;
    }
};

inline RunOutcome runJobs(const engine::server &who, std::vector<engine::job> jobs,
                          engine::queue_options options = quickRetries(0), int connections = 1) {
    // The declaration order matters: the queue is destroyed first, then the pool it uses, then the
    // library, all before the caller goes on to check its server.
    skiff::library library;
    engine::pool pool(library, who, {.max_connections = connections});
    engine::queue queue(pool, options);
    for (engine::job &work : jobs) {
        EXPECT_TRUE(queue.add(std::move(work)));
    }
    RunOutcome run;
    run.outcome = queue.finish([&](const engine::event &e) { run.events.push_back(e); });
    return run;
}

inline engine::job getJob(const std::string &remote, const fs::path &local, int segments = 1) {
    engine::job work;
    work.kind = engine::job_kind::get;
    work.remote = remote;
    work.local = local;
    work.segments = segments;
    return work;
}

// TYPE, SIZE and the passive connection of a get.
inline void expectRetr(skifftest::Session &session, const std::string &file,
                       const std::string &sizeReply) {
    session.expect("TYPE I", "200 binary\r\n");
    session.expect("SIZE " + file, sizeReply);
    session.expectPassive(skifftest::extendedPassive());
}

} // namespace enginetest
