// Transfers against each real server, in both modes and both types: uploads compared with
// the bytes the server stored, downloads with the files on its disk, resumed transfers in both
// directions, and a name list of the current directory.
#include <algorithm>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "control/exchange.h"
#include "skiff/skiff.h"
#include "tests/data/fixtures.h"
#include "tests/support/real_server.h"

namespace {

// This executable's folder on the server, apart from the other tests using it.
constexpr const char *kFolder = "data-transfers";
constexpr int32_t kBlock = FTP_RESPONSE_SIZE;

using datatest::binaryContent;

// LF-only text with an empty line, a line longer than one write chunk, and a final LF.
std::string localText() {
    std::string text;
    for (int i = 0; i < 500; i++) {
        text += "line " + std::to_string(i) + " of some text\n";
    }
    text += "\n" + std::string(20000, 'w') + "\nlast\n";
    return text;
}

class TransfersOnRealServer : public skifftest::RealServerTest {
  protected:
    void SetUp() override {
        RealServerTest::SetUp();
        before_ = datatest::currentResources();
        ASSERT_TRUE(server.freshFolder(kFolder)) << server.onDisk(kFolder);
        control_ = LIB_FTPConnect(nullptr, server.host.c_str(), server.port, 30, nullptr);
        ASSERT_NE(control_, nullptr) << server.name << " on port " << server.port;
        ASSERT_EQ(LIB_FTPLogin(nullptr, control_, server.user.c_str(), server.password.c_str()), 1)
            << control_->response;
        ASSERT_EQ(FTPSendCmd(control_, (std::string("CWD ") + kFolder).c_str(), '2'), 1)
            << control_->response;
    }
    void TearDown() override {
        if (control_ != nullptr) {
            EXPECT_EQ(LIB_FTPQuit(nullptr, control_), 1);
        }
        datatest::expectResourcesBack(before_);
    }

    void setMode(uint32_t mode) {
        ASSERT_EQ(LIB_FTPOptions(nullptr, control_, FTPOPT_CONNMODE, (intptr_t)mode), 1);
    }

    // Stores `bytes` in blocks; true when every block was taken and the server confirmed.
    bool upload(const char *path, char type, const std::string &bytes, int64_t offset = 0) {
        FTPHandle *data = nullptr;
        if (LIB_FTPAccess(nullptr, control_, &data, path, FTPACCESS_STOR, type, offset) != 1) {
            ADD_FAILURE() << "STOR " << path << ": " << control_->response;
            return false;
        }
        bool taken = true;
        for (size_t at = 0; taken && at < bytes.size(); at += kBlock) {
            int32_t length = (int32_t)std::min(bytes.size() - at, (size_t)kBlock);
            taken = LIB_FTPWrite(nullptr, data, bytes.data() + at, length) == length;
        }
        int32_t closed = LIB_FTPClose(nullptr, data);
        EXPECT_EQ(std::string(control_->response, 3), "226") << control_->response;
        return taken && closed == 1;
    }

    // Everything a transfer delivers; each type 'A' read is one line, which `lines` collects.
    std::string download(int32_t kind, const char *path, char type, int64_t offset = 0,
                         std::vector<std::string> *lines = nullptr) {
        FTPHandle *data = nullptr;
        if (LIB_FTPAccess(nullptr, control_, &data, path, kind, type, offset) != 1) {
            ADD_FAILURE() << "transfer of " << (path ? path : "the listing") << ": "
                          << control_->response;
            return {};
        }
        std::string all;
        std::vector<char> buffer(kBlock);
        for (int32_t n; (n = LIB_FTPRead(nullptr, data, buffer.data(), kBlock)) > 0;) {
            all.append(buffer.data(), (size_t)n);
            if (lines != nullptr) {
                lines->emplace_back(buffer.data(), (size_t)n);
            }
        }
        EXPECT_EQ(LIB_FTPClose(nullptr, data), 1) << control_->response;
        return all;
    }

