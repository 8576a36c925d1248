#include "tests/cli/run_skiff.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

extern char **environ;

namespace clitest {

namespace {

// Keyed by name, so a change replaces the inherited variable instead of standing beside it as a
// second entry.
std::vector<std::string> childEnvironment(const std::map<std::string, std::string> &changes) {
    std::map<std::string, std::string> variables;
    for (char **entry = environ; *entry; ++entry) {
        std::string text = *entry;
        size_t equals = text.find('=');
        if (equals != std::string::npos) {
            variables[text.substr(0, equals)] = text.substr(equals + 1);
        }
    }
    for (const auto &[name, value] : changes) {
        if (value.empty()) {
            variables.erase(name);
        } else {
            variables[name] = value;
        }
    }
    std::vector<std::string> result;
    for (const auto &[name, value] : variables) {
        result.push_back(name + "=" + value);
    }
    return result;
}

// The pointers lead into words, which must stay unchanged until the exec. The closing null is the
// end mark execve looks for.
std::vector<char *> pointersTo(std::vector<std::string> &words) {
    std::vector<char *> pointers;
    for (std::string &word : words) {
        pointers.push_back(word.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// Reads what is there; false once the other end has gone (EOF, or EIO on a terminal).
bool drain(int fd, std::string &into) {
    char buffer[65536];
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0) {
        into.append(buffer, static_cast<size_t>(got));
        return true;
    }
    return got < 0 && (errno == EINTR || errno == EAGAIN);
}

} // namespace

RunResult runSkiff(const std::vector<std::string> &arguments, const RunOptions &options) {
    std::vector<std::string> argv = {SKIFF_PROGRAM};
    if (options.timeoutSeconds > 0) {
        argv.push_back("--timeout=" + std::to_string(options.timeoutSeconds));
    }
    argv.insert(argv.end(), options.leadingArguments.begin(), options.leadingArguments.end());
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return runProgram(argv, options);
}

RunResult runProgram(const std::vector<std::string> &command, const RunOptions &options) {
    RunResult result;
    std::vector<std::string> argv = command;
    std::vector<std::string> envp = childEnvironment(options.environment);
    std::vector<char *> argvPointers = pointersTo(argv);
    std::vector<char *> envPointers = pointersTo(envp);

    int outPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0) {
        return result;
    }
    int errRead = -1, errWrite = -1;
    if (options.stderrTo == RunOptions::Stderr::terminal) {
        if (openpty(&errRead, &errWrite, nullptr, nullptr, nullptr) != 0) {
            return result;
        }
        fcntl(errRead, F_SETFD, FD_CLOEXEC);
        fcntl(errWrite, F_SETFD, FD_CLOEXEC);
    } else if (options.stderrTo == RunOptions::Stderr::file) {
        errWrite = open(options.stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    } else {
        int errPipe[2];
        if (pipe2(errPipe, O_CLOEXEC) != 0) {
            return result;
        }
        errRead = errPipe[0];
        errWrite = errPipe[1];
    }
    int input = open(options.inputFile.empty() ? "/dev/null" : options.inputFile.c_str(),
                     O_RDONLY | O_CLOEXEC);

    pid_t child = fork();
    if (child == 0) {
        // Only async-signal-safe calls from here to exec.
        dup2(input, STDIN_FILENO);
        dup2(outPipe[1], STDOUT_FILENO);
        dup2(errWrite, STDERR_FILENO);
        if (!options.workingFolder.empty() && chdir(options.workingFolder.c_str()) != 0) {
            _exit(126);
        }
        execve(argvPointers[0], argvPointers.data(), envPointers.data());
        _exit(127);
    }
    close(input);
    close(outPipe[1]);
    close(errWrite);

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.limitSeconds);
    bool outOpen = true, errOpen = errRead >= 0;
    while ((outOpen || errOpen) && child > 0) {
        pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errRead, POLLIN, 0}};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            kill(child, SIGKILL);
            result.killed = true;
            break;
        }
        fds[0].fd = outOpen ? outPipe[0] : -1;
        fds[1].fd = errOpen ? errRead : -1;
        if (poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR) {
            break;
        }
        if (outOpen && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            outOpen = drain(outPipe[0], result.out);
            if (options.readStdoutUpTo > 0 && result.out.size() >= options.readStdoutUpTo) {
                outOpen = false;
                close(outPipe[0]);
                outPipe[0] = -1;
            }
        }
        if (errOpen && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            errOpen = drain(errRead, result.err);
        }
    }
    if (outPipe[0] >= 0) {
        close(outPipe[0]);
    }
    if (errRead >= 0) {
        close(errRead);
    }
    int status = 0;
    if (child > 0 && waitpid(child, &status, 0) == child) {
        if (WIFEXITED(status) && !result.killed) {
            result.exitCode = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            result.signal = WTERMSIG(status);
        }
    }
    if (result.killed) {
        ADD_FAILURE() << argv[0] << " did not end within " << options.limitSeconds
                      << " s and was killed\n"
                      << describe(result);
    } else if (result.signal != 0) {
        ADD_FAILURE() << argv[0] << " ended by signal " << result.signal << " ("
                      << strsignal(result.signal) << ")\n"
                      << describe(result);
    }
    return result;
}

std::string describe(const RunResult &run) {
    std::string how = "exit " + std::to_string(run.exitCode);
    if (run.killed) {
        how += " (killed)";
    } else if (run.signal != 0) {
        how += " (signal " + std::to_string(run.signal) + ")";
    }
    return how + "\n--- stdout\n" + run.out + "--- stderr\n" + run.err;
}

TempFolder::TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "skiff-cli-XXXXXX").string();
    // mkdtemp writes the name it chose over the X's. On failure path_ stays empty and the
    // destructor removes nothing.
    if (mkdtemp(pattern.data()) != nullptr) {
        path_ = pattern;
    }
}

TempFolder::~TempFolder() {
    if (!path_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string readLocalFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void writeLocalFile(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string sampleBytes(size_t size, unsigned seed) {
    // The C++ standard fixes this generator's sequence, so a seed gives the same bytes on every
    // platform.
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char &byte : bytes) {
        byte = static_cast<char>(generator() & 0xff);
    }
    return bytes;
}

} // namespace clitest
