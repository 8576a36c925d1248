// The client's command line on any words (the input cut at each NUL): a refusal says why; what
// it takes stays within the documented ranges (--timeout and --max-time, fractions of a second
// included, -P, --segments, --retry) and, without --help or --version, has a step to run.
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "cli/options.h"
#include "fuzz/check.h"

using fuzzsupport::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<std::string> words = {"skiff"};
    std::string word;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == '\0') {
            words.push_back(word);
            word.clear();
        } else {
            word += static_cast<char>(data[i]);
        }
    }
    words.push_back(word);
    std::vector<char *> argv;
    for (std::string &each : words) {
        argv.push_back(each.data());
    }
    argv.push_back(nullptr);

    cli::Invocation invocation;
    std::string error;
    bool parsed =
        cli::parseArguments(static_cast<int>(words.size()), argv.data(), invocation, error);
    require(parsed || !error.empty(), "a refusal says why");
    if (!parsed) {
        return 0;
    }
    require(invocation.timeoutSeconds >= 0 && invocation.timeoutSeconds <= 86400,
            "--timeout within 0 to 86400 s");
    require(invocation.maxTimeMilliseconds >= 0 && invocation.maxTimeMilliseconds <= 86400000,
            "--max-time within 0 to 86400 s");
    require(invocation.parallel >= 1 && invocation.parallel <= 64, "-P within 1 to 64");
    require(invocation.segments >= 1 && invocation.segments <= 16, "--segments within 1 to 16");
    require(invocation.retries >= 0 && invocation.retries <= 100, "--retry within 0 to 100");
    require(invocation.help || invocation.version || !invocation.steps.empty(), "a step to run");
    return 0;
}