    std::string stored(const std::string &name) {
        return server.readFile(std::string(kFolder) + "/" + name).value_or("<missing>");
    }
    bool place(const std::string &name, const std::string &bytes) {
        return server.writeFile(std::string(kFolder) + "/" + name, bytes);
    }

    FTPHandle *control_ = nullptr;

  private:
    datatest::Resources before_{};
};

struct Mode {
    const char *name;
    uint32_t value;
};
const Mode kModes[] = {{"passive", FTP_MODE_PASSIVE}, {"active", FTP_MODE_ACTIVE}};

TEST_F(TransfersOnRealServer, ImageTransfersAreByteExact) {
    const std::string content = binaryContent(3 * kBlock + 1234);
    for (const Mode &mode : kModes) {
        SCOPED_TRACE(mode.name);
        setMode(mode.value);
        std::string name = std::string("image-") + mode.name + ".bin";
        ASSERT_TRUE(upload(name.c_str(), 'I', content));
        EXPECT_EQ(stored(name), content);
        EXPECT_EQ(download(FTPACCESS_RETR, name.c_str(), 'I'), content);
    }
}

// A text upload goes out with CR LF line ends and is stored with the server's LF; a text
// download comes back one LF-ended line per read, a line longer than the read in pieces.
TEST_F(TransfersOnRealServer, TextTransfersConvertLineEnds) {
    const std::string text = localText();
    std::vector<std::string> expectedReads;
    for (size_t at = 0; at < text.size();) {
        size_t lineEnd = text.find('\n', at) + 1;
        size_t length = std::min(lineEnd - at, (size_t)kBlock - 1);
        expectedReads.push_back(text.substr(at, length));
        at += length;
    }
    for (const Mode &mode : kModes) {
        SCOPED_TRACE(mode.name);
        setMode(mode.value);
        std::string name = std::string("text-") + mode.name + ".txt";
        ASSERT_TRUE(upload(name.c_str(), 'A', text));
        EXPECT_EQ(stored(name), text);
        std::vector<std::string> reads;
        EXPECT_EQ(download(FTPACCESS_RETR, name.c_str(), 'A', 0, &reads), text);
        EXPECT_EQ(reads, expectedReads);
    }
}

TEST_F(TransfersOnRealServer, ResumedTransfers) {
    const std::string content = binaryContent(2 * kBlock + 777);
    const int64_t offset = kBlock + 100;
    for (const Mode &mode : kModes) {
        SCOPED_TRACE(mode.name);
        setMode(mode.value);
        ASSERT_TRUE(place("whole.bin", content));
        EXPECT_EQ(download(FTPACCESS_RETR, "whole.bin", 'I', offset),
                  content.substr((size_t)offset));
        EXPECT_EQ(control_->fileBytes, offset);

        ASSERT_TRUE(place("part.bin", content.substr(0, (size_t)offset)));
        ASSERT_TRUE(upload("part.bin", 'I', content.substr((size_t)offset), offset));
        EXPECT_EQ(stored("part.bin"), content);
    }
}

// A listing without a path covers the directory the connection is in.
TEST_F(TransfersOnRealServer, NameListOfTheCurrentDirectory) {
    ASSERT_TRUE(place("one.txt", "1"));
    ASSERT_TRUE(place("two.bin", "2"));
    for (const Mode &mode : kModes) {
        SCOPED_TRACE(mode.name);
        setMode(mode.value);
        std::vector<std::string> lines;
        download(FTPACCESS_NLST, nullptr, 'A', 0, &lines);
        // Some servers name the entries with the directory's path.
        std::set<std::string> names;
        for (std::string line : lines) {
            line.pop_back();
            std::string name = line.substr(line.rfind('/') + 1);
            if (name != "." && name != "..") {
                names.insert(name);
            }
        }
        EXPECT_EQ(names, (std::set<std::string>{"one.txt", "two.bin"}));
    }
}

} // namespace
