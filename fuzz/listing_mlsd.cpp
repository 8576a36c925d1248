// FTPAddMachineEntry on any bytes: an entry's name is the line's text after its first blank
// without the line end, every text it gives is terminated, and the entry is released whole.
// The first byte picks how "cdir" and "pdir" lines are read.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string_view>

#include "fuzz/check.h"
#include "listing/entries.h"
#include "listing/mlsd.h"
#include "skiff/host/exec.h"
#include "skiff/host/testing.h"

using fuzzsupport::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    FolderMarks marks = (data[0] & 1) != 0 ? FolderMarks::Folders : FolderMarks::Skipped;
    const char *line = reinterpret_cast<const char *>(data + 1);
    size_t length = size - 1;
    size_t before = HostLiveAllocations();
    FTPFileEntry *entry = FTPAddMachineEntry(line, length, marks);
    if (entry != nullptr) {
        std::string_view text(line, length);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
            text.remove_suffix(1);
        }
        std::string_view name = text.substr(text.find(' ') + 1);
        require(name == entry->name, "the name is the text after the first blank");
        require(memchr(entry->perms, '\0', sizeof entry->perms) != nullptr, "perms terminated");
        require(memchr(entry->dateText, '\0', sizeof entry->dateText) != nullptr,
                "date text terminated");
        require(entry->type >= FTPENTRY_FILE && entry->type <= FTPENTRY_LINK, "a known type");
        require(entry->size >= 0, "no negative size");
        require(entry->type != FTPENTRY_DIR || entry->size == 0, "folders have no size");
        freeFileEntry(entry);
    }
    require(HostLiveAllocations() == before, "nothing left behind");
    return 0;
}
