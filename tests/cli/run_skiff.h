#pragma once
// Runs the built skiff program as a child process and collects what it printed. Input comes
// from /dev/null (or a given file), so a password prompt can never wait for a test.

#include <map>
#include <string>
#include <vector>

namespace clitest {

struct RunOptions {
    // Replaces or adds variables of the child's environment; an empty value removes one.
    std::map<std::string, std::string> environment;
    std::string workingFolder; // empty: the test's own
    // Where stderr goes: a pipe (collected), a pseudo-terminal (collected), or a file.
    enum class Stderr { pipe, terminal, file } stderrTo = Stderr::pipe;
    std::string stderrFile; // for Stderr::file
    // Passed as --timeout ahead of the arguments (0: the tool's default), so that no wait on a
    // server can hold a test for long; a later --timeout in the arguments wins.
    int timeoutSeconds = 10;
    // The child is killed after this: well above --timeout, for the few waits a run has.
    int limitSeconds = 30;
    // Standard input from this file; empty: /dev/null.
    std::string inputFile;
    // >0: stdout's reader goes away (closes the pipe) once it has read this many bytes.
    size_t readStdoutUpTo = 0;
    // Put ahead of the arguments, after --timeout.
    std::vector<std::string> leadingArguments;
};

struct RunResult {
    int exitCode = -1;   // -1: killed or did not end normally
    bool killed = false; // after limitSeconds
    int signal = 0;      // the signal that ended the program, if one did
    std::string out;
    std::string err; // empty when stderr went to a file
};

// A run the program did not end itself with an exit status (a signal, or killed after
// limitSeconds) is a test failure, whatever the case expects: a crash is never the result.
RunResult runSkiff(const std::vector<std::string> &arguments, const RunOptions &options = {});
// The same for any program: `command` is its path and arguments; timeoutSeconds and
// leadingArguments are skiff's and left out.
RunResult runProgram(const std::vector<std::string> &command, const RunOptions &options);

// The exit status, and what the run printed, for a failure message.
std::string describe(const RunResult &run);

// A fresh folder under the temporary folder, removed with everything in it at the end.
class TempFolder {
  public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder &) = delete;
    TempFolder &operator=(const TempFolder &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

std::string readLocalFile(const std::string &path);
void writeLocalFile(const std::string &path, const std::string &bytes);
// Deterministic bytes that do not repeat with a short period.
std::string sampleBytes(size_t size, unsigned seed);

} // namespace clitest
