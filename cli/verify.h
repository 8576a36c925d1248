// --verify: the server's digest of a file moved compared with the local file's; --checksum:
// a mirror's unchanged-looking files compared the same way.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "cli/exit_codes.h"
#include "cli/options.h"

#include "cli/session.h"
#include "skiff/engine/digest.hpp"

namespace cli {

using Verdict = skiff::engine::digest_verdict;

// --checksum on a mirror: whether a file that size and time leave alone already holds the
// server's content, by digest. A server without digests leaves size and time to decide,
// said once for all the copies of a check (the jobs of -P too).
class ContentCheck {
  public:
    // `name` in the open local folder `folder` (never through a link) against `remote`.
    bool unchanged(Session &session, const std::string &remote, int folder,
                   const std::string &name) const;

  private:
    std::shared_ptr<std::atomic<bool>> told_ = std::make_shared<std::atomic<bool>>(false);
};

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
