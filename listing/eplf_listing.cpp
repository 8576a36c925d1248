/*
 * Reads one EPLF line: a '+', facts split by commas, a tab and the name. The first character of a
 * fact selects its meaning and the rest is its value. Facts with unknown letters are passed over,
 * but a bad value in a known one makes the whole line Foreign. The caller's fields are written
 * only on success, and the name stays a pointer into the line.
 */
#include "listing/eplf_listing.h"

#include <string.h>

#include "listing/columns.h"

namespace {

/* Octal permission bits as the nine characters of `ls -l`. */
bool readPermissions(Word digits, char perms[10]) {
    // A fourth digit is accepted but not shown, since only the low nine bits are printed: 4755 and
    // 755 both give "rwxr-xr-x".
    if (digits.length == 0 || digits.length > 4)
        return false;
    unsigned mode = 0;
    for (size_t at = 0; at < digits.length; at++) {
        const char c = digits.text[at];
        if (c < '0' || c > '7')
            return false;
        mode = mode * 8 + (unsigned)(c - '0');
    }
    constexpr char letters[] = "rwx";
    for (int bit = 0; bit < 9; bit++)
        perms[bit] = (mode >> (8 - bit)) & 1 ? letters[bit % 3] : '-';
    perms[9] = '\0';
    return true;
}

} // namespace

FamilyLineKind readEplfLine(const char *line, size_t length, FamilyLine *fields) {
    const size_t content = lineContentLength(line, length);
    if (content == 0 || line[0] != '+')
        return FamilyLineKind::Foreign;
    // The first tab ends the facts, so commas and further tabs after it belong to the name.
    const char *tab = (const char *)memchr(line, '\t', content);
    if (tab == nullptr)
        return FamilyLineKind::Foreign;

    FamilyLine read = {};
    // A file unless a "/" fact says otherwise; the "r" fact is not needed for it.
    read.type = FTPENTRY_FILE;
    const char *at = line + 1;
    while (at < tab) {
        const char *factEnd = (const char *)memchr(at, ',', (size_t)(tab - at));
        if (factEnd == nullptr)
            factEnd = tab;
        if (factEnd == at) { /* an empty fact */
            at++;
            continue;
        }
        // For "s1024" the value is the four characters "1024". Empty facts were skipped above, so
        // the subtraction cannot wrap.
        const Word value = {at + 1, (size_t)(factEnd - at) - 1};
        switch (*at) {
        case '/':
            read.type = FTPENTRY_DIR;
            break;
        case 's':
            if (!readNumber(value, &read.size))
                return FamilyLineKind::Foreign;
            break;
        case 'm':
            if (!readNumber(value, &read.exactTime))
                return FamilyLineKind::Foreign;
            read.hasExactTime = true;
            break;
        case 'u':
            // Only "up" facts are read: "up644" passes "644" on. Any other "u" fact is ignored.
            if (value.length > 0 && value.text[0] == 'p' &&
                !readPermissions({value.text + 1, value.length - 1}, read.perms))
                return FamilyLineKind::Foreign;
            break;
        default: /* "r", "i" (an identity) and facts not yet defined tell nothing we keep */
            break;
        }
        // After the last fact this steps past the tab, which ends the loop.
        at = factEnd + 1;
    }
    read.name = tab + 1;
    read.nameLength = (size_t)(line + content - read.name);
    if (read.nameLength == 0)
        return FamilyLineKind::Foreign;
    *fields = read;
    return FamilyLineKind::Entry;
}
