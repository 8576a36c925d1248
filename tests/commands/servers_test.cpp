// The one-shot commands and whole-file transfers against real servers, in a folder of the
// served tree: what each command did to the tree, and transfers checked byte for byte on both
// sides.
#include <stdint.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "skiff/skiff.h"
#include "tests/commands/local_files.h"
#include "tests/control/real_session.h"

using commandstest::LocalFiles;
using commandstest::randomBytes;

namespace {

// Runs the client library over a live FTP connection and compares what it reports with what is
// really on disk. The fixture supplies the connected handle and the server's folder: `served()`
// turns a bare name into one inside that folder, and `server.onDisk()` turns that into a path for
// `stat`, so a result can be checked without trusting another FTP call. FTP calls themselves use
// bare names and so depend on the connection's current directory. Transfers pair that folder with
// a `LocalFiles` folder and compare both sides with the same generated bytes. Within a test, later
// steps build on the files and options left by earlier ones.
class CommandsOnRealServer : public controltest::RealSession {
  protected:
    CommandsOnRealServer() : RealSession("commands-") {}
};

// Any `stat` failure counts as absent, an unreadable parent folder included, so a false result
// relies on the path itself being right.
bool existsOnDisk(const std::string &path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0;
}

TEST_F(CommandsOnRealServer, OneShotCommands) {
    ASSERT_TRUE(server.writeFile(served("a.txt"), std::string(12345, 'a')));
    // 2020-01-02 03:04:05 UTC
    const struct timeval times[2] = {{1577934245, 0}, {1577934245, 0}};
    // The second entry is the modification time, which the ModDate check below expects to the
    // second; without it the file would carry the time of the test run.
    ASSERT_EQ(utimes(server.onDisk(served("a.txt")).c_str(), times), 0);

    char text[64];
    EXPECT_EQ(LIB_FTPSysType(nullptr, handle, text, sizeof text), 1) << lastMessage();
    EXPECT_STREQ(text, "UNIX");
    EXPECT_EQ(LIB_FTPGetPath(nullptr, handle, text, sizeof text), 1) << lastMessage();
    EXPECT_EQ(std::string(text), "/" + folder());

    EXPECT_EQ(LIB_FTPMakeDir(nullptr, handle, "sub"), 1) << lastMessage();
    EXPECT_TRUE(existsOnDisk(server.onDisk(served("sub"))));
    EXPECT_EQ(LIB_FTPMakeDir(nullptr, handle, "sub"), 0) << lastMessage();
    EXPECT_EQ(LIB_FTPChdir(nullptr, handle, "sub"), 1) << lastMessage();
    EXPECT_EQ(LIB_FTPGetPath(nullptr, handle, text, sizeof text), 1);
    EXPECT_EQ(std::string(text), "/" + folder() + "/sub");
    // Going back up matters for the rest of the test: "a.txt" and the later "sub" are relative
    // names that resolve only from the session's folder.
    EXPECT_EQ(LIB_FTPCDUp(nullptr, handle), 1) << lastMessage();
    EXPECT_EQ(LIB_FTPGetPath(nullptr, handle, text, sizeof text), 1);
    EXPECT_EQ(std::string(text), "/" + folder());
    EXPECT_EQ(LIB_FTPChdir(nullptr, handle, "no-such-folder"), 0);
    // Only the reply class is compared, 5 being a permanent refusal, so servers may differ in the
    // exact code.
    EXPECT_EQ(lastMessage().substr(0, 1), "5");

    // 7 matches neither expected result, so both outcomes must be written by the call: 12345 on
    // success, then 0 for the missing file, along with -1 rather than 0 as the return value.
    int64_t size = 7;
    EXPECT_EQ(LIB_FTPSize(nullptr, handle, "a.txt", &size), 1) << lastMessage();
    EXPECT_EQ(size, 12345);
    EXPECT_EQ(LIB_FTPSize(nullptr, handle, "missing.txt", &size), -1) << lastMessage();
    EXPECT_EQ(size, 0);

    // Exactly the 14 digits of YYYYMMDDHHMMSS, with no room for a terminator, which is why the
    // string below is built with an explicit length.
    char stamp[14];
    EXPECT_EQ(LIB_FTPModDate(nullptr, handle, "a.txt", stamp, sizeof stamp), 1) << lastMessage();
    EXPECT_EQ(std::string(stamp, sizeof stamp), "20200102030405");
    EXPECT_EQ(LIB_FTPModDate(nullptr, handle, "missing.txt", stamp, sizeof stamp), 0);

    EXPECT_EQ(LIB_FTPSite(nullptr, handle, "CHMOD 600 a.txt"), 1) << lastMessage();
    struct stat status;
    ASSERT_EQ(stat(server.onDisk(served("a.txt")).c_str(), &status), 0);
    // The mask drops the file type bits that `st_mode` also holds and leaves the permissions
    // alone.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(LIB_FTPSite(nullptr, handle, "NO-SUCH-SITE-COMMAND"), 0) << lastMessage();

    EXPECT_EQ(LIB_FTPRename(nullptr, handle, "a.txt", "b.txt"), 1) << lastMessage();
    EXPECT_FALSE(existsOnDisk(server.onDisk(served("a.txt"))));
    EXPECT_EQ(server.readFile(served("b.txt")), std::string(12345, 'a'));
    // The first rename took "a.txt" away, so the same source name must now be refused.
    EXPECT_EQ(LIB_FTPRename(nullptr, handle, "a.txt", "c.txt"), 0) << lastMessage();

    EXPECT_EQ(LIB_FTPDeleteFile(nullptr, handle, "b.txt"), 1) << lastMessage();
    EXPECT_FALSE(existsOnDisk(server.onDisk(served("b.txt"))));
    EXPECT_EQ(LIB_FTPDeleteFile(nullptr, handle, "b.txt"), 0);
    EXPECT_EQ(LIB_FTPDeleteDir(nullptr, handle, "sub"), 1) << lastMessage();
    EXPECT_FALSE(existsOnDisk(server.onDisk(served("sub"))));
    EXPECT_EQ(LIB_FTPDeleteDir(nullptr, handle, "sub"), 0);

    EXPECT_EQ(LIB_FTPNoop(nullptr, handle), 1) << lastMessage();
    EXPECT_EQ(LIB_FTPHelp(nullptr, handle), 1) << lastMessage();
    // In FTP a code followed by a space marks the last line of a reply, while "214-" would
    // announce more lines. The text must therefore start in the form of a final line.
    EXPECT_EQ(lastMessage().substr(0, 4), "214 ");
    EXPECT_EQ(LIB_FTPFeat(nullptr, handle), 1) << lastMessage();
    EXPECT_EQ(lastMessage().substr(0, 4), "211 ");
    // The connection is still in step after the multi-line replies.
    EXPECT_EQ(LIB_FTPNoop(nullptr, handle), 1) << lastMessage();
}

// Type 'I' both ways, around the block size and well beyond it.
TEST_F(CommandsOnRealServer, ExactBytesBothWays) {
    LocalFiles local;
    // 16284 bytes fill one block and 16285 spill a single byte into a second. 10u << 20 is
    // 10485760 bytes: 643 full blocks and a last one of 15148.
    for (size_t size : {0u, 1u, 16284u, 16285u, 10u << 20}) {
        SCOPED_TRACE(std::to_string(size) + " bytes");
        // Seeding with the size gives each pass its own content.
        const std::string bytes = randomBytes(size, (unsigned)size);
        const std::string name = "file-" + std::to_string(size);

        local.write(name + ".up", bytes);
        // This compares pointers: success returns the handle's own `resultText`, a refused
        // transfer null. A transfer cut short can also return `resultText`, so the reply, the
        // count and the bytes are checked as well.
        EXPECT_EQ(
            LIB_FTPPut(nullptr, handle, local.path(name + ".up").c_str(), name.c_str(), 'I', 0),
            handle->resultText);
        EXPECT_EQ(lastMessage().substr(0, 1), "2") << lastMessage();
        EXPECT_EQ(handle->fileBytes, (int64_t)size);
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing up to 10 MiB of binary data.
        EXPECT_TRUE(server.readFile(served(name)) == bytes);

        EXPECT_EQ(
            LIB_FTPGet(nullptr, handle, local.path(name + ".down").c_str(), name.c_str(), 'I', 0),
            handle->resultText);
        EXPECT_EQ(lastMessage().substr(0, 1), "2") << lastMessage();
        EXPECT_EQ(handle->fileBytes, (int64_t)size);
        // A missing file reads as `nullopt`, which equals no string, so even the 0-byte pass
        // requires the download to have created its file.
        EXPECT_TRUE(local.read(name + ".down") == bytes);
    }
}

TEST_F(CommandsOnRealServer, ActiveModeBothWays) {
    const std::string bytes = randomBytes(16285, 3);
    LocalFiles local;
    local.write("up", bytes);
    // An ASSERT, because with the option refused the transfers below would run in the mode already
    // set and could pass without testing active mode. The setting stays on the handle for both
    // directions.
    ASSERT_EQ(LIB_FTPOptions(nullptr, handle, FTPOPT_CONNMODE, FTP_MODE_ACTIVE), 1);
    EXPECT_EQ(LIB_FTPPut(nullptr, handle, local.path("up").c_str(), "active.bin", 'I', 0),
              handle->resultText);
    EXPECT_TRUE(server.readFile(served("active.bin")) == bytes) << lastMessage();
    EXPECT_EQ(LIB_FTPGet(nullptr, handle, local.path("down").c_str(), "active.bin", 'I', 0),
              handle->resultText);
    EXPECT_TRUE(local.read("down") == bytes) << lastMessage();
}

// Type 'A' with LF-only local text: the server stores its own line ends (LF on these servers),
// and both that text and a file put there by other means come back as they are stored.
TEST_F(CommandsOnRealServer, TextTypeBothWays) {
    const std::string text = "first line\nsecond\n\n  indented\tand tabbed\nlast without end";
    LocalFiles local;
    local.write("notes.txt", text);
    EXPECT_EQ(LIB_FTPPut(nullptr, handle, local.path("notes.txt").c_str(), "notes.txt", 'A', 0),
              handle->resultText);
    // The count is of local bytes, 57 here; the CR added to each of the 4 line ends on the wire is
    // left out.
    EXPECT_EQ(handle->fileBytes, (int64_t)text.size());
    EXPECT_EQ(server.readFile(served("notes.txt")), text) << lastMessage();
    EXPECT_EQ(LIB_FTPGet(nullptr, handle, local.path("again.txt").c_str(), "notes.txt", 'A', 0),
              handle->resultText);
    EXPECT_EQ(local.read("again.txt"), text) << lastMessage();
    EXPECT_EQ(handle->fileBytes, (int64_t)text.size());

    ASSERT_TRUE(server.writeFile(served("server.txt"), "one\ntwo\n\nthree\n"));
    EXPECT_EQ(LIB_FTPGet(nullptr, handle, local.path("back.txt").c_str(), "server.txt", 'A', 0),
              handle->resultText);
    EXPECT_EQ(local.read("back.txt"), "one\ntwo\n\nthree\n") << lastMessage();
    // 4 + 4 + 1 + 6 bytes as stored locally, without the CRs of the transfer.
    EXPECT_EQ(handle->fileBytes, 15);
}

TEST_F(CommandsOnRealServer, RestartsBothWays) {
    const std::string whole = randomBytes(100000, 11);
    const size_t offset = 40000;
    LocalFiles local;

    ASSERT_TRUE(server.writeFile(served("down.bin"), whole));
    // A restarted download appends to whatever the local file holds, so the file must be exactly
    // `offset` bytes long for the result to equal `whole`.
    local.write("down.bin", whole.substr(0, offset));
    EXPECT_EQ(LIB_FTPGet(nullptr, handle, local.path("down.bin").c_str(), "down.bin", 'I',
                         (int64_t)offset),
              handle->resultText);
    EXPECT_TRUE(local.read("down.bin") == whole) << lastMessage();
    // A restarted download counts from the offset: 40000 + 60000 received = 100000. The upload
    // below counts only the 60000 bytes it sends.
    EXPECT_EQ(handle->fileBytes, (int64_t)whole.size());

    // The roles are swapped: the server holds the first 40000 bytes and the local file is
    // complete, read from the offset on and appended to the remote part.
    ASSERT_TRUE(server.writeFile(served("up.bin"), whole.substr(0, offset)));
    local.write("up.bin", whole);
    EXPECT_EQ(
        LIB_FTPPut(nullptr, handle, local.path("up.bin").c_str(), "up.bin", 'I', (int64_t)offset),
        handle->resultText);
    EXPECT_TRUE(server.readFile(served("up.bin")) == whole) << lastMessage();
    EXPECT_EQ(handle->fileBytes, (int64_t)(whole.size() - offset));
}

} // namespace

