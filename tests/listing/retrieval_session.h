// How the listing tests connect to the scripted server, and the entries of a list in a form
// that compares and prints well.
#pragma once

#include <string>
#include <vector>

#include "skiff/skiff.h"
#include "tests/control/session.h"

namespace listingtest {

// The listing tests connect without a notify port and wait 5 s for an active connection.
constexpr controltest::SessionOptions kListingSession{.notify = false, .acceptTimeout = 5};

// "name|type|size|perms|dateText|mtime|target", target "-" when there is none.
inline std::string describe(const FTPFileEntry *entry) {
    return std::string(entry->name) + "|" + std::to_string(entry->type) + "|" +
           std::to_string(entry->size) + "|" + entry->perms + "|" + entry->dateText + "|" +
           std::to_string(entry->mtime) + "|" +
           (entry->linkTarget != nullptr ? entry->linkTarget : "-");
}

// Every entry of a list described, in list order; then releases the list.
inline std::vector<std::string> describeAndRelease(FTPFileEntry *head) {
    std::vector<std::string> entries;
    for (const FTPFileEntry *entry = head; entry != nullptr; entry = entry->next) {
        entries.push_back(describe(entry));
    }
    LIB_FTPDeleteFileList(nullptr, &head);
    return entries;
}

// The names of a list, in list order; then releases the list.
inline std::vector<std::string> namesAndRelease(FTPFileEntry *head) {
    std::vector<std::string> names;
    for (const FTPFileEntry *entry = head; entry != nullptr; entry = entry->next) {
        names.push_back(entry->name);
    }
    LIB_FTPDeleteFileList(nullptr, &head);
    return names;
}

} // namespace listingtest
