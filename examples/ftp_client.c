/* A short skiff client: opens skiff.library, connects, logs in, lists a folder and
 * downloads one file from it.
 *
 *     ftp_client <host> <port> <user> <password> <folder> <remote file> <local file>
 */
#include <stdio.h>
#include <stdlib.h>

#include <skiff/calls.h>
#include <skiff/skiff.h>

struct Library *SkiffBase;

static int fail(FTPHandle *ftp, const char *what) {
    fprintf(stderr, "ftp_client: %s: %s\n", what, ftp != NULL ? FTPGetLastMessage(ftp) : "");
    return 1;
}

/* Listings and downloads end with the server's completion reply: only a 2xx reply says the
 * data arrived whole (an empty listing, too, gives no entries). */
static int completed(FTPHandle *ftp) {
    return FTPGetLastMessage(ftp)[0] == '2';
}

static int session(const char *host, int32_t port, const char *user, const char *password,
                   const char *folder, const char *remote, const char *local) {
    FTPHandle *ftp = FTPConnect(host, port, 30, NULL);
    if (ftp == NULL) {
        fprintf(stderr, "ftp_client: cannot connect to %s:%ld\n", host, (long)port);
        return 1;
    }
    int status = 0;
    if (!FTPLogin(ftp, user, password)) {
        status = fail(ftp, "login");
    } else if (!FTPChdir(ftp, folder)) {
        status = fail(ftp, "cd");
    } else {
        /* The listing is always the one of the current folder. */
        FTPFileEntry *entries = FTPDir(ftp, 0, NULL);
        if (!completed(ftp)) {
            status = fail(ftp, "dir");
        }
        for (const FTPFileEntry *entry = entries; entry != NULL; entry = entry->next) {
            printf("%s %10lld %s\n", entry->type == FTPENTRY_DIR ? "d" : "-",
                   (long long)entry->size, entry->name);
        }
        FTPDeleteFileList(&entries);
        if (status == 0 && (FTPGet(ftp, local, remote, 'I', 0) == NULL || !completed(ftp))) {
            status = fail(ftp, "get");
        }
    }
    FTPQuit(ftp);
    return status;
}

int main(int argc, char **argv) {
    if (argc != 8) {
        fprintf(stderr, "usage: ftp_client <host> <port> <user> <password> <folder> "
                        "<remote file> <local file>\n");
        return 2;
    }
    SkiffBase = OpenLibrary(SKIFF_NAME, SKIFF_VERSION);
    if (SkiffBase == NULL) {
        fprintf(stderr, "ftp_client: cannot open %s %d\n", SKIFF_NAME, SKIFF_VERSION);
        return 1;
    }
    int status =
        session(argv[1], (int32_t)atoi(argv[2]), argv[3], argv[4], argv[5], argv[6], argv[7]);
    CloseLibrary(SkiffBase);
    return status;
}
