// Listing-parse throughput on one core: FTPAddFile over a listing of typical long-listing lines
// (items/s = lines per second, each entry built and released), the names mode, parseFTPDate
// over the date columns of the same lines, FTPAddMachineEntry over MLSD fact lines, and each
// listing family's lines through the listing reader as LIB_FTPDir reads them without SYST (the
// family found from the first line), Unix among them for the comparison.
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "listing/date.h"
#include "listing/entries.h"
#include "listing/families.h"
#include "listing/mlsd.h"
#include "listing/parser.h"
#include "skiff/host/dos.h"
#include "skiff/host/testing.h"

namespace {

constexpr int listingLines = 1000;

/* A listing in the servers' own layouts: recent files with a time, older ones with a year,
 * directories and links, names of varied length. */
std::vector<std::string> longListing() {
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::vector<std::string> lines;
    char line[512];
    for (int n = 0; n < listingLines; n++) {
        const char *month = months[n % 12];
        int day = 1 + n % 28;
        long long size = 1000LL + (long long)n * 7919 % 100000000;
        switch (n % 8) {
        case 0:
            snprintf(line, sizeof line,
                     "drwxr-xr-x    2 1000     1000         4096 %s %02d %02d:%02d dir-%04d\n",
                     month, day, n % 24, n % 60, n);
            break;
        case 1:
            snprintf(line, sizeof line,
                     "lrwxrwxrwx    1 0        0              11 %s %02d  20%02d link-%04d -> "
                     "release-%d.%d\n",
                     month, day, 10 + n % 14, n, n % 9, n % 7);
            break;
        case 2:
        case 3:
            snprintf(line, sizeof line,
                     "-rw-r--r--   1 ftp      ftp      %12lld %s %2d %02d:%02d photo_%06d.jpg\n",
                     size, month, day, n % 24, n % 60, n);
            break;
        case 4:
        case 5:
            snprintf(line, sizeof line,
                     "-rw-r--r--    1 1000       1000       %12lld %s %2d  20%02d "
                     "archive-%04d-source-release.tar.gz\n",
                     size, month, day, 10 + n % 14, n);
            break;
        default:
            snprintf(line, sizeof line,
                     "-rw-r--r--   1 user     group    %12lld %s %02d %02d:%02d notes %d.txt\n",
                     size, month, day, n % 24, n % 60, n);
            break;
        }
        lines.push_back(line);
    }
    return lines;
}

/* Writable copies, since the parser takes `char *`. */
std::vector<std::vector<char>> writable(const std::vector<std::string> &lines) {
    std::vector<std::vector<char>> copies;
    for (const std::string &line : lines) {
        copies.emplace_back(line.begin(), line.end());
        copies.back().push_back('\0');
    }
    return copies;
}

void parseLines(benchmark::State &state, int32_t mode, std::vector<std::vector<char>> lines) {
    HostSetClock(1718452800); /* 2024-06-15 12:00 UTC */
    LibBase base = {};
    for (auto _ : state) {
        CurrentYear currentYear; /* one per listing, as the listing calls share it */
        for (std::vector<char> &line : lines) {
            FTPFileEntry *entry = FTPAddFile(&base, line.data(), mode, &currentYear);
            benchmark::DoNotOptimize(entry);
            LIB_FTPDeleteFileList(&base, &entry);
        }
    }
    state.SetItemsProcessed(state.iterations() * (int64_t)lines.size());
    HostClearClock();
}

void BM_FTPAddFileLong(benchmark::State &state) {
    parseLines(state, FTPPARSE_LONG, writable(longListing()));
}
BENCHMARK(BM_FTPAddFileLong);

void BM_FTPAddFileNames(benchmark::State &state) {
    std::vector<std::string> names;
    for (int n = 0; n < listingLines; n++)
        names.push_back("archive-" + std::to_string(n) + "-source-release.tar.gz\n");
    parseLines(state, FTPPARSE_NAMES, writable(names));
}
BENCHMARK(BM_FTPAddFileNames);

void BM_parseFTPDate(benchmark::State &state) {
    HostSetClock(1718452800);
    LibBase base = {};
    std::vector<std::string> texts; /* the date columns, as the parser hands them over */
    for (std::vector<char> &line : writable(longListing())) {
        FTPFileEntry *entry = FTPAddFile(&base, line.data(), FTPPARSE_LONG);
        if (entry != nullptr)
            texts.push_back(entry->dateText);
        LIB_FTPDeleteFileList(&base, &entry);
    }
    std::vector<std::vector<char>> copies = writable(texts);
    for (auto _ : state) {
        CurrentYear currentYear;
        for (std::vector<char> &text : copies)
            benchmark::DoNotOptimize(parseFTPDate64(&base, text.data(), &currentYear));
    }
    state.SetItemsProcessed(state.iterations() * (int64_t)copies.size());
    HostClearClock();
}
BENCHMARK(BM_parseFTPDate);

/* The same folder as an MLSD listing, in the facts proftpd sends by default. */
void BM_FTPAddMachineEntry(benchmark::State &state) {
    std::vector<std::string> lines;
    char line[512];
    for (int n = 0; n < listingLines; n++) {
        long long size = 1000LL + (long long)n * 7919 % 100000000;
        snprintf(line, sizeof line,
                 "modify=2024%02d%02d%02d%02d%02d;perm=adfrw;size=%lld;type=%s;unique=FD00U%X;"
                 "UNIX.group=1000;UNIX.mode=0644;UNIX.owner=1000; archive-%04d-source.tar.gz\r\n",
                 1 + n % 12, 1 + n % 28, n % 24, n % 60, n % 60, size, n % 8 == 0 ? "dir" : "file",
                 n, n);
        lines.push_back(line);
    }
    for (auto _ : state) {
        for (const std::string &text : lines) {
            FTPFileEntry *entry =
                FTPAddMachineEntry(text.data(), text.size(), FolderMarks::Skipped);
            benchmark::DoNotOptimize(entry);
            freeFileEntry(entry);
        }
    }
    state.SetItemsProcessed(state.iterations() * (int64_t)lines.size());
}
BENCHMARK(BM_FTPAddMachineEntry);

/* A listing of `listingLines` lines, each from `format` with the line's number in every
 * conversion (at most four). */
std::vector<std::string> familyListing(const char *format) {
    std::vector<std::string> lines;
    char line[512];
    for (int n = 0; n < listingLines; n++) {
        snprintf(line, sizeof line, format, 1 + n % 12, 1 + n % 28, n % 60, n);
        lines.push_back(line);
    }
    return lines;
}

void readListing(benchmark::State &state, std::vector<std::vector<char>> lines) {
    HostSetClock(1718452800); /* 2024-06-15 12:00 UTC */
    LibBase base = {};
    /* a rate of lines that give no entry would measure the wrong path */
    ListingReader check;
    for (std::vector<char> &line : lines) {
        ListingLine kind;
        FTPFileEntry *entry = readListingLine(&base, &check, line.data(), &kind);
        if (entry == nullptr)
            state.SkipWithError(("no entry from " + std::string(line.data())).c_str());
        LIB_FTPDeleteFileList(&base, &entry);
    }
    for (auto _ : state) {
        ListingReader reader; /* one per listing */
        for (std::vector<char> &line : lines) {
            ListingLine kind;
            FTPFileEntry *entry = readListingLine(&base, &reader, line.data(), &kind);
            benchmark::DoNotOptimize(entry);
            LIB_FTPDeleteFileList(&base, &entry);
        }
    }
    state.SetItemsProcessed(state.iterations() * (int64_t)lines.size());
    HostClearClock();
}

void BM_ListingReaderUnix(benchmark::State &state) {
    readListing(state, writable(longListing()));
}
BENCHMARK(BM_ListingReaderUnix);

/* Each family's lines, their fields varied by the line's number: %1$d a month, %2$d a day,
 * %3$d a minute, %4$d the number. */
void BM_ListingReaderFamily(benchmark::State &state, const char *format) {
    readListing(state, writable(familyListing(format)));
}
BENCHMARK_CAPTURE(BM_ListingReaderFamily, Dos,
                  "%1$02d-%2$02d-24  10:%3$02dPM            %4$8d report file.txt\r\n");
BENCHMARK_CAPTURE(BM_ListingReaderFamily, Eplf,
                  "+i8388621.%4$d,m8242%2$02d%3$03d,r,s%4$d,\tRFC-EPLF-notes.txt\r\n");
BENCHMARK_CAPTURE(BM_ListingReaderFamily, Vms,
                  "REPORT_%4$d.TXT;%1$d      %4$d  %2$d-SEP-1996 16:%3$02d:21 [SYSTEM] "
                  "(RWED,RWED,RE,RE)\r\n");
BENCHMARK_CAPTURE(BM_ListingReaderFamily, Mvs,
                  "VOL%1$03d 3390   2006/%1$02d/%2$02d  1   %3$d  FB      80 27920  PS  "
                  "USER.DATA.SET%4$d\r\n");
BENCHMARK_CAPTURE(BM_ListingReaderFamily, Os400,
                  "QSYS       %4$8d %1$02d/%2$02d/21 15:%3$02d:55 *STMF      report-%4$d.txt\r\n");
BENCHMARK_CAPTURE(BM_ListingReaderFamily, Os2,
                  "    %4$8d      A          %1$02d-%2$02d-21   14:%3$02d  REPORT%4$d.TXT\r\n");
BENCHMARK_CAPTURE(
    BM_ListingReaderFamily, NetWare,
    "- [RWCEAFMS] rhesus     %4$10d       Oct %2$02d 15:%3$02d    report-%4$d.exe\r\n");
BENCHMARK_CAPTURE(BM_ListingReaderFamily, NonStop,
                  "FILE%4$04d      101   %4$10d %2$02d-Aug-02 13:57:%3$02d 155,106 \"nnnn\"\r\n");
BENCHMARK_CAPTURE(BM_ListingReaderFamily, Zvm,
                  "PROF%4$04d EXEC     F         80   %4$8d          %1$d 1999-10-11 14:39:%3$02d "
                  "-\r\n");

} // namespace
