// A logged-in connection to a real server, working in a folder of the served tree that belongs
// to this test alone, with the leak check of allocations, socket service instances and
// descriptors around it.
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "skiff/skiff.h"
#include "tests/support/fixtures.h"
#include "tests/support/real_server.h"

namespace controltest {

// A control connection to the server; to a TLS variant under TLS (implicit or explicit) with
// its test CA. Null, with the reason added as a test failure, when that fails.
inline FTPHandle *connectTo(const skifftest::RealServer &server) {
    FTPTLSOptions tls = {};
    tls.caFile = server.caFile.c_str();
    if (server.implicitTls) {
        char why[256] = "";
        FTPHandle *handle = LIB_FTPConnectTLS(nullptr, server.host.c_str(), server.port, 30,
                                              nullptr, &tls, why, sizeof why);
        EXPECT_NE(handle, nullptr) << why;
        return handle;
    }
    FTPHandle *handle = LIB_FTPConnect(nullptr, server.host.c_str(), server.port, 30, nullptr);
    if (handle == nullptr || server.caFile.empty()) {
        return handle;
    }
    if (LIB_FTPSetTLS(nullptr, handle, &tls) != 1 || LIB_FTPStartTLS(nullptr, handle) != 1) {
        ADD_FAILURE() << "TLS: " << handle->response;
        LIB_FTPQuit(nullptr, handle);
        return nullptr;
    }
    return handle;
}

class RealSession : public skifftest::RealServerTest {
  protected:
    // The test's folder is named `folderPrefix` and the test's name.
    explicit RealSession(const char *folderPrefix) : folderPrefix_(folderPrefix) {}

    // Puts what the test needs into its fresh folder; runs before the snapshot is taken.
    virtual void fillFolder() {}

    void SetUp() override {
        RealServerTest::SetUp();
        if (HasFatalFailure() || IsSkipped()) {
            return;
        }
        folder_ = folderPrefix_ + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        ASSERT_TRUE(server.freshFolder(folder_)) << server.onDisk(folder_);
        ASSERT_NO_FATAL_FAILURE(fillFolder());
        before_ = currentResources();
        handle = connectTo(server);
        ASSERT_NE(handle, nullptr) << server.name << " on port " << server.port;
        ASSERT_EQ(LIB_FTPLogin(nullptr, handle, server.user.c_str(), server.password.c_str()), 1)
            << handle->response;
        ASSERT_EQ(LIB_FTPChdir(nullptr, handle, folder_.c_str()), 1) << handle->response;
    }
    void TearDown() override {
        if (handle != nullptr) {
            EXPECT_EQ(LIB_FTPQuit(nullptr, handle), 1);
            expectResourcesBack(before_);
        }
        if (!folder_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(server.onDisk(folder_), ignored);
        }
    }

    // The path below the served folder of a name in this test's folder.
    std::string served(const std::string &name) const { return folder_ + "/" + name; }
    const std::string &folder() const { return folder_; }
    std::string lastMessage() const { return handle->response; }

    FTPHandle *handle = nullptr;

  private:
    std::string folderPrefix_;
    std::string folder_;
    Resources before_{};
};

} // namespace controltest
