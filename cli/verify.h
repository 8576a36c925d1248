// --verify: the server's digest of a file moved compared with the local file's.
#pragma once

#include <functional>
#include <string>

#include "cli/exit_codes.h"
#include "cli/options.h"

#include "cli/session.h"

namespace cli {

enum class Verdict {
    same,
    different,
    unavailable, // the server offers no digest of a kind we can compute
    failed,      // the server's digest or the local one could not be had
};

// The digest of `local` in `algorithm` ("SHA-512", "SHA-256", "SHA-1", "MD5", "CRC32") as
// lower-case hex (CRC32 as eight digits); empty when the file cannot be read.
std::string localDigest(const std::string &local, const std::string &algorithm);

// Runs `move` (a transfer of `remote` to or from `local`), then, with --verify, compares the
// digests: a difference moves the file once more with `again`, one that stays fails it with
// exitFailed. A server without digests is said once and passes.
ExitCode verifiedMove(Session &session, const std::string &what, const std::string &remote,
                      const std::string &local, const Invocation &invocation,
                      const std::function<ExitCode()> &move,
                      const std::function<ExitCode()> &again);

// Compares the server's digest of `remote` (the server's choice) with that of `local`.
Verdict compareDigests(Session &session, const std::string &remote, const std::string &local);

} // namespace cli
