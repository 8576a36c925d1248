// Listings from real servers compared with the folder they list: a folder made on disk with
// files of known sizes, permissions and times, subfolders, symbolic links and names with
// spaces or a closing '.', listed in both connection modes.
#include <fcntl.h>
#include <stdint.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "skiff/skiff.h"
#include "tests/control/real_session.h"

namespace {

constexpr int64_t kFiveGiB = (int64_t)5 << 30;

// One directory entry as it is on disk (lstat).
struct OnDisk {
    uint32_t type;
    int64_t size; // 0 for folders, as a listing entry has it
    std::string perms;
    time_t mtime;
    std::string linkTarget;
};

std::string permsOf(mode_t mode) {
    const char letters[] = "rwxrwxrwx";
    std::string perms;
    for (int bit = 0; bit < 9; ++bit) {
        perms += (mode & (0400 >> bit)) ? letters[bit] : '-';
    }
    return perms;
}

// Every entry of `folder` by name, hidden ones included.
std::map<std::string, OnDisk> readFolder(const std::string &folder) {
    std::map<std::string, OnDisk> entries;
    for (const auto &item : std::filesystem::directory_iterator(folder)) {
        struct stat status;
        if (lstat(item.path().c_str(), &status) != 0) {
            ADD_FAILURE() << "cannot lstat " << item.path();
            continue;
        }
        OnDisk entry{FTPENTRY_FILE, status.st_size, permsOf(status.st_mode), status.st_mtime, ""};
        if (S_ISDIR(status.st_mode)) {
            entry.type = FTPENTRY_DIR;
            entry.size = 0;
        } else if (S_ISLNK(status.st_mode)) {
            entry.type = FTPENTRY_LINK;
            entry.linkTarget = std::filesystem::read_symlink(item.path()).string();
        }
        entries[item.path().filename().string()] = entry;
    }
    return entries;
}

// The seconds a listing entry should hold for a time on disk. The servers print the time in
// their zone (UTC but for pure-ftpd, which uses the local zone it shares with this test) as
// 'Mon dd  yyyy' for older times, which gives that day at 00:00, or as 'Mon dd hh:mm' for
// recent ones, which gives that minute in the current year; the library reads both as UTC.
int64_t listedSeconds(time_t onDisk, const std::string &dateText, bool localZone) {
    struct tm fields {};
    if (localZone) {
        localtime_r(&onDisk, &fields);
    } else {
        gmtime_r(&onDisk, &fields);
    }
    struct tm listed {};
    listed.tm_mon = fields.tm_mon;
    listed.tm_mday = fields.tm_mday;
    if (dateText.find(':') != std::string::npos) {
        time_t now = time(nullptr);
        struct tm today {};
        localtime_r(&now, &today);
        listed.tm_year = today.tm_year;
        listed.tm_hour = fields.tm_hour;
        listed.tm_min = fields.tm_min;
    } else {
        listed.tm_year = fields.tm_year;
    }
    return (int64_t)timegm(&listed);
}

class ListingOnRealServer : public controltest::RealSession {
  protected:
    ListingOnRealServer() : RealSession("listing-") {}

    std::string disk(const std::string &name) const { return server.onDisk(served(name)); }

