// The C++ layer's URL parser and netrc reader, which skiff::session::open_url and the skiff
// program share: accepted and refused URLs, the password hidden in place, netrc look-ups, who
// logs in for a URL, and a netrc file that cannot be read.
#include "skiff/netrc.hpp"
#include "skiff/url.hpp"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

struct UrlCase {
    const char *text;
    bool has_user, has_password;
    const char *user, *password, *host;
    int port;
    const char *path;
    bool implicit_tls = false;
};

TEST(Url, AcceptedForms) {
    const UrlCase cases[] = {
        {"ftp://example", false, false, "", "", "example", 21, ""},
        {"FTP://example/", false, false, "", "", "example", 21, ""},
        {"ftp://127.0.0.1:2121/pub/", false, false, "", "", "127.0.0.1", 2121, "pub/"},
        {"ftp://127.0.0.1:/a", false, false, "", "", "127.0.0.1", 21, "a"},
        {"ftp://[::1]:2121/pub/", false, false, "", "", "::1", 2121, "pub/"},
        {"ftp://bob:pw@[2001:DB8::21]/f", true, true, "bob", "pw", "2001:DB8::21", 21, "f"},
        {"ftp://[::ffff:127.0.0.1]:", false, false, "", "", "::ffff:127.0.0.1", 21, ""},
        {"ftp://bob@h/x.bin", true, false, "bob", "", "h", 21, "x.bin"},
        {"ftp://bob:@h", true, true, "bob", "", "h", 21, ""},
        {"ftp://bob:s3cret@h:21/a/b/c.txt", true, true, "bob", "s3cret", "h", 21, "a/b/c.txt"},
        // Percent-decoding in every part; the last '@' ends the user part.
        {"ftp://b%40x:p%3Aw@d@h/%2Fetc/my%20file", true, true, "b@x", "p:w@d", "h", 21,
         "/etc/my file"},
        {"ftp://u:%41%62@h/a%2fb", true, true, "u", "Ab", "h", 21, "a/b"},
        // ftps:// is implicit TLS, on 990 unless a port is given.
        {"ftps://h/pub", false, false, "", "", "h", 990, "pub", true},
        {"FTPS://bob:pw@[::1]:2990", true, true, "bob", "pw", "::1", 2990, "", true},
    };
    for (const UrlCase &c : cases) {
        std::string error;
        std::optional<skiff::url> parsed = skiff::parse_url(c.text, error);
        ASSERT_TRUE(parsed) << c.text << ": " << error;
        const skiff::url &url = *parsed;
        EXPECT_EQ(url.has_user, c.has_user) << c.text;
        EXPECT_EQ(url.has_password, c.has_password) << c.text;
        EXPECT_EQ(url.implicit_tls, c.implicit_tls) << c.text;
        EXPECT_EQ(url.user, c.user) << c.text;
        EXPECT_EQ(url.password, c.password) << c.text;
        EXPECT_EQ(url.host, c.host) << c.text;
        EXPECT_EQ(url.port, c.port) << c.text;
        EXPECT_EQ(url.path, c.path) << c.text;
    }
}

TEST(Url, RefusedFormsNeverShowThePassword) {
    const char *cases[] = {
        "http://h/",      "ftpx://h/",         "ftps:/h",           "ftp:/h",
        "ftp://",         "ftp://u:Zq9@/x",    "ftp://:Zq9@h",      "ftp://h:0/",
        "ftp://h:65536/", "ftp://h:21x/",      "ftp://[::1/",       "ftp://[h]/",
        "ftp://[]/",      "ftp://[::1]x/",     "ftp://[::1]:0/",    "ftp://u:Zq9@[::1%0a]/",
        "ftp://h/%",      "ftp://h/%4",        "ftp://h/%zz",       "ftp://h/a%0d%0aDELE x",
        "ftp://h/a%0Ab",  "ftp://h/a%00b",     "ftp://u%0d:Zq9@h/", "ftp://u:Zq9%0a@h/",
        "ftp://h%0a/",    "ftp://u:Zq9%GG@h/",
    };
    for (const char *text : cases) {
        std::string error;
        EXPECT_FALSE(skiff::parse_url(text, error)) << text;
        EXPECT_FALSE(error.empty()) << text;
        EXPECT_EQ(error.find("Zq9"), std::string::npos) << text << ": " << error;
    }
}

