#pragma once
// The real FTP server a `servers` test runs against: the one that scripts/ftp-server started
// for SKIFF_SERVER, described by <SKIFF_SERVER_STATE>/<server>.env. Its served folder is on
// this disk, so a test can put files there and check what the server stored.
//
//   class Transfers : public skifftest::RealServerTest {};
//   TEST_F(Transfers, Upload) {
//       FTPHandle *h = LIB_FTPConnect(nullptr, server.host.c_str(), server.port, 30, nullptr);
//       ...
//       EXPECT_EQ(server.readFile("up.bin"), bytes);
//   }

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace skifftest {

struct RealServer {
    std::string name; // vsftpd, proftpd, pure-ftpd or pyftpdlib
    std::string host;
    int port = 0;
    std::string user;
    std::string password;
    std::string root; // the served folder on disk; the server's "/" (every server chroots)
    // The TLS variants (name ending in -tls or -implicit): the CA that signed the server's
    // certificate; empty for a server in the clear.
    std::string caFile;
    bool implicitTls = false;
    // The variant that requires a client certificate (-client-cert): the certificate the test
    // CA signed for clients and its key in the clear; empty elsewhere.
    std::string clientCertFile;
    std::string clientKeyFile;
    // Not empty when the server could not run on this machine (an IPv6 variant without ::1):
    // why. RealServerTest then skips.
    std::string unavailable;

    // The path on disk of `relative`, a path below the served folder.
    std::string onDisk(std::string_view relative) const;
    // Writes a file (replacing one) or makes a folder below the served folder, owned by the
    // user the server acts as, so that the server may change or remove it. False on failure,
    // with errno set.
    bool writeFile(std::string_view relative, std::string_view bytes) const;
    bool makeFolder(std::string_view relative) const;
    // The bytes of a file below the served folder; nullopt when it cannot be read.
    std::optional<std::string> readFile(std::string_view relative) const;
    // Makes `relative` an empty folder of the server's user, removing what was there: a test
    // executable works in a folder of its own, as others may use the same server at once.
    bool freshFolder(std::string_view relative) const;
};

// Reads the server named by SKIFF_SERVER. On failure returns false and says in `error` which
// variable, file or line is missing.
bool loadRealServer(RealServer &server, std::string &error);

// Loads the server in SetUp and fails the test when that is not possible; skips it when the
// server could not run here (`unavailable`).
class RealServerTest : public ::testing::Test {
  protected:
    void SetUp() override;
    RealServer server;
};

} // namespace skifftest
