#include "listing/entries.h"

#include "skiff/host/exec.h"

void freeFileEntry(FTPFileEntry *entry) {
    if (entry == nullptr)
        return;
    if (entry->name != nullptr && entry->name != inlineName(entry))
        FreeVec(entry->name);
    if (entry->uniqueId != nullptr && entry->uniqueId != inlineUniqueId(entry))
        FreeVec(entry->uniqueId);
    if (entry->linkTarget != nullptr)
        FreeVec(entry->linkTarget);
    FreeVec(entry);
}

extern "C" void LIB_FTPDeleteFileList(LibBase *base, FTPFileEntry **head) {
    (void)base;
    // A null address holds no list; nothing to release and nowhere to store the null.
    if (head == nullptr) {
        return;
    }
    FTPFileEntry *entry = *head;
    while (entry != nullptr) {
        FTPFileEntry *next = entry->next;
        freeFileEntry(entry);
        entry = next;
    }
    *head = nullptr;
}
