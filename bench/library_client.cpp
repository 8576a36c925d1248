// The library as a client program uses it, for scripts/bench: it opens "skiff.library" through
// OpenLibrary and calls it through its vectors (calls.h), one session per process, so that it is
// timed like the peer clients' processes.
//
//   bench_library_client HOST PORT USER PASSWORD OPERATION ARGUMENTS...
//     get REMOTE LOCAL [IDLE_MS]   one download in type I; with IDLE_MS an idle callback is set
//     put LOCAL REMOTE             one upload in type I
//     dir FOLDER                   the parsed long listing; prints its entry count
//     ls FOLDER                    the name list; prints its entry count
//     mlsd FOLDER                  the parsed machine listing (MLSD); prints its entry count
//     files FOLDER COUNT LOCAL     downloads FOLDER/file-0 .. file-COUNT-1 into folder LOCAL
//
// Exit status 0 when every operation ended in a 2xx completion reply, 1 otherwise.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <skiff/calls.h>
#include <skiff/skiff.h>

struct Library *SkiffBase;

namespace {

int failed(FTPHandle *ftp, const char *what) {
    fprintf(stderr, "bench_library_client: %s: %s", what, ftp ? FTPGetLastMessage(ftp) : "\n");
    return 1;
}

bool completed(FTPHandle *ftp) {
    return FTPGetLastMessage(ftp)[0] == '2';
}

// Never asks to stop: it only puts the wait of every read through the idle path.
int32_t keepGoing(FTPHandle *, int32_t, intptr_t) {
    return 1;
}

int countEntries(FTPHandle *ftp, FTPFileEntry *list, const char *what) {
    long count = 0;
    for (const FTPFileEntry *entry = list; entry != nullptr; entry = entry->next) {
        count++;
    }
    FTPDeleteFileList(&list);
    if (!completed(ftp)) {
        return failed(ftp, what);
    }
    printf("%ld\n", count);
    return 0;
}

int run(FTPHandle *ftp, int argc, char **argv) {
    std::string operation = argv[0];
    if (operation == "get" && (argc == 3 || argc == 4)) {
        if (argc == 4) {
            FTPOptions(ftp, FTPOPT_IDLETIME, atoi(argv[3]));
            ftp->idleCallback = keepGoing;
        }
        return FTPGet(ftp, argv[2], argv[1], 'I', 0) && completed(ftp) ? 0 : failed(ftp, "get");
    }
    if (operation == "put" && argc == 3) {
        return FTPPut(ftp, argv[1], argv[2], 'I', 0) && completed(ftp) ? 0 : failed(ftp, "put");
    }
    if (operation == "dir" && argc == 2) {
        return countEntries(ftp, FTPDir(ftp, 0, argv[1]), "dir");
    }
    if (operation == "ls" && argc == 2) {
        return countEntries(ftp, FTPList(ftp, argv[1]), "ls");
    }
    if (operation == "mlsd" && argc == 2) {
        return countEntries(ftp, FTPMachineDir(ftp, argv[1]), "mlsd");
    }
    if (operation == "files" && argc == 4) {
        if (!FTPChdir(ftp, argv[1])) {
            return failed(ftp, "cd");
        }
        long count = atol(argv[2]);
        for (long n = 0; n < count; n++) {
            std::string name = "file-" + std::to_string(n);
            std::string local = std::string(argv[3]) + "/" + name;
            if (!FTPGet(ftp, local.c_str(), name.c_str(), 'I', 0) || !completed(ftp)) {
                return failed(ftp, name.c_str());
            }
        }
        return 0;
    }
    fprintf(stderr, "bench_library_client: unknown operation or arguments: %s\n", argv[0]);
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 6) {
        fprintf(stderr, "usage: bench_library_client HOST PORT USER PASSWORD OPERATION ...\n");
        return 2;
    }
    SkiffBase = OpenLibrary(SKIFF_NAME, SKIFF_VERSION);
    if (SkiffBase == nullptr) {
        fprintf(stderr, "bench_library_client: cannot open %s %d\n", SKIFF_NAME, SKIFF_VERSION);
        return 1;
    }
    int status = 1;
    FTPHandle *ftp = FTPConnect(argv[1], atoi(argv[2]), 30, nullptr);
    if (ftp == nullptr) {
        fprintf(stderr, "bench_library_client: cannot connect to %s:%s\n", argv[1], argv[2]);
    } else if (!FTPLogin(ftp, argv[3], argv[4])) {
        status = failed(ftp, "login");
        FTPQuit(ftp);
    } else {
        status = run(ftp, argc - 5, argv + 5);
        FTPQuit(ftp);
    }
    CloseLibrary(SkiffBase);
    return status;
}
