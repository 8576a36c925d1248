/*
 * Turns byte counts and elapsed time into one status line and redraws it in place on stderr. The
 * hook finds its bar through the hook's data, drops calls that come too soon after the last draw
 * and passes the handle's byte count to draw(). That works out the position in the whole file and
 * the bytes moved in this run, prints the formatted line and notes the time for the next check.
 * finish() draws without that check, so the last numbers are shown.
 */
#include "cli/progress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sys/ioctl.h>
#include <unistd.h>

namespace cli {

namespace {

constexpr auto redrawEvery = std::chrono::milliseconds(100);
// The longest duration shown; a longer (or non-finite) estimate says nothing useful and would
// not convert to an integer.
constexpr double longestShownSeconds = 100.0 * 3600 - 1;

// A byte count from a computed rate, which a tiny time can make too large for an integer.
int64_t bytesFrom(double value) {
    // 2^62 is exact as a double and fits the integer. The integer's own maximum would round up to
    // 2^63, which does not convert.
    constexpr double largest = 0x1p62;
    return std::isnan(value) || value < 0 ? 0 : static_cast<int64_t>(std::min(value, largest));
}

std::string formatDuration(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0 || seconds > longestShownSeconds) {
        return "--:--";
    }
    // Rounded to the nearest second: 59.6 gives 1:00, 3725 gives 1:02:05.
    long total = static_cast<long>(seconds + 0.5);
    char text[32];
    if (total >= 3600) {
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60,
                      total % 60);
    } else {
        std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
    }
    return text;
}

int terminalWidth() {
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    return 80;
}

} // namespace

std::string formatBytes(int64_t bytes) {
    static const char *const units[] = {"KiB", "MiB", "GiB", "TiB"};
    char text[32];
    if (bytes < 1024) {
        std::snprintf(text, sizeof text, "%lld B", static_cast<long long>(bytes));
        return text;
    }
    double value = static_cast<double>(bytes) / 1024;
    size_t unit = 0;
    while (value >= 1024 && unit + 1 < sizeof units / sizeof units[0]) {
        value /= 1024;
        ++unit;
    }
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

std::string formatRate(int64_t bytes, double seconds) {
    return seconds > 0 ? formatBytes(bytesFrom(static_cast<double>(bytes) / seconds)) + "/s" : "--";
}

std::string formatProgress(int64_t done, int64_t total, int64_t moved, double seconds, int width) {
    // The rate leaves out the resumed part: with 600 of 1000 bytes done, 100 of them in 10 s, it
    // is 10 B/s and 40 s are left.
    double rate = seconds > 0 ? static_cast<double>(moved) / seconds : 0;
    std::string rateText = formatRate(moved, seconds);
    if (total < 0) {
        std::string line = formatBytes(done) + "  " + rateText;
        return line.size() > static_cast<size_t>(width) ? line.substr(0, width) : line;
    }

    // An empty file counts as complete, which also avoids dividing by zero.
    int percent = total > 0 ? static_cast<int>(done * 100 / total) : 100;
    if (percent > 100) {
        percent = 100;
    }
    std::string eta = "--:--";
    if (done >= total) {
        eta = formatDuration(seconds);
    } else if (rate > 0) {
        eta = formatDuration(static_cast<double>(total - done) / rate);
    }
    char head[16];
    std::snprintf(head, sizeof head, "%3d%% ", percent);
    std::string tail = " " + formatBytes(done) + " / " + formatBytes(total) + "  " + rateText +
                       (done >= total ? "  in " : "  ETA ") + eta;

    // The bar takes what the texts leave of the width, and is left out on a narrow terminal.
    int room = width - static_cast<int>(std::string_view(head).size() + tail.size()) - 2;
    std::string line = head;
    // The brackets are already taken off the room. With room 20, 50 percent gives 10 '=', one '>'
    // and 9 blanks; 100 percent gives 20 '=' and no '>'.
    if (room >= 10) {
        int filled = static_cast<int>(static_cast<int64_t>(room) * percent / 100);
        line += '[';
        line.append(filled, '=');
        if (filled < room) {
            line += '>';
            line.append(room - filled - 1, ' ');
        }
        line += ']';
    }
    line += tail;
    return line.size() > static_cast<size_t>(width) ? line.substr(0, width) : line;
}

// The hook holds this bar's address, so the bar must stay where it is while the library can call
// it.
ProgressBar::ProgressBar(int64_t start, int64_t total, bool countsFromStart)
    : hook_{&ProgressBar::onProgress, this}, start_(start), total_(total),
      countsFromStart_(countsFromStart), began_(std::chrono::steady_clock::now()) {}

intptr_t ProgressBar::onProgress(Hook *hook, void *object, void *) {
    auto *bar = static_cast<ProgressBar *>(hook->data);
    auto now = std::chrono::steady_clock::now();
    if (bar->drawn_ && now - bar->lastDraw_ < redrawEvery) {
        return 0;
    }
    bar->draw(static_cast<const FTPHandle *>(object)->fileBytes);
    return 0;
}

void ProgressBar::draw(int64_t fileBytes) {
    auto now = std::chrono::steady_clock::now();
    // After a resume at 1000 and 500 more bytes, fileBytes is 1500 when it counts from the start
    // and 500 when not; both give 1500 done and 500 moved.
    int64_t done = countsFromStart_ ? fileBytes : start_ + fileBytes;
    double seconds = std::chrono::duration<double>(now - began_).count();
    // One column stays free: a full line could wrap, and the carriage return would then go back to
    // the wrong row.
    std::string line = formatProgress(done, total_, done - start_, seconds, terminalWidth() - 1);
    // Back to the line's start, the new state, and clear what an older, longer one left.
    std::fprintf(stderr, "\r%s\x1b[K", line.c_str());
    std::fflush(stderr);
    lastDraw_ = now;
    drawn_ = true;
}

void ProgressBar::finish(const FTPHandle *handle, bool opened) {
    if (!opened && !drawn_) {
        return;
    }
    draw(handle->fileBytes);
    std::fputc('\n', stderr);
}

} // namespace cli
