// Each real server over IPv6 (on ::1), and over IPv4 in the extended modes: login, uploads and
// downloads byte-exact in every mode that applies, a listing and one-shot commands. The
// commands the library sent are read from its status texts, so a test sees EPSV or EPRT go out.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/control/real_session.h"

namespace {

// Keeps a copy of each status text in the vector that hook->data points to; sent() counts in it.
intptr_t recordStatus(Hook *hook, void *, void *text) {
    static_cast<std::vector<std::string> *>(hook->data)->push_back(static_cast<char *>(text));
    return 0;
}

class ExtendedOnRealServer : public controltest::RealSession {
  protected:
    ExtendedOnRealServer() : RealSession("extended-") {}

    // An IPv6 address such as ::1 contains colons and a dotted IPv4 address has none. The port is
    // held separately, so it cannot bring one in.
    bool ipv6() const { return server.host.find(':') != std::string::npos; }

    // The modes to try, each with the command that must open its data connections.
    std::vector<std::pair<uint32_t, std::string>> modes() const {
        // PASV and PORT can carry only IPv4 addresses, so over IPv6 the plain modes have to use
        // the extended commands as well. In EPRT, 2 stands for IPv6 and 1 for IPv4. The texts stop
        // before the port, which differs from transfer to transfer, and are matched as beginnings.
        if (ipv6()) {
            return {{FTP_MODE_PASSIVE, "EPSV\r\n"},
                    {FTP_MODE_ACTIVE, "EPRT |2|::1|"},
                    {FTP_MODE_EXTPASSIVE, "EPSV\r\n"},
                    {FTP_MODE_EXTACTIVE, "EPRT |2|::1|"}};
        }
        return {{FTP_MODE_EXTPASSIVE, "EPSV\r\n"}, {FTP_MODE_EXTACTIVE, "EPRT |1|127.0.0.1|"}};
    }

    // Sets the mode and starts recording the status texts afresh.
    void useMode(uint32_t mode) {
        // A failed ASSERT returns from this helper only, which is why the tests wrap the call in
        // ASSERT_NO_FATAL_FAILURE.
        ASSERT_EQ(LIB_FTPOptions(nullptr, handle, FTPOPT_CONNMODE, mode), 1);
        // Each mode starts counting at zero; otherwise the exact counts the tests expect would
        // include the commands of earlier modes.
        statusTexts.clear();
        ASSERT_EQ(LIB_FTPOptions(nullptr, handle, FTPOPT_STATUSHOOK, (intptr_t)&statusHook), 1);
    }
    // How many status texts begin with `command`.
    int sent(const std::string &command) const {
        int count = 0;
        for (const std::string &text : statusTexts) {
            count += text.starts_with(command);
        }
        return count;
    }

    std::vector<std::string> statusTexts;
    Hook statusHook = {recordStatus, &statusTexts};
};

std::string content(size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; i++) {
        // With seed 0 the bytes begin 0, 131, 6 (262 - 256). The term i / 251 keeps the pattern
        // from repeating every 256 bytes: byte 256 is 1, not 0 again, and byte 16384 is 65. A
        // lost, doubled or swapped block therefore changes the content. The seed shifts all
        // values, so files of different modes differ.
        bytes[i] = (char)((i * 131 + seed * 17 + i / 251) % 256);
    }
    return bytes;
}

TEST_F(ExtendedOnRealServer, SessionKnowsItsPeer) {
    if (ipv6()) {
        // The numeric serverAddr has no room for an IPv6 address and stays 0 there; peerAddress
        // tells the family in both cases.
        EXPECT_EQ(handle->serverAddr, 0u);
        EXPECT_EQ(handle->peerAddress.sa.sa_family, SKIFF_AF_INET6);
    } else {
        EXPECT_NE(handle->serverAddr, 0u);
        EXPECT_EQ(handle->peerAddress.sa.sa_family, SKIFF_AF_INET);
    }
}

