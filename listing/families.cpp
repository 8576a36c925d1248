/*
 * Chooses the reader for each listing line and carries a listing's state from one line to the
 * next. familyOfSystem maps a system name to a family; while a ListingReader's family is Unknown,
 * the first line or VMS line pair that yields an entry settles it. readListingLine tries to
 * complete a held VMS line, then the reader's family, then NetWare, and last FTPAddFile. A held
 * line that is not completed moves to a second buffer, where takeUnreadHeldLine collects it.
 * finishListing belongs after the last line, so that a line still held gets there too.
 */
#include "listing/families.h"

#include <string.h>

#include "listing/columns.h"
#include "listing/dos_listing.h"
#include "listing/eplf_listing.h"
#include "listing/family_line.h"
#include "listing/mvs_listing.h"
#include "listing/netware_listing.h"
#include "listing/nonstop_listing.h"
#include "listing/os2_listing.h"
#include "listing/os400_listing.h"
#include "listing/unix_line.h"
#include "listing/vms_listing.h"
#include "listing/zvm_listing.h"

namespace {

// One row of the table that familyOfSystem searches. Several names may share a family, as the
// three MVS rows do; Eplf has no row, so only a listing line can settle on it.
struct SystemName {
    const char *type;
    ListingFamily family;
};

/* SYST's first word as the servers of each family send it. */
constexpr SystemName systemNames[] = {
    {"UNIX", ListingFamily::Unix},       {"Windows_NT", ListingFamily::Dos},
    {"VMS", ListingFamily::Vms},         {"MVS", ListingFamily::Mvs},
    {"OS/390", ListingFamily::Mvs},      {"z/OS", ListingFamily::Mvs},
    {"OS/400", ListingFamily::Os400},    {"OS/2", ListingFamily::Os2},
    {"NETWARE", ListingFamily::NetWare}, {"NONSTOP", ListingFamily::NonStop},
    {"NSK", ListingFamily::NonStop},     {"TANDEM", ListingFamily::NonStop},
    {"VM", ListingFamily::Zvm},          {"z/VM", ListingFamily::Zvm},
    {"VM/ESA", ListingFamily::Zvm},
};

/* Families whose lines carry a mark that no Unix line has, and that Unix would misread. */
constexpr ListingFamily markedFamilies[] = {ListingFamily::NetWare, ListingFamily::Eplf};

/* The families tried where a line's own family does not read it, in this order: those with
 * marks no other line has first, then the rest. Unix is not among them (FTPAddFile reads it
 * first). */
constexpr ListingFamily otherFamilies[] = {
    ListingFamily::NetWare, ListingFamily::Eplf,    ListingFamily::Dos,
    ListingFamily::Vms,     ListingFamily::Os400,   ListingFamily::Os2,
    ListingFamily::Mvs,     ListingFamily::NonStop, ListingFamily::Zvm,
};

// Sends a line to the reader of one family. `knownFamily` matters to the MVS reader alone: it is
// true for the family a ListingReader has settled on and false while families are merely being
// tried.
FamilyLineKind readInFamily(ListingFamily family, const char *line, size_t length, bool knownFamily,
                            FamilyLine *fields) {
    switch (family) {
    case ListingFamily::Dos:
        return readDosLine(line, length, fields);
    case ListingFamily::Eplf:
        return readEplfLine(line, length, fields);
    case ListingFamily::Vms:
        return readVmsLine(line, length, fields);
    case ListingFamily::Mvs:
        return readMvsLine(line, length, knownFamily, fields);
    case ListingFamily::Os400:
        return readOs400Line(line, length, fields);
    case ListingFamily::Os2:
        return readOs2Line(line, length, fields);
    case ListingFamily::NetWare:
        return readNetWareLine(line, length, fields);
    case ListingFamily::NonStop:
        return readNonStopLine(line, length, fields);
    case ListingFamily::Zvm:
        return readZvmLine(line, length, fields);
    // These two have no reader here. Foreign lets readListingLine go on to FTPAddFile.
    case ListingFamily::Unknown:
    case ListingFamily::Unix:
        break;
    }
    return FamilyLineKind::Foreign;
}

/* The family of the first family reader (Unix among them) that finds an entry in the line;
 * Unknown when none does. */
ListingFamily familyOfLine(const char *line, size_t length) {
    FamilyLine fields;
    // Only an Entry settles the family. A heading, which its reader reports as NoEntry, leaves the
    // answer open, and readListingLine asks again with the next line.
    for (ListingFamily family : markedFamilies)
        if (readInFamily(family, line, length, false, &fields) == FamilyLineKind::Entry)
            return family;
    UnixLine unixFields;
    if (readUnixLine(line, length, &unixFields) == UnixLineKind::Entry)
        return ListingFamily::Unix;
    for (ListingFamily family : otherFamilies)
        if (readInFamily(family, line, length, false, &fields) == FamilyLineKind::Entry)
            return family;
    return ListingFamily::Unknown;
}

/* What a family's reader made of a line, as FTPAddFile tells it. */
FTPFileEntry *familyResult(FamilyLineKind read, const FamilyLine &fields, CurrentYear *currentYear,
                           ListingLine *kind) {
    // An Entry can still be turned down by addFamilyEntry, for example for the name "..", so
    // `kind` is left for it to set.
    if (read == FamilyLineKind::Entry)
        return addFamilyEntry(fields, currentYear, kind);
    *kind = read == FamilyLineKind::NoEntry ? ListingLine::NoEntry : ListingLine::NotUnderstood;
    return nullptr;
}

// Moves the held line to the unread buffer and empties the hold. heldLine has no terminator, so
// one is added here; it fits because only lines shorter than the buffer are held. There is room
// for one unread line, so the caller has to take it before another is given up.
void giveUpHeldLine(ListingReader *reader) {
    memcpy(reader->unreadLine, reader->heldLine, reader->heldLength);
    reader->unreadLine[reader->heldLength] = '\0';
    reader->unreadLength = reader->heldLength;
    reader->heldLength = 0;
}

} // namespace

