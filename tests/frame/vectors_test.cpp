// Every vector from 5 to 33, and 36, of the loaded skiff.library, called through the stubs of
// skiff/calls.h against the scripted server: each reaches the function the vector table
// names there, told apart by its command on the wire or by its result.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "skiff/calls.h"
#include "skiff/host/testing.h"
#include "tests/frame/calls_c.h"
#include "tests/support/descriptors.h"
#include "tests/support/scripted_server.h"

// Set by the test before the first FTP call and also handed to the C caller. It stands outside the
// unnamed namespace and so has external linkage.
struct Library *SkiffBase;

namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string,
// which then fails the caller's comparison.
std::string readFile(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// A folder of the test's own for the local side of the whole-file transfers.
class LocalFolder {
  public:
    LocalFolder() {
        std::string pattern = (fs::temp_directory_path() / "skiff-vectors-XXXXXX").string();
        // mkdtemp writes the final name over the X characters in pattern itself, so the path is
        // taken from there afterwards. On failure the path stays empty and ok() returns false.
        path_ = mkdtemp(pattern.data()) != nullptr ? fs::path(pattern) : fs::path();
    }
    ~LocalFolder() {
        std::error_code ignored;
        // An empty path means no folder was made, so there is nothing to remove. The error_code
        // overload reports failure without throwing, which a destructor must not do.
        if (!path_.empty()) {
            fs::remove_all(path_, ignored);
        }
    }
    // A copy would delete the folder a second time, or while the other object still uses it.
    LocalFolder(const LocalFolder &) = delete;
    LocalFolder &operator=(const LocalFolder &) = delete;
    fs::path operator/(const char *name) const { return path_ / name; }
    bool ok() const { return !path_.empty(); }

  private:
    fs::path path_;
};

// The steps of a transfer of type `type`: TYPE, PASV and the transfer command.
skifftest::Step &expectTransfer(skifftest::ScriptedServer &server, char type,
                                const std::string &command) {
    // The step returned is that of the transfer command, so the caller can hang the data and the
    // closing reply on it.
    server.expect(std::string("TYPE ") + type, "200 type set\r\n");
    server.expectPassive();
    return server.expect(command, "150 opening\r\n");
}

// Vectors 6 to 33, 36 and 41 to 44 in one session with the scripted server; `local` holds "up.bin".
void callEveryConnectionVector(const LocalFolder &local) {
    skifftest::ScriptedServer server;
    server.greet("220 vectors\r\n");
    server.expect("USER bob", "331 password\r\n");
    server.expect("PASS secret", "230 in\r\n");
    server.expect("FEAT", "211 no features\r\n");
    expectTransfer(server, 'I', "RETR in.bin").sendData("retr-bytes").then("226 sent\r\n");
    expectTransfer(server, 'I', "STOR out.bin").receiveData().then("226 stored\r\n");
    server.expect("SITE CHMOD 644 out.bin", "200 chmod\r\n");
    server.expect("SYST", "215 UNIX Type: L8\r\n");
    server.expect("MKD new", "257 \"new\" created\r\n");
    server.expect("CWD new", "250 here\r\n");
    server.expect("CDUP", "250 up\r\n");
    server.expect("RMD new", "250 removed\r\n");
    server.expect("PWD", "257 \"/home/bob\"\r\n");
    expectTransfer(server, 'A', "NLST").sendData("a.txt\r\nb.txt\r\n").then("226 names\r\n");
    expectTransfer(server, 'A', "LIST")
        .sendData("-rw-r--r--   1 bob  bob   4711 Jan 01  2020 c.txt\r\n")
        .then("226 long\r\n");
    server.expect("TYPE I", "200 type set\r\n");
    server.expect("SIZE in.bin", "213 10\r\n");
    server.expect("MDTM in.bin", "213 20200101120000\r\n");
    expectTransfer(server, 'I', "RETR get.bin").sendData("get-bytes").then("226 sent\r\n");
    expectTransfer(server, 'I', "STOR put.bin").receiveData().then("226 stored\r\n");
    server.expect("RNFR put.bin", "350 go on\r\n");
    server.expect("RNTO moved.bin", "250 renamed\r\n");
    server.expect("DELE moved.bin", "250 deleted\r\n");
    server.expect("NOOP", "200 idle\r\n");
    server.expect("HELP", "214 no help\r\n");
    server.expect("FEAT", "211-features\r\n SIZE\r\n211 end\r\n");
    expectTransfer(server, 'A', "MLSD").sendData("type=file;size=5; caf\xe9\r\n").then("226 m\r\n");
    server.expect("MLST d", "250-d\r\n type=dir;unique=9; d\r\n250 end\r\n");
    server.expect("QUIT", "221 bye\r\n");
    server.start();

    // 7, FTPConnect, and 6, FTPGetLastMessage: the greeting.
    FTPHandle *ftp = FTPConnect("127.0.0.1", server.port(), 30, nullptr);
    ASSERT_NE(ftp, nullptr) << server.failure();
    EXPECT_STREQ(FTPGetLastMessage(ftp), "220 vectors\n");
    // 8, FTPOptions
    EXPECT_EQ(FTPOptions(ftp, FTPOPT_CBBYTES, 4096), 1);
    EXPECT_EQ(ftp->cbBytes, 4096);
    // 9, FTPLogin
    EXPECT_EQ(FTPLogin(ftp, "bob", "secret"), 1);

    // 10, FTPAccess; 11, FTPRead; 13, FTPClose
    FTPHandle *data = nullptr;
    ASSERT_EQ(FTPAccess(ftp, &data, "in.bin", FTPACCESS_RETR, 'I', 0), 1) << server.failure();
    std::string received;
    char buffer[64];
    for (int32_t n; (n = FTPRead(data, buffer, sizeof buffer)) > 0;) {
        received.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_EQ(received, "retr-bytes");
    EXPECT_EQ(FTPClose(data), 1);
    // 12, FTPWrite
    ASSERT_EQ(FTPAccess(ftp, &data, "out.bin", FTPACCESS_STOR, 'I', 0), 1) << server.failure();
    EXPECT_EQ(FTPWrite(data, "stor-bytes", 10), 10);
    EXPECT_EQ(FTPClose(data), 1);

    // 14 to 20: one-shot commands.
    EXPECT_EQ(FTPSite(ftp, "CHMOD 644 out.bin"), 1);
    char text[64] = {};
    EXPECT_EQ(FTPSysType(ftp, text, sizeof text), 1);
    EXPECT_STREQ(text, "UNIX");
    EXPECT_EQ(FTPMakeDir(ftp, "new"), 1);
    EXPECT_EQ(FTPChdir(ftp, "new"), 1);
    EXPECT_EQ(FTPCDUp(ftp), 1);
    EXPECT_EQ(FTPDeleteDir(ftp, "new"), 1);
    EXPECT_EQ(FTPGetPath(ftp, text, sizeof text), 1);
    EXPECT_STREQ(text, "/home/bob");

    // 21, FTPList; 22, FTPDir; 30, FTPDeleteFileList
    FTPFileEntry *names = FTPList(ftp, nullptr);
    ASSERT_NE(names, nullptr) << server.failure();
    EXPECT_STREQ(names->name, "a.txt");
    ASSERT_NE(names->next, nullptr);
    EXPECT_STREQ(names->next->name, "b.txt");
    FTPFileEntry *entries = FTPDir(ftp, 0, nullptr);
    ASSERT_NE(entries, nullptr) << server.failure();
    EXPECT_STREQ(entries->name, "c.txt");
    EXPECT_EQ(entries->size, 4711);
    FTPDeleteFileList(&names);
    FTPDeleteFileList(&entries);
    EXPECT_EQ(names, nullptr);
    EXPECT_EQ(entries, nullptr);

    // 23, FTPSize; 24, FTPModDate
    int64_t size = 0;
    EXPECT_EQ(FTPSize(ftp, "in.bin", &size), 1);
    EXPECT_EQ(size, 10);
    char date[32] = {};
    EXPECT_EQ(FTPModDate(ftp, "in.bin", date, sizeof date - 1), 1);
    EXPECT_STREQ(date, "20200101120000\n") << "the reply text as it stands";

    // 25, FTPGet; 26, FTPPut
    EXPECT_NE(FTPGet(ftp, (local / "get.bin").c_str(), "get.bin", 'I', 0), nullptr);
    EXPECT_EQ(readFile(local / "get.bin"), "get-bytes");
    EXPECT_NE(FTPPut(ftp, (local / "up.bin").c_str(), "put.bin", 'I', 0), nullptr);
    EXPECT_EQ(ftp->fileBytes, 9);

    // 27, FTPRename; 28, FTPDeleteFile
    EXPECT_EQ(FTPRename(ftp, "put.bin", "moved.bin"), 1);
    EXPECT_EQ(FTPDeleteFile(ftp, "moved.bin"), 1);
    // 31, FTPNoop, from C; 32, FTPHelp; 33, FTPFeat
    EXPECT_EQ(noopFromC(SkiffBase, ftp), 1);
    EXPECT_EQ(FTPHelp(ftp), 1);
    EXPECT_EQ(FTPFeat(ftp), 1);
    // 36, FTPGetLastReply
    char reply[64] = {};
    EXPECT_EQ(FTPGetLastReply(ftp, reply, sizeof reply), 27);
    EXPECT_STREQ(reply, "211-features\n SIZE\n211 end\n");
    // 41, FTPFeature (the set FTPFeat just read); 44, FTPSetCharset
    char params[16] = "x";
    EXPECT_EQ(FTPFeature(ftp, "size", params, sizeof params), 1);
    EXPECT_STREQ(params, "");
    EXPECT_EQ(FTPSetCharset(ftp, "ISO-8859-1"), 1);
    // 42, FTPMachineDir; 43, FTPMachineEntry
    FTPFileEntry *machine = FTPMachineDir(ftp, nullptr);
    ASSERT_NE(machine, nullptr) << server.failure();
    EXPECT_STREQ(machine->name, "caf\xc3\xa9");
    EXPECT_EQ(machine->size, 5);
    FTPDeleteFileList(&machine);
    FTPFileEntry *folder = FTPMachineEntry(ftp, "d");
    ASSERT_NE(folder, nullptr) << server.failure();
    EXPECT_STREQ(folder->uniqueId, "9");
    FTPDeleteFileList(&folder);
    // 29, FTPQuit
    EXPECT_EQ(FTPQuit(ftp), 1);

    EXPECT_TRUE(server.wait()) << server.failure();
    ASSERT_GE(server.dataConnections(), 6u);
    EXPECT_EQ(server.dataReceived(1), "stor-bytes");
    EXPECT_EQ(server.dataReceived(5), "put-bytes");
}

// Opens the library, tries vector 5 by itself and leaves the others to the scripted session, then
// compares allocations, socket instances and descriptors with the values from before.
TEST(Vectors, EachReachesTheFunctionTheTableNames) {
    SkiffBase = OpenLibrary(SKIFF_NAME, SKIFF_VERSION);
    ASSERT_NE(SkiffBase, nullptr);
    LocalFolder local;
    ASSERT_TRUE(local.ok());
    { std::ofstream(local / "up.bin", std::ios::binary) << "put-bytes"; }
    // The three counts are taken once the library is open and up.bin is written and closed, so
    // that a difference later can only come from the calls in between.
    size_t allocations = HostLiveAllocations();
    int32_t sockets = HostOpenSocketInstances();
    int descriptors = skifftest::openDescriptorCount();

    // Vector 5, FTPInit: a zero-filled handle of the caller's.
    FTPHandle *blank = FTPInit();
    ASSERT_NE(blank, nullptr);
    EXPECT_EQ(blank->socketBase, nullptr);
    EXPECT_EQ(blank->sock, 0);
    EXPECT_EQ(HostLiveAllocations(), allocations + 1);
    // The handle was never connected, so releasing its memory is all the cleanup it needs.
    FreeVec(blank);

    callEveryConnectionVector(local);
    EXPECT_EQ(HostLiveAllocations(), allocations);
    EXPECT_EQ(HostOpenSocketInstances(), sockets);
    EXPECT_EQ(skifftest::openDescriptorCount(), descriptors)
        << skifftest::describeOpenDescriptors();
    CloseLibrary(SkiffBase);
    RemLibrary(SkiffBase);
}

} // namespace
