// The C++ interface against a real server and its TLS variants: a session from a URL (ftps://
// for implicit TLS, AUTH TLS with the test CA otherwise), an upload from memory read back
// through a transfer, the listing, SIZE and MDTM, and a refusal as its kind.
#include "skiff/skiff.hpp"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/real_server.h"

namespace {

class CppSessionOnServer : public skifftest::RealServerTest {};

TEST_F(CppSessionOnServer, UploadListReadBackAndRefusal) {
    const std::string folder = "cpp-session";
    ASSERT_TRUE(server.freshFolder(folder));
    skiff::library library;
    std::vector<std::string> trace; // outlives the session, whose quit is traced too
    skiff::session ftp(library);
    ftp.on_status([&](std::string_view text) { trace.emplace_back(text); });
    skiff::url_options options;
    if (!server.caFile.empty()) {
        options.tls = skiff::tls_options{.ca_file = server.caFile};
    }
    ftp.open_url(std::string(server.implicitTls ? "ftps://" : "ftp://") + server.user + ":" +
                     server.password + "@" + server.host + ":" + std::to_string(server.port) + "/" +
                     folder,
                 options);
    EXPECT_FALSE(trace.empty()) << "the hook saw the connection";
    std::optional<skiff::tls_info> facts = ftp.tls_info();
    EXPECT_EQ(facts.has_value(), !server.caFile.empty());
    if (facts) {
        EXPECT_EQ(facts->verification, "ok");
    }
    EXPECT_EQ(ftp.pwd(), "/" + folder);

    const std::string bytes(100000, 'q');
    EXPECT_EQ(ftp.put(std::as_bytes(std::span(bytes.data(), bytes.size())), "up.bin"), 100000);
    EXPECT_EQ(server.readFile(folder + "/up.bin"), bytes);
    EXPECT_EQ(ftp.size("up.bin"), std::optional<int64_t>(100000));
    auto changed = ftp.modification_time("up.bin");
    EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - changed), std::chrono::hours(1));

    std::vector<std::string> names;
    for (const FTPFileEntry &entry : ftp.dir()) {
        names.emplace_back(entry.name);
    }
    EXPECT_EQ(names, std::vector<std::string>{"up.bin"});

    std::string back;
    EXPECT_EQ(ftp.get("up.bin",
                      [&](std::span<const std::byte> piece) {
                          back.append(reinterpret_cast<const char *>(piece.data()), piece.size());
                      }),
              100000);
    EXPECT_EQ(back, bytes);

    auto missing = skiff::attempt([&] { return ftp.get("missing.bin", "/dev/null"); });
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, skiff::errc::refused);
    EXPECT_EQ(missing.error().detail / 100, 5);
    ftp.remove("up.bin");
}

} // namespace
