/*
 * Answers the small questions the commands ask around a transfer: what a local path is, whether
 * the last reply confirms completion, and what size the server announced. The functions keep no
 * state between calls. File names and replies pass through printable before they reach stderr.
 */
#include "cli/command_support.h"

#include <charconv>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/progress.h"
#include "cli/report.h"
#include "cli/status_listener.h"

namespace cli {

std::string baseName(const std::string &path) {
    // A path that ends in '/' gives an empty name; checkLocalSide relies on that to refuse a
    // download without a file name.
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

int64_t localFileSize(const std::string &path) {
    // stat follows symbolic links, so the size is that of the link's target; -1 covers every
    // failure of stat, not only a missing file.
    struct stat status;
    if (stat(path.c_str(), &status) != 0) {
        return -1;
    }
    return status.st_size;
}

bool isFolder(const std::string &path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

std::string label(const CommandPlan &plan) {
    std::string text = plan.command->name;
    for (const std::string &argument : plan.arguments) {
        text += " " + argument;
    }
    return text;
}

bool completed(FTPHandle *handle, const Invocation &invocation) {
    std::string reply = lastReply(handle);
    if (invocation.verbose) {
        std::string line = formatStatusLine((reply + "\n").c_str());
        if (line.starts_with("< ")) {
            std::fprintf(stderr, "%s\n", printable(line, stderr).c_str());
        }
    }
    return reply.starts_with('2');
}

int32_t transferType(const Invocation &invocation) {
    return invocation.ascii ? 'A' : 'I';
}

bool showProgress(const Invocation &invocation) {
    if (invocation.progress == ProgressChoice::off || !isatty(STDERR_FILENO)) {
        return false;
    }
    // The choice is now either on or left open: an explicit on wins over quiet, an open one gives
    // way to it.
    return invocation.progress == ProgressChoice::on || !invocation.quiet;
}

void printSummary(const std::string &file, const char *verb, int64_t bytes,
                  std::chrono::steady_clock::time_point began) {
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::fprintf(stderr, "%s: %lld bytes %s in %.2f s (%s)\n", printable(file, stderr).c_str(),
                 static_cast<long long>(bytes), verb, seconds, formatRate(bytes, seconds).c_str());
}

int64_t announcedSize(std::string_view reply) {
    if (!reply.starts_with("150")) {
        return -1;
    }
    // Tries each '(' in turn, as the file name may hold some: in "150 Opening f(1) (1000 bytes)."
    // the first gives 1 but is followed by ")", so the search goes on and returns 1000.
    for (size_t open = reply.find('('); open != std::string_view::npos;
         open = reply.find('(', open + 1)) {
        std::string_view rest = reply.substr(open + 1);
        int64_t size = -1;
        auto [end, status] = std::from_chars(rest.data(), rest.data() + rest.size(), size);
        // A number too large for int64_t sets an error status and is passed over like text that is
        // no number.
        if (status == std::errc() && end != rest.data() && size >= 0 &&
            std::string_view(end, rest.data() + rest.size() - end).starts_with(" bytes)")) {
            return size;
        }
    }
    return -1;
}

bool holdsPattern(std::string_view text) {
    return text.find_first_of("*?[") != std::string_view::npos;
}

bool isStandardStream(const std::string &local) {
    return local == "-";
}

} // namespace cli