TEST(Url, PasswordHiddenInPlace) {
    const std::pair<const char *, const char *> cases[] = {
        {"ftp://bob:s3cret@h:21/a:b@c", "ftp://bob:******@h:21/a:b@c"},
        {"ftps://bob:s3cret@h/", "ftps://bob:******@h/"},
        {"FTP://bob:p@ss:w@h/", "FTP://bob:******@h/"},
        {"ftp://bob:@h/", "ftp://bob:@h/"},
        {"ftp://bob@h/x:y", "ftp://bob@h/x:y"},
        {"ftp://h:21/", "ftp://h:21/"},
        {"http://bob:s3cret@h/", "http://bob:s3cret@h/"},
        {"bob:s3cret@h", "bob:s3cret@h"},
    };
    for (const auto &[text, hidden] : cases) {
        std::string argument = text;
        skiff::hide_password(argument.data());
        EXPECT_EQ(argument, hidden) << text;
    }
}

TEST(Url, FolderOrFile) {
    EXPECT_TRUE(skiff::names_folder(""));
    EXPECT_TRUE(skiff::names_folder("pub/"));
    EXPECT_FALSE(skiff::names_folder("pub"));
    EXPECT_FALSE(skiff::names_folder("pub/a.bin"));
}

TEST(Netrc, Lookup) {
    const std::string text = R"(# a comment line
machine other.example login olga password o-pw
machine Files.Example
    login alice
    password "a secret \"quoted\""
machine files.example login bob password bob-pw
macdef init
  login mallory
  password macro-pw

default login fallback password fb-pw
)";
    auto alice = skiff::find_netrc_entry(text, "files.example", "");
    ASSERT_TRUE(alice);
    EXPECT_EQ(alice->login, "alice");
    EXPECT_EQ(alice->password, "a secret \"quoted\"");

    auto bob = skiff::find_netrc_entry(text, "FILES.example", "bob");
    ASSERT_TRUE(bob);
    EXPECT_EQ(bob->password, "bob-pw");

    // No machine entry: the default one; a macro body is no entry.
    auto other = skiff::find_netrc_entry(text, "unknown.example", "");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->login, "fallback");
    EXPECT_EQ(other->password, "fb-pw");
    EXPECT_FALSE(skiff::find_netrc_entry(text, "unknown.example", "mallory"));
    EXPECT_FALSE(skiff::find_netrc_entry("", "files.example", ""));
}

TEST(Netrc, EntryWithoutPassword) {
    auto entry = skiff::find_netrc_entry("machine h login carol\nmachine x password y", "h", "");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->login, "carol");
    EXPECT_FALSE(entry->password);
}

// ";type=a" and ";type=i" at the end of a URL's path choose the transfer type (RFC 1738).
TEST(Url, TypeAtTheEndOfThePath) {
    const struct {
        const char *text;
        const char *path;
        char type;
    } cases[] = {
        {"ftp://h/pub/a.txt;type=a", "pub/a.txt", 'A'},
        {"ftp://h/b.bin;type=I", "b.bin", 'I'},
        {"ftp://h/c%3Btype%3Da", "c;type=a", 0}, // encoded, it is part of the name
        {"ftp://h/d;type=x/e", "d;type=x/e", 0},
    };
    for (const auto &c : cases) {
        std::string error;
        std::optional<skiff::url> url = skiff::parse_url(c.text, error);
        ASSERT_TRUE(url) << c.text << ": " << error;
        EXPECT_EQ(url->path, c.path) << c.text;
        EXPECT_EQ(url->transfer_type, c.type) << c.text;
    }
    std::string error;
    EXPECT_FALSE(skiff::parse_url("ftp://h/f;type=d", error));
}

