// A control connection to the scripted server for the listing tests, the check that nothing
// leaked once it quit, and the entries of a list in a form that compares and prints well.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "skiff/skiff.h"
#include "tests/control/fixtures.h"
#include "tests/support/descriptors.h"
#include "tests/support/scripted_server.h"

namespace listingtest {

class Session {
  public:
    // The script starts with a greeting; a script ends with QUIT.
    Session() : server_(std::make_unique<skifftest::ScriptedServer>()) {
        server_->greet("220 ready\r\n");
    }

    skifftest::ScriptedServer &server() { return *server_; }

    FTPHandle *connect() {
        server_->start();
        handle = LIB_FTPConnect(nullptr, "127.0.0.1", server_->port(), 5, nullptr);
        return handle;
    }

    // Quits, checks that the server saw its whole script and, with the server gone, that the
    // process holds the allocations, socket service instances and descriptors it held before.
    void finish() {
        if (handle != nullptr) {
            EXPECT_EQ(LIB_FTPQuit(nullptr, handle), 1);
            handle = nullptr;
        }
        EXPECT_TRUE(server_->wait()) << server_->failure();
        controlReceived_ = server_->controlReceived();
        server_.reset();
        EXPECT_EQ(controltest::currentResources(), before_) << skifftest::describeOpenDescriptors();
    }
    const std::string &controlReceived() const { return controlReceived_; }

    FTPHandle *handle = nullptr;

  private:
    controltest::Resources before_ = controltest::currentResources();
    std::unique_ptr<skifftest::ScriptedServer> server_;
    std::string controlReceived_;
};

// "name|type|size|perms|dateText|mtime|target", target "-" when there is none.
inline std::string describe(const FTPFileEntry *entry) {
    return std::string(entry->name) + "|" + std::to_string(entry->type) + "|" +
           std::to_string(entry->size) + "|" + entry->perms + "|" + entry->dateText + "|" +
           std::to_string(entry->mtime) + "|" +
           (entry->linkTarget != nullptr ? entry->linkTarget : "-");
}

// Every entry of a list described, in list order; then releases the list.
inline std::vector<std::string> describeAndRelease(FTPFileEntry *head) {
    std::vector<std::string> entries;
    for (const FTPFileEntry *entry = head; entry != nullptr; entry = entry->next) {
        entries.push_back(describe(entry));
    }
    LIB_FTPDeleteFileList(nullptr, &head);
    return entries;
}

// The names of a list, in list order; then releases the list.
inline std::vector<std::string> namesAndRelease(FTPFileEntry *head) {
    std::vector<std::string> names;
    for (const FTPFileEntry *entry = head; entry != nullptr; entry = entry->next) {
        names.push_back(entry->name);
    }
    LIB_FTPDeleteFileList(nullptr, &head);
    return names;
}

} // namespace listingtest
