// A temporary folder for the local side of whole-file transfers, and a progress hook that
// records what it saw.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "skiff/skiff.h"

namespace commandstest {

// A folder of its own, removed with everything in it at the end.
class LocalFiles {
  public:
    LocalFiles() {
        std::string pattern = std::filesystem::temp_directory_path() / "skiff-commands-XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr) {
            folder_ = pattern;
        }
        EXPECT_FALSE(folder_.empty()) << "cannot make a temporary folder";
    }
    ~LocalFiles() {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    LocalFiles(const LocalFiles &) = delete;
    LocalFiles &operator=(const LocalFiles &) = delete;

    std::string path(const std::string &name) const { return folder_ / name; }
    void write(const std::string &name, const std::string &bytes) const {
        std::ofstream out(path(name), std::ios::binary | std::ios::trunc);
        out << bytes;
        ASSERT_TRUE(out.good()) << "cannot write " << path(name);
    }
    std::optional<std::string> read(const std::string &name) const {
        std::ifstream in(path(name), std::ios::binary);
        if (!in) {
            return std::nullopt;
        }
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

  private:
    std::filesystem::path folder_;
};

// Bytes that no transfer could get right by accident.
inline std::string randomBytes(size_t size, unsigned seed = 1) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char &byte : bytes) {
        byte = (char)(generator() & 0xff);
    }
    return bytes;
}

// A progress hook: records the handle's `fileBytes` at each call and that the object and
// message were the handle and its `hookMsg`; runs `onCall` with the call's number (from 1).
class ProgressRecorder {
  public:
    explicit ProgressRecorder(std::function<void(FTPHandle *, size_t)> onCall = {})
        : onCall_(std::move(onCall)) {}
    ProgressRecorder(const ProgressRecorder &) = delete;
    ProgressRecorder &operator=(const ProgressRecorder &) = delete;

    // Installs the hook and the interval on the handle.
    void install(FTPHandle *handle, int32_t interval) {
        handle_ = handle;
        LIB_FTPOptions(nullptr, handle, FTPOPT_HOOK, reinterpret_cast<intptr_t>(&hook_));
        LIB_FTPOptions(nullptr, handle, FTPOPT_HOOKINTERVAL, interval);
    }
    const std::vector<int64_t> &fileBytesAtCalls() const { return fileBytes_; }
    bool sawHandleAndMessage() const { return argumentsRight_; }

  private:
    static intptr_t entry(Hook *hook, void *object, void *message) {
        auto *self = static_cast<ProgressRecorder *>(hook->data);
        FTPHandle *handle = self->handle_;
        self->argumentsRight_ =
            self->argumentsRight_ && object == handle && message == handle->hookMsg;
        self->fileBytes_.push_back(handle->fileBytes);
        if (self->onCall_) {
            self->onCall_(handle, self->fileBytes_.size());
        }
        return 0;
    }

    Hook hook_{&ProgressRecorder::entry, this};
    FTPHandle *handle_ = nullptr;
    std::function<void(FTPHandle *, size_t)> onCall_;
    std::vector<int64_t> fileBytes_;
    bool argumentsRight_ = true;
};

} // namespace commandstest
