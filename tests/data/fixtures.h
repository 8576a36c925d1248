// Shared fixtures of the data tests: the resource check around every test, a control
// connection to the scripted server, and binary test content.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "skiff/host/testing.h"
#include "skiff/skiff.h"
#include "tests/support/fixtures.h"
#include "tests/support/scripted_server.h"

namespace datatest {

using controltest::currentResources;
using controltest::expectResourcesBack;
using controltest::FaultySockets;
using controltest::Resources;
using controltest::StatusListener;
using skifftest::ScriptedServer;

// Every test leaves the process's resources as it found them; servers, listeners and handles
// are made inside the test body.
class DataTest : public ::testing::Test {
  protected:
    void SetUp() override { before_ = currentResources(); }
    void TearDown() override { expectResourcesBack(before_); }

  private:
    Resources before_{};
};

// What a failed call must leave as it was. The scripted server's own listeners come and go
// with its steps, so descriptors are compared at the end of each test (DataTest).
struct Holdings {
    size_t allocations;
    int32_t socketInstances;
    bool operator==(const Holdings &) const = default;
};
inline Holdings holdings() {
    return {HostLiveAllocations(), HostOpenSocketInstances()};
}

// Starts a script that began with greet() and connects to it.
FTPHandle *connectTo(ScriptedServer &server, MsgPort *notifyPort = nullptr,
                     int32_t acceptTimeout = 5);
// Quits and checks that the server saw its whole script, which ends with QUIT.
void quit(FTPHandle *control, ScriptedServer &server);

// Bytes 0..255 repeating in an order that shows a shifted or dropped byte.
std::string binaryContent(size_t size);

} // namespace datatest
