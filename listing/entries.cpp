/*
 * Makes and releases file entries whose name normally lies in the same block as the entry. On
 * release, each text pointer is compared with its inline position to tell whether it owns separate
 * storage.
 */
#include "listing/entries.h"

#include <string.h>

#include <new>

#include "skiff/host/exec.h"

FTPFileEntry *newFileEntry(size_t nameLength) {
    void *block = AllocVec(sizeof(FTPFileEntry) + nameLength + 1, MEMF_ANY);
    if (block == nullptr)
        return nullptr;
    // The block is not requested cleared; this zeroes the struct, so that freeFileEntry finds null
    // in pointers nobody set.
    FTPFileEntry *entry = new (block) FTPFileEntry{};
    entry->name = inlineName(entry);
    entry->name[nameLength] = '\0';
    return entry;
}

char *copyEntryText(const char *text, size_t length) {
    char *copy = (char *)AllocVec(length + 1, MEMF_ANY);
    if (copy != nullptr) {
        memcpy(copy, text, length);
        copy[length] = '\0';
    }
    return copy;
}

void freeFileEntry(FTPFileEntry *entry) {
    if (entry == nullptr)
        return;
    if (entry->name != nullptr && entry->name != inlineName(entry))
        FreeVec(entry->name);
    // inlineUniqueId measures the inline name, so the entry's block must still be allocated here
    // and is freed last.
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
        // The link is saved first because freeing the entry ends access to it.
        FTPFileEntry *next = entry->next;
        freeFileEntry(entry);
        entry = next;
    }
    *head = nullptr;
}
