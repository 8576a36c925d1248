// One whole file each way on a logged-in session, with everything the tool checks around the
// library's transfer: sizes, growth, resume, --no-clobber, --remote-time, --create-dirs.
#ifndef SKIFF_CLI_TRANSFERS_H
#define SKIFF_CLI_TRANSFERS_H

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "cli/exit_codes.h"
#include "cli/options.h"
#include "cli/session.h"

namespace cli {

struct FileOptions {
    bool urlChose = false;      // get was chosen by a URL naming a file: hint at a folder
    bool nameOverwrite = false; // -v names a local file that is overwritten
    // The size a listing just gave (-1: none). Unless resuming, it stands in for SIZE, a round
    // trip per file in mget and mirror; the "150" reply's count, where given, still rules.
    int64_t listedSize = -1;
    // The exact time a machine listing just gave, UTC: it stands in for MDTM with -R.
    std::optional<time_t> listedTime = {};
    // How messages name the local file; empty: `local` itself, unless that is a path only the
    // tool should see (one beneath an open folder, a part file).
    std::string shown = {};
    // Never in ranges: `local` is a part file of the caller's own (the ranges keep theirs
    // beside the final name), or the caller tried them already.
    bool oneStream = false;
};

// Whether a download to `local` goes in ranges: with --segments, or with -C of one that stopped
// in them; never in type A (ranges are byte offsets) nor into a device or pipe.
bool getsInRanges(const std::string &local, const Invocation &invocation);

// Downloads `remote` to `local` in ranges, through a part and a status file beside `local`
// that only a whole file leaves (then with the remote time where asked); nothing when the
// ranges cannot go, for the caller to go one stream.
std::optional<ExitCode> getFileInRanges(Session &session, const std::string &remote,
                                        const std::string &local, const Invocation &invocation,
                                        const FileOptions &options = {});

// Downloads `remote` (in the session's folder, or a path) to the local file `local`.
ExitCode getFile(Session &session, const std::string &remote, const std::string &local,
                 const Invocation &invocation, const FileOptions &options = {});

// --create-dirs: MKD every folder above `remote` in turn; one that exists already refuses,
// which is fine, and a real failure shows in the upload itself.
void makeRemoteParents(Session &session, const std::string &remote);

// Uploads the local regular file `local` to `remote`.
ExitCode putFile(Session &session, const std::string &local, const std::string &remote,
                 const Invocation &invocation);
// The same, naming the local file `shown` in what it reports (`local` may be a path only the
// tool should see, such as one beneath an open folder).
ExitCode putFile(Session &session, const std::string &local, const std::string &remote,
                 const Invocation &invocation, const std::string &shown);

} // namespace cli

#endif