    void setTime(const std::string &name, time_t seconds) {
        const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, disk(name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << name;
    }

    void fillFolder() override {
        const time_t now = time(nullptr);
        struct File {
            const char *name;
            size_t size;
            mode_t mode;
            time_t mtime;
        };
        const File files[] = {
            {"old.bin", 1234, 0644, 1578227696},     // 2020-01-05 12:34:56 UTC
            {"late-2019.txt", 77, 0600, 1574553600}, // 2019-11-24 00:00:00 UTC
            {"with space.txt", 5, 0644, now - 2 * 3600},
            {"two  spaces", 0, 0755, now - 3 * 86400},
            {"recent.dat", 16285, 0640, now - 600},
            {"archive.", 3, 0644, 1614913620}, // 2021-03-05 03:07 UTC: a one-digit day
        };
        for (const File &file : files) {
            ASSERT_TRUE(server.writeFile(served(file.name), std::string(file.size, 'x')))
                << file.name;
            ASSERT_EQ(chmod(disk(file.name).c_str(), file.mode), 0) << file.name;
            setTime(file.name, file.mtime);
        }
        // Sparse, so it takes no room: a size beyond 32 bits.
        ASSERT_TRUE(server.writeFile(served("huge.iso"), ""));
        ASSERT_EQ(truncate(disk("huge.iso").c_str(), kFiveGiB + 3), 0);
        setTime("huge.iso", 1262304000); // 2010-01-01 00:00:00 UTC

        ASSERT_TRUE(server.makeFolder(served("sub dir")));
        ASSERT_TRUE(server.writeFile(served("sub dir/inside.txt"), "inside"));
        setTime("sub dir", 1500000000); // 2017-07-14
        ASSERT_TRUE(server.makeFolder(served("empty")));
        setTime("empty", now - 3600);

        ASSERT_TRUE(server.makeFolder(served("v2.")));
        setTime("v2.", 1600000000); // 2020-09-13

        // Links whose targets end in '.', beside a plain one.
        struct Link {
            const char *name;
            const char *target;
        };
        const Link links[] = {
            {"link", "old.bin"}, {"here", "."}, {"up", ".."}, {"inside", "sub dir/."}};
        struct stat root;
        ASSERT_EQ(stat(server.root.c_str(), &root), 0);
        for (const Link &link : links) {
            ASSERT_EQ(symlink(link.target, disk(link.name).c_str()), 0) << link.name;
            ASSERT_EQ(lchown(disk(link.name).c_str(), root.st_uid, root.st_gid), 0);
            setTime(link.name, 1420070400); // 2015-01-01
        }

        // Shown by some servers only; either way it must not confuse the listing.
        ASSERT_TRUE(server.writeFile(served(".hidden"), "h"));
    }

    std::map<std::string, OnDisk> onDisk() const { return readFolder(server.onDisk(folder())); }
};

bool isHidden(const std::string &name) {
    return !name.empty() && name[0] == '.';
}

TEST_F(ListingOnRealServer, DirMatchesTheFolderOnDisk) {
    const std::map<std::string, OnDisk> disk = onDisk();
    const bool localZone = server.name == "pure-ftpd";
    // proftpd leaves out links to the folder itself and to its parent.
    const std::set<std::string> notShown = server.name.starts_with("proftpd")
                                               ? std::set<std::string>{"here", "up"}
                                               : std::set<std::string>{};
    for (uint32_t mode : {FTP_MODE_PASSIVE, FTP_MODE_ACTIVE}) {
        SCOPED_TRACE(mode == FTP_MODE_PASSIVE ? "passive" : "active");
        ASSERT_EQ(LIB_FTPOptions(nullptr, handle, FTPOPT_CONNMODE, mode), 1);
        FTPFileEntry *list = LIB_FTPDir(nullptr, handle, 0, nullptr);
        ASSERT_NE(list, nullptr) << handle->response;
        EXPECT_EQ(std::string(handle->response).substr(0, 1), "2") << handle->response;
        EXPECT_EQ(LIB_FTPListingUnread(nullptr, handle), 0) << "every line is understood";

        std::set<std::string> listed;
        for (const FTPFileEntry *entry = list; entry != nullptr; entry = entry->next) {
            const std::string name = entry->name;
            SCOPED_TRACE("entry '" + name + "' dated '" + entry->dateText + "'");
            EXPECT_TRUE(listed.insert(name).second) << "listed twice";
            auto found = disk.find(name);
            ASSERT_NE(found, disk.end()) << "not on disk";
            const OnDisk &want = found->second;
            EXPECT_EQ(entry->type, want.type);
            EXPECT_EQ(entry->size, want.size);
            EXPECT_EQ(std::string(entry->perms), want.perms);
            EXPECT_EQ(entry->mtime, listedSeconds(want.mtime, entry->dateText, localZone));
            EXPECT_EQ(entry->linkTarget != nullptr ? entry->linkTarget : "", want.linkTarget);
        }
        for (const auto &[name, entry] : disk) {
            if (!isHidden(name) && notShown.count(name) == 0) {
                EXPECT_EQ(listed.count(name), 1u) << "'" << name << "' is not listed";
            }
        }
        LIB_FTPDeleteFileList(nullptr, &list);
    }
}

TEST_F(ListingOnRealServer, ListNamesMatchTheFolderOnDisk) {
    const std::map<std::string, OnDisk> disk = onDisk();
    for (uint32_t mode : {FTP_MODE_PASSIVE, FTP_MODE_ACTIVE}) {
        SCOPED_TRACE(mode == FTP_MODE_PASSIVE ? "passive" : "active");
        ASSERT_EQ(LIB_FTPOptions(nullptr, handle, FTPOPT_CONNMODE, mode), 1);
        FTPFileEntry *list = LIB_FTPList(nullptr, handle, nullptr);
        ASSERT_NE(list, nullptr) << handle->response;
        std::set<std::string> listed;
        for (const FTPFileEntry *entry = list; entry != nullptr; entry = entry->next) {
            const std::string name = entry->name;
            EXPECT_EQ(entry->type, (uint32_t)FTPENTRY_DIR) << name;
            EXPECT_EQ(entry->size, 0) << name;
            EXPECT_TRUE(listed.insert(name).second) << "'" << name << "' listed twice";
            // Some servers name the folder itself and its parent too; they stay in.
            if (name != "." && name != "..") {
                EXPECT_EQ(disk.count(name), 1u) << "'" << name << "' is not on disk";
            }
        }
        for (const auto &[name, entry] : disk) {
            if (!isHidden(name)) {
                EXPECT_EQ(listed.count(name), 1u) << "'" << name << "' is not listed";
            }
        }
        LIB_FTPDeleteFileList(nullptr, &list);
    }
}

// A path names the folder listed; without one the current folder is.
TEST_F(ListingOnRealServer, PathNamesTheFolderListed) {
    auto names = [](FTPFileEntry *list) {
        std::vector<std::string> all;
        for (const FTPFileEntry *entry = list; entry != nullptr; entry = entry->next) {
            all.push_back(entry->name);
        }
        LIB_FTPDeleteFileList(nullptr, &list);
        std::sort(all.begin(), all.end());
        return all;
    };
    const std::vector<std::string> dir = names(LIB_FTPDir(nullptr, handle, 0, nullptr));
    ASSERT_FALSE(dir.empty()) << handle->response;
    // A name without blanks: some servers split a listing's argument at them.
    ASSERT_TRUE(server.makeFolder(served("inner")));
    ASSERT_TRUE(server.writeFile(served("inner/deep.txt"), "deep"));
    EXPECT_EQ(std::count(dir.begin(), dir.end(), "deep.txt"), 0);
    EXPECT_EQ(names(LIB_FTPDir(nullptr, handle, 0, "inner")), std::vector<std::string>{"deep.txt"});
    const std::vector<std::string> list = names(LIB_FTPList(nullptr, handle, nullptr));
    ASSERT_FALSE(list.empty()) << handle->response;
    EXPECT_EQ(std::count(list.begin(), list.end(), "deep.txt"), 0);
    // Some servers name the entries of a listed path with that path, and list '.' and '..'.
    std::vector<std::string> inside;
    for (const std::string &name : names(LIB_FTPList(nullptr, handle, "inner"))) {
        std::string last = name.substr(name.rfind('/') + 1);
        if (last != "." && last != "..") {
            inside.push_back(last);
        }
    }
    EXPECT_EQ(inside, std::vector<std::string>{"deep.txt"});
}

// Every server lists its features after the login; vsftpd alone has no machine listing.
TEST_F(ListingOnRealServer, FeaturesAreKnownOnceLoggedIn) {
    for (const char *name : {"SIZE", "MDTM", "EPSV"}) {
        EXPECT_EQ(LIB_FTPFeature(nullptr, handle, name, nullptr, 0), 1) << name;
    }
    char facts[256] = "";
    const int32_t machine = LIB_FTPFeature(nullptr, handle, "MLST", facts, sizeof facts);
    if (server.name.starts_with("vsftpd")) {
        EXPECT_EQ(machine, 0);
    } else {
        EXPECT_EQ(machine, 1);
        EXPECT_NE(std::string(facts).find("modify"), std::string::npos) << facts;
    }
    EXPECT_EQ(LIB_FTPFeature(nullptr, handle, "NO-SUCH-FEATURE", nullptr, 0), 0);
}

// A name stored in CP1251 bytes, listed and asked for by its UTF-8 form once the charset is
// set: both ways through the real server.
TEST_F(ListingOnRealServer, ALegacyCharsetNameIsListedAndFoundInUtf8) {
    if (server.name.starts_with("pyftpdlib")) {
        GTEST_SKIP() << "pyftpdlib names files in UTF-8 only and cannot serve other bytes";
    }
    const std::string stored = "\xc6\xf3\xea.txt"; // "Жук.txt" in CP1251
    const std::string shown = "\xd0\x96\xd1\x83\xd0\xba.txt";
    ASSERT_TRUE(server.writeFile(served(stored), "beetle"));
    ASSERT_EQ(LIB_FTPSetCharset(nullptr, handle, "CP1251"), 1);
    FTPFileEntry *list = LIB_FTPList(nullptr, handle, nullptr);
    ASSERT_NE(list, nullptr) << handle->response;
    bool found = false;
    for (const FTPFileEntry *entry = list; entry != nullptr; entry = entry->next) {
        found = found || std::string(entry->name) == shown;
    }
    LIB_FTPDeleteFileList(nullptr, &list);
    EXPECT_TRUE(found) << "no " << shown << " in the name list";
    int64_t size = 0;
    EXPECT_EQ(LIB_FTPSize(nullptr, handle, shown.c_str(), &size), 1) << handle->response;
    EXPECT_EQ(size, 6);
}

class MachineListingOnRealServer : public ListingOnRealServer {
  protected:
    void SetUp() override {
        ListingOnRealServer::SetUp();
        if (!HasFatalFailure() && !IsSkipped() &&
            LIB_FTPFeature(nullptr, handle, "MLST", nullptr, 0) != 1) {
            GTEST_SKIP() << server.name << " has no machine listing";
        }
    }
};

TEST_F(MachineListingOnRealServer, MachineDirMatchesTheFolderOnDiskToTheSecond) {
    const std::map<std::string, OnDisk> disk = onDisk();
    FTPFileEntry *list = LIB_FTPMachineDir(nullptr, handle, nullptr);
    ASSERT_NE(list, nullptr) << handle->response;
    std::set<std::string> listed;
    for (const FTPFileEntry *entry = list; entry != nullptr; entry = entry->next) {
        const std::string name = entry->name;
        SCOPED_TRACE("entry '" + name + "'");
        EXPECT_TRUE(listed.insert(name).second) << "listed twice";
        auto found = disk.find(name);
        ASSERT_NE(found, disk.end()) << "not on disk";
        const OnDisk &want = found->second;
        // A link is listed as what it points to by some servers.
        if (want.type != FTPENTRY_LINK) {
            EXPECT_EQ(entry->type, want.type);
            EXPECT_EQ(entry->size, want.size);
            EXPECT_EQ(entry->mtime64, (int64_t)want.mtime);
        }
    }
    for (const auto &[name, entry] : disk) {
        if (!isHidden(name)) {
            EXPECT_EQ(listed.count(name), 1u) << "'" << name << "' is not listed";
        }
    }
    LIB_FTPDeleteFileList(nullptr, &list);
}

// LIST and MLSD of one folder: the same names, sizes and types, and LIB_FTPDir turns to MLSD
// when asked.
TEST_F(MachineListingOnRealServer, ListAndMachineListingAgree) {
    struct Seen {
        uint32_t type;
        int64_t size;
        bool operator==(const Seen &) const = default;
    };
    auto read = [](FTPFileEntry *list, bool linksTrimmed) {
        std::map<std::string, Seen> entries;
        for (const FTPFileEntry *entry = list; entry != nullptr; entry = entry->next) {
            std::string name = entry->name;
            if (linksTrimmed && entry->type == FTPENTRY_LINK && name.ends_with(" ")) {
                name.pop_back();
            }
            if (!isHidden(name)) {
                entries[name] = {entry->type, entry->size};
            }
        }
        LIB_FTPDeleteFileList(nullptr, &list);
        return entries;
    };
    std::map<std::string, Seen> list = read(LIB_FTPDir(nullptr, handle, 0, nullptr), true);
    ASSERT_FALSE(list.empty()) << handle->response;
    std::map<std::string, Seen> machine = read(LIB_FTPMachineDir(nullptr, handle, nullptr), false);
    ASSERT_NE(machine.count("link"), 0u);
    // The machine listing may show a link as its target; LIST shows it as a link.
    if (machine["link"].type != FTPENTRY_LINK) {
        EXPECT_EQ(machine["link"], list["old.bin"]);
        machine.erase("link");
        list.erase("link");
    }
    // The links to "." and ".." and into folders: servers differ on whether their machine
    // listing shows them and as what, and proftpd's LIST leaves some out.
    for (const char *name : {"here", "up", "inside"}) {
        machine.erase(name);
        list.erase(name);
    }
    EXPECT_EQ(machine.size(), list.size());
    for (const auto &[name, seen] : list) {
        EXPECT_TRUE(machine.count(name) == 1 && machine[name] == seen) << "'" << name << "'";
    }
    ASSERT_EQ(LIB_FTPOptions(nullptr, handle, FTPOPT_DIRMLSD, 1), 1);
    FTPFileEntry *viaDir = LIB_FTPDir(nullptr, handle, 0, nullptr);
    ASSERT_NE(viaDir, nullptr) << handle->response;
    int64_t oldTime = 0;
    for (const FTPFileEntry *entry = viaDir; entry != nullptr; entry = entry->next) {
        if (std::string(entry->name) == "old.bin") {
            oldTime = entry->mtime64;
        }
    }
    // LIST gives that day only ('Jan  5  2020'); the machine listing the second.
    EXPECT_EQ(oldTime, 1578227696);
    LIB_FTPDeleteFileList(nullptr, &viaDir);
}

} // namespace
