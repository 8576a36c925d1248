#pragma once
// The skiff program against the real server of a `servers` test: each test gets a fresh folder
// of its own on the server, a local folder to run in and an empty home folder.

#include <map>
#include <string>
#include <vector>

#include "tests/cli/run_skiff.h"
#include "tests/support/real_server.h"

namespace clitest {

class CliOnRealServer : public skifftest::RealServerTest {
  protected:
    void SetUp() override;

    // An IPv6 address stands in brackets.
    std::string hostPort() const {
        bool ipv6 = server.host.find(':') != std::string::npos;
        return (ipv6 ? "[" + server.host + "]" : server.host) + ":" + std::to_string(server.port);
    }
    // ftp://user:password@host:port/<folder>/<path>
    std::string url(const std::string &path = "") const {
        return "ftp://" + server.user + ":" + server.password + "@" + hostPort() + "/" + folder +
               "/" + path;
    }
    // A run with its own empty home folder, in the local folder, without a netrc override.
    RunOptions options() const {
        RunOptions run;
        run.environment = {{"HOME", home.path()}, {"NETRC", ""}};
        run.workingFolder = local.path();
        return run;
    }
    // Every run of a test goes through here. No run against a working server times out; one
    // that does means the server stalled, and the test's later runs are not started, so that a
    // stalled server costs a test one wait rather than one for each run. How long a run took
    // says nothing: a loaded machine is slow without anything stalling.
    RunResult run(const std::vector<std::string> &arguments, const RunOptions &options);
    RunResult skiff(const std::vector<std::string> &arguments) { return run(arguments, options()); }
    std::string remote(const std::string &name) const { return folder + "/" + name; }

    std::string folder;
    TempFolder local;
    TempFolder home;
    bool serverStalled = false;
};

// Every regular file below `root` by its path relative to it, with its bytes.
std::map<std::string, std::string> filesBelow(const std::string &root);

} // namespace clitest