TEST_F(ExtendedOnRealServer, UploadsAndDownloadsAreByteExactInEveryMode) {
    unsigned seed = 0;
    for (const auto &[mode, command] : modes()) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        ASSERT_NO_FATAL_FAILURE(useMode(mode));
        // Size and content both depend on the seed, so a file left from another mode cannot pass
        // for this one.
        std::string bytes = content(300000 + seed, seed);
        // The seed moves on only here, after the content was made with the old value: f0.bin has
        // seed 0, f1.bin seed 1.
        std::string name = "f" + std::to_string(seed++) + ".bin";

        FTPHandle *data = nullptr;
        ASSERT_EQ(LIB_FTPAccess(nullptr, handle, &data, name.c_str(), FTPACCESS_STOR, 'I', 0), 1)
            << lastMessage();
        // 300000 bytes make 18 full blocks and a last one of 5088, so a short final write is
        // covered too.
        for (size_t at = 0; at < bytes.size(); at += 16384) {
            int32_t length = (int32_t)std::min<size_t>(16384, bytes.size() - at);
            ASSERT_EQ(LIB_FTPWrite(nullptr, data, bytes.data() + at, length), length);
        }
        EXPECT_EQ(LIB_FTPClose(nullptr, data), 1) << lastMessage();
        // Checked before the download, so a damaged upload is not mistaken for a fault in reading.
        // The data handle is closed first, which ends the upload.
        EXPECT_EQ(server.readFile(served(name)), bytes);

        ASSERT_EQ(LIB_FTPAccess(nullptr, handle, &data, name.c_str(), FTPACCESS_RETR, 'I', 0), 1)
            << lastMessage();
        std::string back;
        char block[16384];
        int32_t n;
        // Stops at the end of the data and on an error alike; the close and the comparison below
        // tell the two apart.
        while ((n = LIB_FTPRead(nullptr, data, block, sizeof block)) > 0) {
            back.append(block, (size_t)n);
        }
        EXPECT_EQ(LIB_FTPClose(nullptr, data), 1) << lastMessage();
        EXPECT_TRUE(back == bytes) << back.size() << " bytes of " << bytes.size();
        // One upload and one download, each with its own data connection.
        EXPECT_EQ(sent(command), 2) << "each transfer asked with " << command;
        EXPECT_EQ(sent("PASV") + sent("PORT"), 0);
    }
    EXPECT_EQ(handle->extPassiveRefused, 0u) << "every server knows EPSV";
}

// A client that reads slowly keeps its control connection alive with NOOP; whenever the
// server answers them, the completion reply and the next commands' replies stay in step.
TEST_F(ExtendedOnRealServer, KeepAliveDuringASlowDownloadKeepsRepliesInStep) {
    // Three blocks of 16384 bytes need at least three reads. With 1200 ms after each, the transfer
    // lasts at least 3.6 seconds, long enough for a NOOP.
    const std::string bytes = content(3 * 16384, 9);
    ASSERT_TRUE(server.writeFile(served("slow.bin"), bytes));
    ASSERT_EQ(LIB_FTPOptions(nullptr, handle, FTPOPT_KEEPALIVE, 1), 1);
    ASSERT_NO_FATAL_FAILURE(useMode(FTP_MODE_EXTPASSIVE));
    FTPHandle *data = nullptr;
    ASSERT_EQ(LIB_FTPAccess(nullptr, handle, &data, "slow.bin", FTPACCESS_RETR, 'I', 0), 1)
        << lastMessage();
    std::string back;
    char block[16384];
    int32_t n;
    while ((n = LIB_FTPRead(nullptr, data, block, sizeof block)) > 0) {
        back.append(block, (size_t)n);
        // The slow reader: more than the keep-alive's second between reads.
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    }
    // Has to be read before the close and the commands below, which may collect the outstanding
    // replies; at the end the count must be back at 0.
    EXPECT_GE(handle->owedNoopReplies, 1) << "a NOOP went out during the transfer";
    EXPECT_EQ(LIB_FTPClose(nullptr, data), 1) << lastMessage();
    EXPECT_EQ(lastMessage().substr(0, 1), "2") << lastMessage();
    EXPECT_TRUE(back == bytes);
    int64_t size = 0;
    // A NOOP reply still lying in front would be taken for the answer to this command, so the
    // right size shows that replies and commands match.
    EXPECT_EQ(LIB_FTPSize(nullptr, handle, "slow.bin", &size), 1) << lastMessage();
    EXPECT_EQ(size, (int64_t)bytes.size());
    char folder[256];
    EXPECT_EQ(LIB_FTPGetPath(nullptr, handle, folder, sizeof folder), 1) << lastMessage();
    EXPECT_EQ(handle->owedNoopReplies, 0);
}

