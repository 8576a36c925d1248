// get --segments N: one file in N ranges over N connections at once, through the engine's
// segmented get (ranges into LOCAL.skiff-part, renamed over LOCAL only when whole; a status
// file LOCAL.skiff-segments beside it until then, so that -C resumes every range where it
// stopped). --limit-rate is shared by the ranges; --retry retries a dropped range.
#ifndef SKIFF_CLI_SEGMENTS_H
#define SKIFF_CLI_SEGMENTS_H

#include <optional>
#include <string>

#include "cli/exit_codes.h"
#include "cli/options.h"
#include "cli/session.h"

namespace cli {

// Downloads `remote` (a path in the session's working folder, or an absolute one) to `local`
// in invocation.segments ranges, or over one stream where ranges cannot go (an unknown or
// small size, refused restarts); the exit status, the reason on stderr. Nothing is returned
// only when the session cannot tell its working folder, for the caller to go on one stream.
std::optional<ExitCode> getInSegments(Session &session, const std::string &remote,
                                      const std::string &local, const Invocation &invocation);

// Whether a download into `local` in ranges stopped before it was whole (its status file is
// there): only the ranges can resume it.
bool stoppedInSegments(const std::string &local);

} // namespace cli

#endif
