// -P N: transfers on up to N connections at once: the session that made the pool and N - 1
// Sessions of their own (each its own handle, status port and thread) logged in as it. A job is one
// call on a connected session in the remote folder it names; the jobs are taken in order by
// whichever connection is free. Whole files are jobs today; ranges of one file would be jobs too.
#ifndef SKIFF_CLI_PARALLEL_H
#define SKIFF_CLI_PARALLEL_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cli/exit_codes.h"
#include "cli/options.h"
#include "cli/session.h"

namespace cli {

using TransferJob = std::function<ExitCode(Session &session, const Invocation &invocation)>;

// Where the transfers of a command go: run at once on the command's session, or, with -P N
// (N > 1), gathered and run on N connections when the command has found them all.
class TransferSink {
  public:
    TransferSink(Session &session, const Invocation &invocation);

    // `remoteFolder`: the absolute remote folder the job runs in; `bytes`: its size, for the
    // combined progress line (-1: unknown).
    void add(const std::string &remoteFolder, int64_t bytes, TransferJob job);
    // Whether jobs wait for finish() (and so need their remote folder).
    bool gathers() const { return connections_ > 1; }
    // Runs what was gathered; the first failure of all the jobs added, or exitOk.
    ExitCode finish();

  private:
    struct Pending {
        std::string remoteFolder;
        int64_t bytes;
        TransferJob job;
    };

    Session &session_;
    const Invocation &invocation_;
    int connections_;
    std::vector<Pending> pending_;
    ExitCode first_ = exitOk;
};

} // namespace cli

#endif