TEST_F(ExtendedOnRealServer, ListingsInEveryMode) {
    ASSERT_TRUE(server.writeFile(served("listed.txt"), "twelve bytes"));
    for (const auto &[mode, command] : modes()) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        ASSERT_NO_FATAL_FAILURE(useMode(mode));
        FTPFileEntry *entries = LIB_FTPDir(nullptr, handle, 0, nullptr);
        ASSERT_NE(entries, nullptr) << lastMessage();
        // The folder holds this one file, with 12 bytes of content, so name, size and a null
        // `next` describe the whole list.
        EXPECT_STREQ(entries->name, "listed.txt");
        EXPECT_EQ(entries->size, 12);
        EXPECT_EQ(entries->next, nullptr);
        // The list belongs to the caller and is freed in each round, before the next mode fetches
        // its own.
        LIB_FTPDeleteFileList(nullptr, &entries);
        FTPFileEntry *names = LIB_FTPList(nullptr, handle, nullptr);
        ASSERT_NE(names, nullptr) << lastMessage();
        std::vector<std::string> listed;
        for (FTPFileEntry *entry = names; entry != nullptr; entry = entry->next) {
            // pure-ftpd names the folder and its parent too.
            if (std::string(entry->name) != "." && std::string(entry->name) != "..") {
                listed.push_back(entry->name);
            }
        }
        EXPECT_EQ(listed, std::vector<std::string>{"listed.txt"});
        LIB_FTPDeleteFileList(nullptr, &names);
        // One data connection for LIB_FTPDir and one for LIB_FTPList.
        EXPECT_EQ(sent(command), 2);
    }
}

TEST_F(ExtendedOnRealServer, OneShotCommands) {
    ASSERT_TRUE(server.writeFile(served("one.txt"), "12345"));
    EXPECT_EQ(LIB_FTPMakeDir(nullptr, handle, "sub"), 1) << lastMessage();
    // The names below are relative to the current folder. LIB_FTPCDUp has to lead back before
    // one.txt can be found again and "sub" removed by its plain name.
    EXPECT_EQ(LIB_FTPChdir(nullptr, handle, "sub"), 1) << lastMessage();
    char path[256] = {};
    EXPECT_EQ(LIB_FTPGetPath(nullptr, handle, path, sizeof path), 1) << lastMessage();
    EXPECT_EQ(std::string(path), "/" + folder() + "/sub");
    EXPECT_EQ(LIB_FTPCDUp(nullptr, handle), 1) << lastMessage();
    // Starts at a value no file can have, so a call that leaves it untouched fails the comparison
    // with 5.
    int64_t size = -1;
    EXPECT_EQ(LIB_FTPSize(nullptr, handle, "one.txt", &size), 1) << lastMessage();
    EXPECT_EQ(size, 5);
    EXPECT_EQ(LIB_FTPRename(nullptr, handle, "one.txt", "two.txt"), 1) << lastMessage();
    EXPECT_EQ(server.readFile(served("two.txt")), "12345");
    // Uses the new name, so it depends on the rename above having worked.
    EXPECT_EQ(LIB_FTPDeleteFile(nullptr, handle, "two.txt"), 1) << lastMessage();
    EXPECT_EQ(LIB_FTPDeleteDir(nullptr, handle, "sub"), 1) << lastMessage();
    EXPECT_EQ(LIB_FTPNoop(nullptr, handle), 1) << lastMessage();
}

} // namespace
