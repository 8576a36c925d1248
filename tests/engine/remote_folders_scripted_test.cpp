// The walk's server side over the loaded skiff.library against the scripted server, exact on
// the wire: folders entered by their path and left the same way (never CDUP), a link tried as
// a folder and then as a file, a listing that did not complete a failure, a removal that
// empties a folder beneath it before the RMD.
#include "skiff/engine/remote_folders.hpp"

#include <string>

#include <gtest/gtest.h>

#include "tests/support/scripted_server.h"

namespace {

namespace engine = skiff::engine;
using skifftest::ScriptedServer;

class RemoteFolders : public ::testing::Test {
  protected:
    void SetUp() override {
        server.setTimeout(3000);
        server.greet("220 ready\r\n");
        server.expect("USER anna", "331 password\r\n");
        server.expect("PASS secret", "230 in\r\n");
        server.expect("FEAT", "211 no features\r\n");
    }
    // Starts the script, ended by the QUIT of the session's end, and logs in.
    engine::handle_folders start() {
        server.expect("QUIT", "221 bye\r\n");
        server.start();
        ftp.connect(server.address(), server.port());
        ftp.login("anna", "secret");
        return engine::handle_folders(ftp.native_handle());
    }
    void listing(const std::string &lines, const std::string &completion = "226 listed\r\n") {
        server.expect("TYPE A", "200 text\r\n");
        server.expectPassive();
        server.expect("LIST", "150 listing\r\n").sendData(lines).then(completion);
    }
    void TearDown() override {
        ftp.quit();
        EXPECT_TRUE(server.wait()) << server.failure();
    }
    ScriptedServer server;
    skiff::library library;
    skiff::session ftp{library};
};

TEST_F(RemoteFolders, ALinkIsTriedAsAFolderThenAsAFileAndLeftByPath) {
    server.expect("CWD /top/lnk", "250 ok\r\n");
    server.expect("PWD", "257 \"/far/deep\" is here\r\n");
    server.expect("CWD /top", "250 ok\r\n");
    server.expect("CWD /top/file", "550 not a folder\r\n");
    server.expect("TYPE I", "200 binary\r\n");
    server.expect("SIZE /top/file", "213 12\r\n");
    server.expect("CWD /top", "250 ok\r\n");
    server.expect("CWD /top/gone", "550 no\r\n");
    server.expect("TYPE I", "200 binary\r\n");
    server.expect("SIZE /top/gone", "550 no\r\n");
    server.expect("CWD /top", "250 ok\r\n");
    engine::handle_folders remote = start();
    engine::resolved_link folder = remote.resolve_link("/top", "lnk");
    EXPECT_EQ(folder.kind, engine::entry_kind::folder);
    EXPECT_EQ(folder.real_path, "/far/deep");
    engine::resolved_link file = remote.resolve_link("/top", "file");
    EXPECT_EQ(file.kind, engine::entry_kind::file);
    EXPECT_EQ(file.size, 12);
    EXPECT_EQ(remote.resolve_link("/top", "gone").kind, engine::entry_kind::link);
}

TEST_F(RemoteFolders, AListingCountsOnlyWithItsCompletion) {
    listing("-rw-r--r-- 1 u g 5 Mar 14 12:30 a\r\n");
    listing("-rw-r--r-- 1 u g 5 Mar 14 12:30 a\r\n", "451 aborted\r\n");
    engine::handle_folders remote = start();
    auto whole = remote.list();
    ASSERT_TRUE(whole);
    ASSERT_EQ(whole->size(), 1u);
    EXPECT_EQ((*whole)[0].size, 5);
    auto cut = remote.list();
    ASSERT_FALSE(cut);
    EXPECT_NE(cut.error().text.find("451"), std::string::npos) << cut.error().text;
}

TEST_F(RemoteFolders, ARemovedFolderIsEmptiedByPathFirst) {
    server.expect("CWD /top/d", "250 ok\r\n");
    listing("-rw-r--r-- 1 u g 5 Mar 14 12:30 x\r\n"
            "drwxr-xr-x 2 u g 4096 Mar 14 12:30 sub\r\n");
    server.expect("DELE x", "250 gone\r\n");
    server.expect("CWD /top/d/sub", "250 ok\r\n");
    listing("");
    server.expect("CWD /top/d", "250 ok\r\n");
    server.expect("RMD sub", "250 gone\r\n");
    server.expect("CWD /top", "250 ok\r\n");
    server.expect("RMD d", "250 gone\r\n");
    engine::handle_folders remote = start();
    engine::tree_entry folder;
    folder.name = "d";
    folder.kind = engine::entry_kind::folder;
    auto removed = remote.remove("/top", folder);
    EXPECT_TRUE(removed) << removed.error().text;
}

} // namespace
