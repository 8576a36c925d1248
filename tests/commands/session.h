// A control connection to the scripted server with a client thread serving its notify port, and
// the check that the library released everything once the connection quit.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "skiff/skiff.h"
#include "tests/control/fixtures.h"
#include "tests/support/scripted_server.h"

namespace commandstest {

class Session {
  public:
    // The script starts with a greeting; connect() ends it with the QUIT that finish() sends.
    Session() : server_(std::make_unique<skifftest::ScriptedServer>()) {
        server_->greet("220 ready\r\n");
    }

    skifftest::ScriptedServer &server() { return *server_; }

    // Ends the script with QUIT, starts it and connects.
    FTPHandle *connect() {
        server_->expect("QUIT", "221 bye\r\n");
        server_->start();
        handle = LIB_FTPConnect(nullptr, "127.0.0.1", server_->port(), 30, listener.port());
        postsAtConnect_ = listener.texts().size();
        return handle;
    }

    // Quits and checks that the server saw its whole script; then, with the server gone, that
    // the process holds the allocations, socket service instances and descriptors it held
    // before the session began. What the server received stays readable here.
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

    // The status texts posted since the connect.
    std::vector<std::string> postsSinceConnect() {
        std::vector<std::string> texts = listener.texts();
        return std::vector<std::string>(texts.begin() + (long)postsAtConnect_, texts.end());
    }

    controltest::StatusListener listener;
    FTPHandle *handle = nullptr;

  private:
    void releaseServer() {
        server_.reset();
        EXPECT_EQ(controltest::currentResources(), before_);
    }

    controltest::Resources before_ = controltest::currentResources();
    std::unique_ptr<skifftest::ScriptedServer> server_;
    size_t postsAtConnect_ = 0;
    std::string controlReceived_;
    std::vector<std::string> dataReceived_;
};

} // namespace commandstest
