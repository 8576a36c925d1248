// The skiff program and TLS on real servers: on a TLS variant the certificate is verified
// against the system's store unless --cacert gives the test CA (a failure names --cacert and
// --insecure, exit 3), -k skips the check with a warning, -v shows the session's facts,
// --no-ssl meets a server that requires TLS; on a server in the clear AUTH TLS is refused,
// noted once and the run goes on, unless --ssl-reqd.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/cli/run_skiff.h"
#include "tests/support/real_server.h"

namespace {

using clitest::describe;

class CliTls : public skifftest::RealServerTest {
  protected:
    void SetUp() override {
        RealServerTest::SetUp();
        ASSERT_FALSE(home.path().empty());
        ASSERT_TRUE(server.writeFile("cli-tls.txt", "secret words\n"));
    }
    std::string url(const std::string &path = "") const {
        return std::string(server.implicitTls ? "ftps://" : "ftp://") + server.user + ":" +
               server.password + "@" + server.host + ":" + std::to_string(server.port) + "/" + path;
    }
    clitest::RunResult skiff(std::vector<std::string> arguments) {
        clitest::RunOptions run;
        run.environment = {{"HOME", home.path()}, {"NETRC", ""}, {"SSL_CERT_FILE", ""}};
        run.workingFolder = home.path();
        return clitest::runSkiff(arguments, run);
    }
    bool tlsServer() const { return !server.caFile.empty(); }

    clitest::TempFolder home;
};

TEST_F(CliTls, VerificationAndItsOptions) {
    if (!tlsServer()) {
        auto plain = skiff({url(), "ls"});
        EXPECT_EQ(plain.exitCode, 0) << describe(plain);
        EXPECT_NE(plain.out.find("cli-tls.txt"), std::string::npos) << describe(plain);
        EXPECT_NE(plain.err.find("skiff: note: the server refused AUTH TLS ("), std::string::npos)
            << describe(plain);
        EXPECT_EQ(plain.err.find("note:"), plain.err.rfind("note:")) << "said once";
        auto required = skiff({"--ssl-reqd", url(), "ls"});
        EXPECT_EQ(required.exitCode, 3) << describe(required);
        EXPECT_NE(required.err.find("the server refused TLS (--ssl-reqd): "), std::string::npos)
            << describe(required);
        EXPECT_EQ(required.out, "");
        return;
    }
    // The test CA is in no system store.
    auto untrusted = skiff({url(), "ls"});
    EXPECT_EQ(untrusted.exitCode, 3) << describe(untrusted);
    EXPECT_NE(untrusted.err.find("TLS certificate not verified"), std::string::npos)
        << describe(untrusted);
    EXPECT_NE(untrusted.err.find("--cacert"), std::string::npos) << describe(untrusted);
    EXPECT_NE(untrusted.err.find("--insecure"), std::string::npos) << describe(untrusted);
    EXPECT_EQ(untrusted.out, "");

    auto trusted = skiff({"-v", "--cacert", server.caFile, url(), "get", "cli-tls.txt", "got.txt"});
    EXPECT_EQ(trusted.exitCode, 0) << describe(trusted);
    EXPECT_EQ(clitest::readLocalFile(home / "got.txt"), "secret words\n");
    EXPECT_NE(trusted.err.find("TLS protocol TLSv1."), std::string::npos) << describe(trusted);
    EXPECT_NE(trusted.err.find("TLS verification ok"), std::string::npos) << describe(trusted);
    EXPECT_EQ(trusted.err.find("skiff-test-pw"), std::string::npos) << "the password never shows";

    auto insecure = skiff({"-k", url(), "ls"});
    EXPECT_EQ(insecure.exitCode, 0) << describe(insecure);
    EXPECT_NE(insecure.err.find("warning: --insecure"), std::string::npos) << describe(insecure);
    EXPECT_NE(insecure.out.find("cli-tls.txt"), std::string::npos) << describe(insecure);

    if (server.implicitTls) {
        auto contradicted = skiff({"--no-ssl", url(), "ls"});
        EXPECT_EQ(contradicted.exitCode, 2) << describe(contradicted);
    } else {
        // The server requires TLS for the login.
        auto clear = skiff({"--no-ssl", url(), "ls"});
        EXPECT_EQ(clear.exitCode, 4) << describe(clear);
    }
}

} // namespace
