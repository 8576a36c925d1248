// The check every listing family's fuzz target makes: a line exactly as long as the input
// (no terminator after it, so a read past its end is one past the block), read by the
// family's reader; every field of an entry lies within the line or is the family's own, and
// the entry made from it comes and goes without a leak.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "fuzz/check.h"
#include "listing/columns.h"
#include "listing/family_line.h"
#include "skiff/host/dos.h"
#include "skiff/host/testing.h"

namespace fuzzsupport {

inline bool within(const std::vector<char> &line, const char *text, size_t length) {
    return length <= line.size() && text >= line.data() &&
           text + length <= line.data() + line.size();
}

inline void checkFamilyFields(const std::vector<char> &line, FamilyLineKind kind,
                              const FamilyLine &fields) {
    if (kind != FamilyLineKind::Entry)
        return;
    require(fields.nameLength > 0 && within(line, fields.name, fields.nameLength),
            "the name lies within the line");
    require(fields.nameExtension == nullptr ||
                within(line, fields.nameExtension, fields.nameExtensionLength),
            "the name's extension lies within the line");
    require(fields.dateTextLength == 0 || within(line, fields.dateText, fields.dateTextLength),
            "the date text lies within the line");
    const char *contentEnd = line.data() + lineContentLength(line.data(), line.size());
    require(fields.name + fields.nameLength <= contentEnd &&
                (fields.nameExtension == nullptr ||
                 fields.nameExtension + fields.nameExtensionLength <= contentEnd),
            "the line end is no part of the name");
    require(fields.type == FTPENTRY_FILE || fields.type == FTPENTRY_DIR, "a file or a folder");
    require(fields.size >= 0, "no negative size");
    require(!fields.hasDate || isRealDate(fields.date), "a date that exists");
    require(memchr(fields.perms, '\0', sizeof fields.perms) != nullptr, "perms terminated");

    LibBase base = {};
    const size_t live = HostLiveAllocations();
    CurrentYear currentYear;
    ListingLine made = ListingLine::NoMemory;
    FTPFileEntry *entry = addFamilyEntry(fields, &currentYear, &made);
    require((entry != nullptr) == (made == ListingLine::Entry), "an entry when it says so");
    if (entry != nullptr) {
        const size_t nameLength =
            fields.nameLength + (fields.nameExtension ? 1 + fields.nameExtensionLength : 0);
        require(memcmp(entry->name, fields.name, fields.nameLength) == 0 &&
                    entry->name[nameLength] == '\0',
                "the whole name");
        require(memchr(entry->dateText, '\0', sizeof entry->dateText) != nullptr,
                "date text terminated");
        require(entry->type != FTPENTRY_DIR || entry->size == 0, "a folder has no size");
    }
    LIB_FTPDeleteFileList(&base, &entry);
    require(HostLiveAllocations() == live, "nothing leaked");
}

inline void setFuzzClock() {
    HostSetClock(1718452800); /* 2024-06-15 12:00 UTC: the same year on every run */
}

} // namespace fuzzsupport

/* A fuzz target of a family reader of one line, `read(line, length, fields)`. */
#define SKIFF_FAMILY_FUZZ_TARGET(read)                                                             \
    extern "C" int LLVMFuzzerInitialize(int *, char ***) {                                         \
        fuzzsupport::setFuzzClock();                                                               \
        return 0;                                                                                  \
    }                                                                                              \
    extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {                      \
        const std::vector<char> line(data, data + size);                                           \
        FamilyLine fields = {};                                                                    \
        const FamilyLineKind kind = read(line.data(), line.size(), &fields);                       \
        fuzzsupport::checkFamilyFields(line, kind, fields);                                        \
        return 0;                                                                                  \
    }
