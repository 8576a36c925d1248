#include "cli/listing_output.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

#include "cli/command_support.h"
#include "cli/report.h"
#include "cli/tree.h"
#include "skiff/calls.h"

namespace cli {

namespace {

// What a listing shows: the folder to list and, where the argument's last part is a pattern,
// the pattern its names must match (the server is never asked to match it).
struct ListedNames {
    std::string folder;
    std::string pattern; // empty: every name
};

ListedNames listedNames(const CommandPlan &plan) {
    if (plan.arguments.empty()) {
        return {};
    }
    const std::string &path = plan.arguments[0];
    size_t slash = path.rfind('/');
    std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    if (!holdsPattern(last)) {
        return {path, ""};
    }
    std::string folder = slash == std::string::npos ? "" : path.substr(0, slash);
    return {slash == 0 ? "/" : folder, last};
}

bool shown(std::string_view name, const std::string &pattern) {
    return pattern.empty() || matchesPattern(pattern, std::string(name));
}

char typeLetter(const FTPFileEntry *entry) {
    switch (entry->type) {
    case FTPENTRY_DIR:
        return 'd';
    case FTPENTRY_LINK:
        return 'l';
    default:
        return '-';
    }
}

// A listing is printed through one buffer, written out whenever it holds this much.
constexpr size_t listingChunk = 64 * 1024;

void writeOut(std::string &chunk) {
    std::fwrite(chunk.data(), 1, chunk.size(), stdout);
    chunk.clear();
}

// Ends a line of the listing, writing the buffer out once it holds a chunk.
void endLine(std::string &chunk) {
    chunk += '\n';
    if (chunk.size() >= listingChunk) {
        writeOut(chunk);
    }
}

// Appends `text` and then blanks up to `width` characters, as "%-*s" prints it.
void appendLeft(std::string &out, std::string_view text, size_t width, bool terminal) {
    size_t before = out.size();
    appendPrintable(out, text, terminal);
    size_t written = out.size() - before;
    if (written < width) {
        out.append(width - written, ' ');
    }
}

struct SizeText {
    char digits[24];
    size_t length;
};

SizeText sizeText(int64_t size) {
    SizeText text;
    text.length = static_cast<size_t>(
        std::to_chars(text.digits, text.digits + sizeof text.digits, size).ptr - text.digits);
    return text;
}

// A machine listing's exact time as "2024-06-15 12:30" (UTC), for the listed date of a long
// listing; none where the server gave no time.
std::string machineDate(const FTPFileEntry *entry) {
    if (entry->dateText[0] == '\0') {
        return {};
    }
    time_t seconds = static_cast<time_t>(entry->mtime64);
    std::tm parts{};
    char text[32] = "";
    if (gmtime_r(&seconds, &parts) != nullptr) {
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &parts);
    }
    return text;
}

// One line per entry: type, permissions, size right-aligned to the widest, date, name.
void printLongListing(const FTPFileEntry *list, bool machine, const std::string &pattern) {
    size_t sizeWidth = 1;
    for (const FTPFileEntry *entry = list; entry; entry = entry->next) {
        if (shown(entry->name ? entry->name : "", pattern)) {
            sizeWidth = std::max(sizeWidth, sizeText(entry->size).length);
        }
    }
    const bool terminal = isTerminal(stdout);
    std::string chunk;
    for (const FTPFileEntry *entry = list; entry; entry = entry->next) {
        if (!shown(entry->name ? entry->name : "", pattern)) {
            continue;
        }
        chunk += typeLetter(entry);
        chunk += ' ';
        appendLeft(chunk, entry->perms, 9, terminal);
        chunk += ' ';
        SizeText size = sizeText(entry->size);
        chunk.append(sizeWidth - size.length, ' ');
        chunk.append(size.digits, size.length);
        chunk += ' ';
        if (machine) {
            appendLeft(chunk, machineDate(entry), 16, terminal);
        } else {
            appendLeft(chunk, entry->dateText, 12, terminal);
        }
        chunk += ' ';
        appendPrintable(chunk, entry->name ? entry->name : "", terminal);
        if (entry->linkTarget) {
            chunk += " -> ";
            appendPrintable(chunk, entry->linkTarget, terminal);
        }
        endLine(chunk);
    }
    writeOut(chunk);
}

ExitCode runListing(Session &session, const CommandPlan &plan, const Invocation &invocation,
                    bool longForm) {
    const ListedNames listed = listedNames(plan);
    if (ExitCode code = session.enterFolder(listed.folder, label(plan)); code != exitOk) {
        return code;
    }
    FTPHandle *handle = session.handle();
    // A listing that could not start gives no entries, like an empty one, and may leave the
    // reply of the command before it, a 2xx, when its own reply never came. Cleared, the
    // reply read afterwards is this listing's own.
    handle->response[0] = '\0';
    // The session asks FTPDir for MLSD (FTPOPT_DIRMLSD) where the server lists MLST.
    const bool machine = FTPFeature(handle, "MLST", nullptr, 0) == 1;
    FTPFileEntry *list = longForm  ? FTPDir(handle, 0, nullptr)
                         : machine ? FTPMachineDir(handle, nullptr)
                                   : FTPList(handle, nullptr);
    if (longForm) {
        printLongListing(list, machine, listed.pattern);
    } else {
        // Some servers name the folder itself and its parent in a name list; the long
        // listing never shows them, so neither does this one.
        const bool terminal = isTerminal(stdout);
        std::string chunk;
        for (const FTPFileEntry *entry = list; entry; entry = entry->next) {
            std::string_view name = entry->name ? entry->name : "";
            if (name != "." && name != ".." && shown(name, listed.pattern)) {
                appendPrintable(chunk, name, terminal);
                endLine(chunk);
            }
        }
        writeOut(chunk);
    }
    FTPDeleteFileList(&list);
    std::fflush(stdout);
    // The lines themselves came as status messages, shown with -v as well.
    if (int32_t unread = FTPListingUnread(handle); invocation.verbose && unread > 0) {
        std::fprintf(stderr, "%d lines not understood\n", unread);
    }
    if (session.stoppedByTimeLimit(label(plan))) {
        return exitTimedOut;
    }
    // The library returns what it read even from a listing cut short; the completion
    // reply tells whether it was whole (an empty listing comes as no entries and a 226).
    if (!completed(handle, invocation)) {
        return session.fail(label(plan));
    }
    return exitOk;
}

} // namespace

ExitCode runLs(Session &session, const CommandPlan &plan, const Invocation &invocation) {
    return runListing(session, plan, invocation, false);
}

ExitCode runDir(Session &session, const CommandPlan &plan, const Invocation &invocation) {
    return runListing(session, plan, invocation, true);
}

} // namespace cli
