// The skiff program on a real server that requires a client certificate on every connection:
// with --cert and --key the login and the transfers go through, the extra connections of -P
// included; an encrypted key takes its passphrase from SKIFF_KEY_PASSPHRASE, which nothing
// prints; without a certificate the run fails as a TLS failure (exit 3) and nothing arrives.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/cli/run_skiff.h"
#include "tests/support/real_server.h"

namespace {

using clitest::describe;

class CliClientCertificate : public skifftest::RealServerTest {
  protected:
    void SetUp() override {
        RealServerTest::SetUp();
        ASSERT_FALSE(server.clientCertFile.empty()) << server.name << " asks for no certificate";
        ASSERT_TRUE(server.freshFolder("cli-cert"));
        for (const char *name : {"a.txt", "b.txt", "c.txt"}) {
            ASSERT_TRUE(server.writeFile(std::string("cli-cert/") + name, name));
        }
    }
    std::string url(const std::string &path) const {
        return "ftp://" + server.user + ":" + server.password + "@" + server.host + ":" +
               std::to_string(server.port) + "/cli-cert/" + path;
    }
    clitest::RunResult skiff(std::vector<std::string> arguments,
                             std::map<std::string, std::string> environment = {}) {
        clitest::RunOptions run;
        run.environment = {{"HOME", home.path()}, {"NETRC", ""}};
        run.environment.merge(environment);
        run.workingFolder = home.path();
        run.leadingArguments = {"--cacert", server.caFile};
        return clitest::runSkiff(arguments, run);
    }
    std::string encryptedKey() const {
        return (std::filesystem::path(server.clientKeyFile).parent_path() / "client-encrypted.key")
            .string();
    }

    clitest::TempFolder home;
};

TEST_F(CliClientCertificate, WithTheCertificateTheFilesComeOverEveryConnection) {
    auto got = skiff({"--cert", server.clientCertFile, "--key", server.clientKeyFile, url(""),
                      "get", "a.txt", "got.txt"});
    EXPECT_EQ(got.exitCode, 0) << describe(got);
    EXPECT_EQ(clitest::readLocalFile(home / "got.txt"), "a.txt");

    auto parallel = skiff({"--cert", server.clientCertFile, "--key", server.clientKeyFile, "-P",
                           "3", url(""), "mget", "*.txt"});
    EXPECT_EQ(parallel.exitCode, 0) << describe(parallel);
    for (const char *name : {"a.txt", "b.txt", "c.txt"}) {
        EXPECT_EQ(clitest::readLocalFile(home / name), name);
    }
}

TEST_F(CliClientCertificate, AnEncryptedKeyTakesItsPassphraseFromTheEnvironment) {
    const std::string passphrase = "test passphrase";
    auto listed =
        skiff({"-v", "--cert", server.clientCertFile, "--key", encryptedKey(), url(""), "ls"},
              {{"SKIFF_KEY_PASSPHRASE", passphrase}});
    EXPECT_EQ(listed.exitCode, 0) << describe(listed);
    EXPECT_NE(listed.out.find("b.txt"), std::string::npos) << describe(listed);
    EXPECT_EQ(listed.err.find(passphrase), std::string::npos) << "the passphrase never shows";

    auto wrong = skiff({"--cert", server.clientCertFile, "--key", encryptedKey(), url(""), "ls"},
                       {{"SKIFF_KEY_PASSPHRASE", "not it"}});
    EXPECT_EQ(wrong.exitCode, 3) << describe(wrong);
    EXPECT_NE(wrong.err.find("TLS client key not loaded from"), std::string::npos)
        << describe(wrong);
    EXPECT_EQ(wrong.err.find("not it"), std::string::npos) << describe(wrong);
}

TEST_F(CliClientCertificate, WithoutACertificateTheServerRefusesTheSession) {
    auto refused = skiff({url(""), "get", "a.txt", "got.txt"});
    EXPECT_EQ(refused.exitCode, 3) << describe(refused);
    EXPECT_NE(refused.err.find("TLS failed: TLS handshake failed: the server asked for a client "
                               "certificate and none was given (give one with --cert and --key)"),
              std::string::npos)
        << describe(refused);
    EXPECT_FALSE(std::filesystem::exists(home / "got.txt"));
}

} // namespace
