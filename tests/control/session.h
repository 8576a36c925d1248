// A control connection to the scripted server with a client thread serving its notify port.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "skiff/skiff.h"
#include "tests/control/fixtures.h"
#include "tests/support/scripted_server.h"

namespace controltest {

struct Session {
    StatusListener listener;
    skifftest::ScriptedServer server;
    FTPHandle *handle = nullptr;

    // Starts the script and connects; the script must begin with a greeting.
    FTPHandle *connect() {
        server.start();
        handle = LIB_FTPConnect(nullptr, "127.0.0.1", server.port(), 30, listener.port());
        return handle;
    }
    // Quits (when connected) and checks that the server saw its whole script.
    void finish() {
        if (handle != nullptr) {
            EXPECT_EQ(LIB_FTPQuit(nullptr, handle), 1);
            handle = nullptr;
        }
        EXPECT_TRUE(server.wait()) << server.failure();
    }
    // The posts that follow the four of a connect.
    std::vector<std::string> postsAfterConnect() {
        std::vector<std::string> texts = listener.texts();
        return texts.size() < 4 ? std::vector<std::string>{}
                                : std::vector<std::string>(texts.begin() + 4, texts.end());
    }
};

} // namespace controltest