// `hook->data` must point to a vector that outlives the hook's installation. Each text is copied
// into a string, so nothing depends on the caller's buffer after the return; the text must not be
// null.
intptr_t keepStatusText(Hook *hook, void *, void *text) {
    static_cast<std::vector<std::string> *>(hook->data)->emplace_back(static_cast<char *>(text));
    return 0;
}

// Servers may end a protected data connection with a TLS close alert or by just closing the
// socket; a missing alert is judged by the completion reply and told in a status text. What each
// does is recorded here: all four, in both TLS variants, send the alert after a download.
TEST_F(CommandsOnRealServer, HowEachServerEndsADownloadUnderTls) {
    std::vector<std::string> texts;
    Hook hook = {keepStatusText, &texts};
    ASSERT_EQ(LIB_FTPOptions(nullptr, handle, FTPOPT_STATUSHOOK, (intptr_t)&hook), 1);
    LocalFiles local;
    const std::string bytes = randomBytes(100000, 7);
    server.writeFile(served("alert"), bytes);
    EXPECT_EQ(LIB_FTPGet(nullptr, handle, local.path("alert").c_str(), "alert", 'I', 0),
              handle->resultText);
    EXPECT_EQ(lastMessage().substr(0, 1), "2") << lastMessage();
    EXPECT_TRUE(local.read("alert") == bytes);
    // The handle belongs to the fixture and outlives this test's `hook` and `texts`, so the hook
    // is taken off before they go out of scope.
    LIB_FTPOptions(nullptr, handle, FTPOPT_STATUSHOOK, 0);

    bool missing = false;
    for (const std::string &text : texts) {
        // The whole text is compared, so this string has to follow the library's wording.
        missing = missing || text == "TLS close missing on data connection";
    }
    const bool tls = server.name.find("-tls") != std::string::npos ||
                     server.name.find("-implicit") != std::string::npos;
    // Ties the expectation to the server's name: a TLS server reached without TLS would never
    // produce the text above, and its absence would prove nothing.
    EXPECT_EQ(handle->tls != nullptr, tls) << server.name;
    EXPECT_FALSE(missing) << server.name << " ended the data connection without its close alert";
}

