// The progress bar of get and put on a terminal: bytes, percent and total when the size is
// known, rate and time left. The library calls the hook every few blocks; the bar redraws
// at most ten times a second on stderr.
#ifndef SKIFF_CLI_PROGRESS_H
#define SKIFF_CLI_PROGRESS_H

#include <chrono>
#include <cstdint>
#include <string>

#include "skiff/skiff.h"

namespace cli {

// A byte count for people: "512 B", "1.5 KiB", "12.3 MiB".
std::string formatBytes(int64_t bytes);

// The rate of `bytes` in `seconds` for people: "1.0 MiB/s", or "--" when no time has passed.
std::string formatRate(int64_t bytes, double seconds);

// One line of the bar, at most `width` columns. `done` and `total` count the whole file
// (total < 0: unknown); `moved` is what this run moved in `seconds`, for rate and time left.
std::string formatProgress(int64_t done, int64_t total, int64_t moved, double seconds, int width);

class ProgressBar {
  public:
    // `start` is where the file stands before the transfer (the resume offset), `total` its
    // full size or -1. `countsFromStart`: the handle's fileBytes already includes `start`
    // (downloads) rather than counting from zero (uploads).
    ProgressBar(int64_t start, int64_t total, bool countsFromStart);

    // The hook to give the library with FTPOPT_HOOK; it lives as long as the bar.
    Hook *hook() { return &hook_; }
    // Draws the final state and ends the line; nothing for a transfer that never opened
    // (`opened` false) and so never drew.
    void finish(const FTPHandle *handle, bool opened);

  private:
    static intptr_t onProgress(Hook *hook, void *object, void *message);
    void draw(int64_t fileBytes);

    Hook hook_;
    int64_t start_;
    int64_t total_;
    bool countsFromStart_;
    std::chrono::steady_clock::time_point began_;
    std::chrono::steady_clock::time_point lastDraw_;
    bool drawn_ = false;
};

} // namespace cli

#endif