// Who logs in: the URL's user and password first, then the netrc entry, then anonymous.
TEST(Credentials, FromTheUrlThenTheNetrcThenAnonymous) {
    const std::string netrc = "machine h login nina password n-pw\n"
                              "machine h login omar password o-pw\n"
                              "machine bare login pia\n";
    const struct {
        const char *text;
        bool with_netrc;
        const char *user;
        std::optional<std::string> password;
    } cases[] = {
        {"ftp://anna:a-pw@h/", true, "anna", "a-pw"},    // the URL's own, the netrc unread
        {"ftp://anna:@h/", true, "anna", ""},            // an empty password is still given
        {"ftp://omar@h/", true, "omar", "o-pw"},         // that user's entry
        {"ftp://quinn@h/", true, "quinn", std::nullopt}, // no entry: for the caller to ask
        {"ftp://h/", true, "nina", "n-pw"},              // the host's first entry
        {"ftp://H/", true, "nina", "n-pw"},              // host names without regard to case
        {"ftp://bare/", true, "pia", std::nullopt},      // a login without a password
        {"ftp://elsewhere/", true, "anonymous", "anonymous@"},
        {"ftp://h/", false, "anonymous", "anonymous@"},
    };
    for (const auto &c : cases) {
        std::string error;
        std::optional<skiff::url> url = skiff::parse_url(c.text, error);
        ASSERT_TRUE(url) << c.text;
        skiff::credentials chosen =
            skiff::credentials_for(*url, c.with_netrc ? std::optional(netrc) : std::nullopt);
        EXPECT_EQ(chosen.user, c.user) << c.text;
        EXPECT_EQ(chosen.password, c.password) << c.text;
    }
}

// An environment variable set for one test and restored after it.
class ScopedEnvironment {
  public:
    ScopedEnvironment(const char *name, const std::string &value) : name_(name) {
        if (const char *before = getenv(name)) {
            before_ = before;
        }
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnvironment() {
        if (before_) {
            setenv(name_, before_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

  private:
    const char *name_;
    std::optional<std::string> before_;
};

class NetrcFile : public ::testing::Test {
  protected:
    void SetUp() override {
        folder = std::filesystem::temp_directory_path() /
                 ("skiff-netrc-" + std::to_string(getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(folder);
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    std::filesystem::path folder;
};

TEST_F(NetrcFile, NetrcNamesTheFileAndAnEmptyNetrcMeansTheHomeOne) {
    std::ofstream(folder / ".netrc") << "machine h login home\n";
    std::ofstream(folder / "named") << "machine h login named\n";
    ScopedEnvironment home("HOME", folder.string());
    std::error_code error;
    {
        ScopedEnvironment netrc("NETRC", (folder / "named").string());
        skiff::netrc_location where = skiff::find_netrc();
        EXPECT_TRUE(where.named);
        EXPECT_EQ(skiff::read_netrc(where, error), "machine h login named\n");
        EXPECT_FALSE(error);
    }
    ScopedEnvironment netrc("NETRC", "");
    skiff::netrc_location where = skiff::find_netrc();
    EXPECT_FALSE(where.named);
    EXPECT_EQ(where.path, folder / ".netrc");
    EXPECT_EQ(skiff::read_netrc(where, error), "machine h login home\n");
}

TEST_F(NetrcFile, AMissingHomeNetrcIsNoneButAMissingNamedOneIsAnError) {
    ScopedEnvironment home("HOME", folder.string());
    ScopedEnvironment netrc("NETRC", "");
    std::error_code error;
    EXPECT_FALSE(skiff::read_netrc(skiff::find_netrc(), error));
    EXPECT_FALSE(error) << "nobody asked for ~/.netrc";

    ScopedEnvironment named("NETRC", (folder / "missing").string());
    EXPECT_FALSE(skiff::read_netrc(skiff::find_netrc(), error));
    EXPECT_EQ(error, std::errc::no_such_file_or_directory);
}

} // namespace
