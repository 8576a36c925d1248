/* The listing families beside Unix `ls -l`: which family a listing is in (from the server's
 * SYST system type, or from its first lines), and each long line read by its family, line by
 * line falling back to the others. A listing's state is a ListingReader. */
#ifndef SKIFF_LISTING_FAMILIES_H
#define SKIFF_LISTING_FAMILIES_H

#include <stddef.h>
#include <stdint.h>

#include "listing/date.h"
#include "listing/parser.h"
#include "listing/vms_listing.h"

enum class ListingFamily { Unknown, Unix, Dos, Eplf, Vms, Mvs, Os400, Os2, NetWare, NonStop, Zvm };

/* The family whose listings a server of this SYST system type (the reply's first word, as
 * the handle keeps it) sends; Unknown where the type names none or is empty. */
ListingFamily familyOfSystem(const char *systemType);

/* A line that Unix `ls -l` does not read, read by the first other family that does, in a
 * fixed order; NotUnderstood when none does. Without per-listing state: a VMS entry over
 * two lines and an MVS member's name alone are read only through a ListingReader. */
FTPFileEntry *addOtherFamilyEntry(const char *line, size_t length, CurrentYear *currentYear,
                                  ListingLine *kind);

/* The state of one long listing as it is read. */
struct ListingReader {
    CurrentYear currentYear;
    ListingFamily family = ListingFamily::Unknown; /* SYST's, else that of the first entry */
    /* The first line of a VMS entry over two lines, held for the next one. */
    char heldLine[kVmsNameLineCapacity];
    size_t heldLength = 0;
    /* A held line that the next did not complete, until takeUnreadHeldLine. */
    char unreadLine[kVmsNameLineCapacity];
    size_t unreadLength = 0;
};

/* One line of a LIST transfer (as FTPAddFile takes it) as an entry of `reader`'s listing:
 * its family's reader first, then Unix, then every other family. A line that begins an entry
 * over two lines gives no entry yet (kind NoEntry) and is held. */
FTPFileEntry *readListingLine(LibBase *base, ListingReader *reader, char *line, ListingLine *kind);

/* Ends the listing: a line still held was not completed. */
void finishListing(ListingReader *reader);

/* A held line that proved not understood, NUL-terminated, once; null when there is none. */
const char *takeUnreadHeldLine(ListingReader *reader);

#endif