ListingFamily familyOfSystem(const char *systemType) {
    if (systemType == nullptr)
        return ListingFamily::Unknown;
    const Word type = {systemType, strlen(systemType)};
    for (const SystemName &name : systemNames)
        if (wordIs(type, name.type))
            return name.family;
    return ListingFamily::Unknown;
}

FTPFileEntry *addOtherFamilyEntry(const char *line, size_t length, CurrentYear *currentYear,
                                  ListingLine *kind) {
    FamilyLine fields;
    for (ListingFamily family : otherFamilies) {
        const FamilyLineKind read = readInFamily(family, line, length, false, &fields);
        // The first reader that knows the line decides, even if it finds only a heading: NoEntry
        // ends the search too.
        if (read != FamilyLineKind::Foreign)
            return familyResult(read, fields, currentYear, kind);
    }
    *kind = ListingLine::NotUnderstood;
    return nullptr;
}

FTPFileEntry *readListingLine(LibBase *base, ListingReader *reader, char *line, ListingLine *kind) {
    const size_t length = strlen(line);
    FamilyLine fields;
    if (reader->heldLength > 0) {
        const FamilyLineKind read =
            readVmsLines(reader->heldLine, reader->heldLength, line, length, &fields);
        if (read == FamilyLineKind::Entry) {
            // Only the length is cleared. The bytes must stay, as `fields` may point into heldLine
            // until addFamilyEntry has copied them.
            reader->heldLength = 0;
            if (reader->family == ListingFamily::Unknown)
                reader->family = ListingFamily::Vms;
            return addFamilyEntry(fields, &reader->currentYear, kind);
        }
        // The held line is given up alone; the current one goes on below as a line in its own
        // right.
        giveUpHeldLine(reader);
    }

    if (reader->family == ListingFamily::Unknown)
        reader->family = familyOfLine(line, length);
    // The line that has just settled the family is read again here, this time as one of a known
    // family.
    FamilyLineKind read = readInFamily(reader->family, line, length, true, &fields);
    /* NetWare lines also read as Unix ones, with wrong fields: their mark is looked for first */
    if (read == FamilyLineKind::Foreign)
        read = readNetWareLine(line, length, &fields);
    if (read != FamilyLineKind::Foreign)
        return familyResult(read, fields, &reader->currentYear, kind);

    // Reached by Unix lines, and by lines that neither the reader's family nor NetWare recognises.
    FTPFileEntry *entry = FTPAddFile(base, line, FTPPARSE_LONG, &reader->currentYear, kind);
    // A line is held only when nothing else understood it. The strict comparison leaves a byte for
    // the terminator that giveUpHeldLine adds.
    if (*kind == ListingLine::NotUnderstood && length < sizeof reader->heldLine &&
        isVmsNameLine(line, length)) {
        // Holding a copy means the caller need not keep `line` until the next call.
        memcpy(reader->heldLine, line, length);
        reader->heldLength = length;
        *kind = ListingLine::NoEntry;
    }
    return entry;
}

// No further line can complete a held one now, so it becomes unread; takeUnreadHeldLine should be
// called once more after this.
void finishListing(ListingReader *reader) {
    if (reader->heldLength > 0)
        giveUpHeldLine(reader);
}

const char *takeUnreadHeldLine(ListingReader *reader) {
    if (reader->unreadLength == 0)
        return nullptr;
    // Clearing the length makes a second call return null. The returned text stays in the reader
    // until another held line is given up.
    reader->unreadLength = 0;
    return reader->unreadLine;
}
