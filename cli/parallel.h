// -P N: the transfers of a command on N connections in all, through the engine's pool and
// queue: each job is one call on a connection of the pool in the remote folder it names, the
// jobs taken in order by whichever connection is free. A job whose connection broke goes back
// to the queue (--retry: also one that failed in a way that may pass) and resumes; a server
// that takes fewer connections gets the jobs over those it took; every connection gets the TLS
// the command's own connection got.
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
