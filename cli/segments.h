// get --segments N: one file in N ranges over N connections at once (over as many as the
// server takes, the ranges in turn), each range a restart at its offset and a read of its
// length, written in place. A status file beside the local file
// (LOCAL.skiff-segments) records each range's progress until the whole file is there, so -C
// resumes every range where it stopped; the local file takes its full
// size at the start where its file system can give the blocks.
#ifndef SKIFF_CLI_SEGMENTS_H
#define SKIFF_CLI_SEGMENTS_H

#include <optional>
#include <string>

#include "cli/exit_codes.h"
#include "cli/options.h"
#include "cli/session.h"

namespace cli {

// Downloads `remote` (the session's working folder being that of the other connections too)
// to `local` in invocation.segments
// ranges. Nothing (std::nullopt) when the download should go as one stream instead: the size
// is unknown, the file too small to split, or the server refused a restart; nothing is
// written then. Otherwise the exit status, the reason on stderr.
std::optional<ExitCode> getInSegments(Session &session, const std::string &remote,
                                      const std::string &local, const Invocation &invocation);

// Whether a download into `local` in ranges stopped before it was whole (its status file is
// there): the file then has its full size, so only the ranges can resume it.
bool stoppedInSegments(const std::string &local);

} // namespace cli

#endif
