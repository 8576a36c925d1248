// A control connection to the scripted server with a client thread serving its notify port, and
// the check that the library released everything once the connection quit.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "skiff/skiff.h"
#include "tests/support/fixtures.h"
#include "tests/support/scripted_server.h"

namespace controltest {

struct SessionOptions {
    // The script's first step.
    const char *greeting = "220 ready\r\n";
    // start() ends the script with the QUIT that finish() sends; false for a script that ends
    // otherwise, e.g. with closeControl().
    bool quitStep = true;
    // connect() passes the listener's port as the notify port; false: none.
    bool notify = true;
    int32_t acceptTimeout = 30;
    // Ending the session checks that the process holds what it held before; false for a test
    // that keeps descriptors of its own past finish() and checks around the session itself.
    bool checkLeaks = true;
};

class Session {
  public:
    explicit Session(SessionOptions options = {})
        : options_(options), server_(std::make_unique<skifftest::ScriptedServer>()) {
        server_->greet(options_.greeting);
    }

    skifftest::ScriptedServer &server() { return *server_; }

    // Ends the script with QUIT (see SessionOptions) and starts it; a test that connects by itself
    // calls this and sets `handle`.
    void start() {
        if (options_.quitStep) {
            server_->expect("QUIT", "221 bye\r\n");
        }
        server_->start();
    }
    FTPHandle *connect() {
        start();
        handle = LIB_FTPConnect(nullptr, "127.0.0.1", server_->port(), options_.acceptTimeout,
                                options_.notify ? listener.port() : nullptr);
        return handle;
    }

    // Quits (when connected) and checks that the server saw its whole script; then, with the
    // server gone, that the process holds the allocations, socket service instances and
    // descriptors it held before the session began (see SessionOptions). What the server
    // received stays readable.
    void finish() {
        if (handle != nullptr) {
            EXPECT_EQ(LIB_FTPQuit(nullptr, handle), 1);
            handle = nullptr;
        }
        EXPECT_TRUE(server_->wait()) << server_->failure();
        controlReceived_ = server_->controlReceived();
        for (size_t index = 0; index < server_->dataConnections(); ++index) {
            dataReceived_.push_back(server_->dataReceived(index));
        }
        releaseServer();
    }
    // Ends a session whose script a call left unplayed on purpose: quits, whatever the server
    // answers, and checks only that nothing was left behind.
    void abandon() {
        if (handle != nullptr) {
            LIB_FTPQuit(nullptr, handle);
            handle = nullptr;
        }
        server_->wait();
        releaseServer();
    }
    const std::string &controlReceived() const { return controlReceived_; }
    const std::vector<std::string> &dataReceived() const { return dataReceived_; }

    // The posts that follow the four of a connect.
    std::vector<std::string> postsAfterConnect() {
        std::vector<std::string> texts = listener.texts();
        return texts.size() < 4 ? std::vector<std::string>{}
                                : std::vector<std::string>(texts.begin() + 4, texts.end());
    }

    StatusListener listener;
    FTPHandle *handle = nullptr;

  private:
    void releaseServer() {
        server_.reset();
        if (options_.checkLeaks) {
            expectResourcesBack(before_);
        }
    }

    SessionOptions options_;
    Resources before_ = currentResources(); // after the listener, before the server
    std::unique_ptr<skifftest::ScriptedServer> server_;
    std::string controlReceived_;
    std::vector<std::string> dataReceived_;
};

} // namespace controltest
