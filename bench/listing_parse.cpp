// Listing-parse throughput on one core: FTPAddFile over a listing of typical long-listing lines
// (items/s = lines per second, each entry built and released), the names mode, parseFTPDate
// over the date columns of the same lines, and FTPAddMachineEntry over MLSD fact lines.
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "listing/date.h"
#include "listing/entries.h"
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

} // namespace
