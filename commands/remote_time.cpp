// Setting a remote file's modification time, LIB_FTPSetModTime (contract in skiff.h): MFMT where
// the features list it, else the SITE UTIME forms, else the two-argument MDTM.
#include "skiff/skiff.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include "control/exchange.h"
#include "control/features.h"
#include "control/response.h"

namespace {

// The command lines to try in turn; the first the server accepts ends the call.
constexpr const char *kMfmt = "MFMT %s %s";
constexpr const char *kSiteUtime = "SITE UTIME %s %s";
constexpr const char *kSiteUtimeFive = "SITE UTIME %2$s %1$s %1$s %1$s UTC";
constexpr const char *kMdtmWrite = "MDTM %s %s";

bool sendWith(FTPHandle *handle, const char *format, const char *stamp, const char *path) {
    char line[FTP_RESPONSE_SIZE];
    snprintf(line, sizeof line, format, stamp, path);
    return FTPSendCmd(handle, line, '2') == 1;
}

} // namespace

int32_t LIB_FTPSetModTime(LibBase *, FTPHandle *handle, const char *path, int64_t seconds) {
    if (handle == nullptr) {
        return 0;
    }
    // Years 1 to 9999 only: the stamp has four digits of year.
    constexpr int64_t kYear10000 = 253402300800;
    constexpr int64_t kYear1 = -62135596800;
    if (path == nullptr || path[0] == '\0' || seconds < kYear1 || seconds >= kYear10000 ||
        strlen(path) + 40 > FTP_RESPONSE_SIZE) {
        setFailure(handle, FTPFAIL_USAGE, 0);
        return 0;
    }
    time_t when = (time_t)seconds;
    struct tm parts;
    if (gmtime_r(&when, &parts) == nullptr) {
        setFailure(handle, FTPFAIL_USAGE, 0);
        return 0;
    }
    char stamp[32];
    snprintf(stamp, sizeof stamp, "%04d%02d%02d%02d%02d%02d", parts.tm_year + 1900,
             parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    bool mfmtListed =
        handle->features != nullptr && featureParams(handle->features, "MFMT") != nullptr;
    if (mfmtListed || handle->features == nullptr) {
        if (sendWith(handle, kMfmt, stamp, path)) {
            return 1;
        }
        if (mfmtListed) {
            return 0;
        }
    }
    const char *const fallbacks[] = {kSiteUtime, kSiteUtimeFive, kMdtmWrite};
    for (const char *format : fallbacks) {
        if (sendWith(handle, format, stamp, path)) {
            return 1;
        }
        // A reply that did not come ends the tries: the connection is gone.
        if (handle->failureKind != FTPFAIL_SERVER) {
            return 0;
        }
    }
    return 0;
}
