#pragma once
// The skiff program against the scripted server. Every run is judged twice: by what the case
// expects of the client, and by the server's verdict on every session of its script, whatever
// the run's exit code.

#include <string>
#include <vector>

#include "tests/cli/run_skiff.h"
#include "tests/support/scripted_server.h"

namespace clitest {

// A run with its own empty home folder, in `folder`, without a netrc, in the clear (the
// scripts play a server without TLS; TLS has tests of its own).
RunOptions isolated(const TempFolder &folder);
std::string urlOf(const skifftest::ScriptedServer &server, const std::string &path);
// The greeting and the anonymous login skiff sends without credentials.
void anonymousLogin(skifftest::Session &session);

// Starts the server if it is not yet, runs skiff, then waits for the server's verdict: a
// script not played as written fails the test.
RunResult runScripted(skifftest::ScriptedServer &server, const std::vector<std::string> &arguments,
                      const RunOptions &options);

} // namespace clitest