namespace {

// The server's digests against the file's own, where the server has digest commands at all
// (proftpd's HASH and X-commands); everywhere else a clear refusal, never a wrong digest.
TEST_F(CommandsOnRealServer, ChecksumsAreTheFilesDigests) {
    ASSERT_TRUE(server.writeFile(served("a.txt"), "hello world\n"));
    const std::string path = "a.txt";
    // The longest result, SHA-512, takes 8 characters of name and space, 128 hex digits and a
    // terminator: 137 bytes.
    char digest[200];
    if (!server.name.starts_with("proftpd")) {
        EXPECT_EQ(
            LIB_FTPChecksum(nullptr, handle, path.c_str(), "SHA-256", 0, -1, digest, sizeof digest),
            0);
        // Any failure kind will do, as long as the refusal is recorded as one.
        EXPECT_NE(LIB_FTPLastFailure(nullptr, handle, nullptr), FTPFAIL_NONE);
        return;
    }
    // Results carry the algorithm's name before the digest. An end of -1 means the whole file; the
    // last case stops at 5, so its MD5 must differ from the whole file's.
    const struct {
        const char *algorithm;
        int64_t start, end;
        const char *expected;
    } cases[] = {
        {"SHA-256", 0, -1,
         "SHA-256 a948904f2f0f479b8f8197694b30184b0d2ed1c1cd2a1ec0fb85d299a192a447"},
        {"SHA-512", 0, -1,
         "SHA-512 db3974a97f2407b7cae1ae637c0030687a11913274d578492558e39c16c017de84eacdc8c62fe34"
         "ee4e12b4b1428817f09b6a2760c3f8a664ceae94d2434a593"},
        {"MD5", 0, -1, "MD5 6f5902ac237024bdd0c176cb93063dc4"},
        {"CRC32", 0, -1, "CRC32 af083b2d"},
        {"SHA-1", 0, -1, "SHA-1 22596363b3de40b06f981fb85d82312e8c0ed511"},
        {"MD5", 0, 5, "MD5 5d41402abc4b2a76b9719d911017c592"},
    };
    for (const auto &c : cases) {
        // The end is part of the trace because MD5 appears twice.
        SCOPED_TRACE(std::string(c.algorithm) + " " + std::to_string(c.end));
        ASSERT_EQ(LIB_FTPChecksum(nullptr, handle, path.c_str(), c.algorithm, c.start, c.end,
                                  digest, sizeof digest),
                  1)
            << lastMessage();
        EXPECT_STREQ(digest, c.expected);
    }
    EXPECT_EQ(
        LIB_FTPChecksum(nullptr, handle, "missing.txt", nullptr, 0, -1, digest, sizeof digest), 0);
    // The refusal must be put down to the server's reply, not to a local or usage error.
    EXPECT_EQ(LIB_FTPLastFailure(nullptr, handle, nullptr), FTPFAIL_SERVER);
}

// Every server takes one of the forms that set a file's time; the file on disk shows it.
TEST_F(CommandsOnRealServer, SetModTimeDatesTheFile) {
    // The new file carries the current time, so a call that reports success without changing
    // anything is caught by the `stat` below.
    ASSERT_TRUE(server.writeFile(served("dated.txt"), "dated\n"));
    // 2020-02-29 13:14:15 UTC
    ASSERT_EQ(LIB_FTPSetModTime(nullptr, handle, "dated.txt", 1582982055), 1) << lastMessage();
    struct stat status;
    ASSERT_EQ(stat(server.onDisk(served("dated.txt")).c_str(), &status), 0);
    EXPECT_EQ(status.st_mtime, 1582982055);
}

} // namespace
