/*
 * Converts the name and the link target into new strings first and puts them into the entry only
 * when neither ran out of memory, which is what keeps a failed call from leaving the entry half
 * changed. A text for which no new string came back stays in place.
 */
#include "listing/names.h"

#include <stdio.h>
#include <string.h>

#include "control/charset.h"
#include "control/status.h"
#include "listing/entries.h"

namespace {

// The converted text for `*text`, or false without memory; `unconverted` tells the rest.
bool convertText(FTPHandle *control, const char *text, char **converted, bool *unconverted) {
    switch (fromServerCharset(control, text, strlen(text), converted)) {
    case NameOutcome::NoMemory:
        return false;
    case NameOutcome::Unconvertible:
        *unconverted = true;
        break;
    case NameOutcome::Unchanged:
    case NameOutcome::Converted:
        break;
    }
    return true;
}

} // namespace

bool convertEntryNames(FTPHandle *control, FTPFileEntry *entry) {
    if (control->charset == nullptr) {
        return true;
    }
    bool unconverted = false;
    char *name = nullptr;
    char *target = nullptr;
    if (!convertText(control, entry->name, &name, &unconverted) ||
        (entry->linkTarget != nullptr &&
         !convertText(control, entry->linkTarget, &target, &unconverted))) {
        // The target can run out of memory after the name was converted, and that new name belongs
        // to nobody yet.
        FreeVec(name);
        return false;
    }
    if (name != nullptr) {
        // The name in the entry's block stays there, unused; freeFileEntry knows it.
        if (entry->name != inlineName(entry)) {
            FreeVec(entry->name);
        }
        entry->name = name;
    }
    if (target != nullptr) {
        // `target` is set only when the entry had a link target, so there is an old one to release
        // here.
        FreeVec(entry->linkTarget);
        entry->linkTarget = target;
    }
    if (unconverted) {
        entry->nameUnconverted = 1;
        char status[FTP_STATUS_TEXT];
        // A name too long for the buffer is cut in the message only; the entry keeps it whole.
        snprintf(status, sizeof status, "Name kept as the server's bytes: %s", entry->name);
        SafePutToPort(control, status);
    }
    return true;
}
