// -P N: the transfers of a command on N connections in all, through the engine's pool and
// queue: each job is one call on a connection of the pool in the remote folder it names, the
// jobs taken in order by whichever connection is free. They start while the command still
// walks its folders; the command's own connection joins the others once it has found them
// all. A job whose connection broke goes back to the queue (--retry: also one that failed in
// a way that may pass) and resumes; a server that takes fewer connections gets the jobs over
// those it took; every connection gets the TLS the command's own connection got.
#ifndef SKIFF_CLI_PARALLEL_H
#define SKIFF_CLI_PARALLEL_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "cli/exit_codes.h"
#include "cli/options.h"
#include "cli/session.h"

namespace cli {

using TransferJob = std::function<ExitCode(Session &session, const Invocation &invocation)>;

// Where the transfers of a command go: run at once on the command's session, or, with -P N
// (N > 1), queued for the other connections as they are found. The queue holds a bounded
// number of jobs: a command that finds more waits in add() until some have ended.
class TransferSink {
  public:
    TransferSink(Session &session, const Invocation &invocation);
    ~TransferSink();
    TransferSink(const TransferSink &) = delete;
    TransferSink &operator=(const TransferSink &) = delete;

    // `remoteFolder`: the absolute remote folder the job runs in; `bytes`: its size, for the
    // combined progress line (-1: unknown).
    void add(const std::string &remoteFolder, int64_t bytes, TransferJob job);
    // Whether jobs run on other connections (and so need their remote folder).
    bool runsElsewhere() const { return connections_ > 1; }
    // Lends the command's connection to the jobs still queued and waits for them all; the
    // first failure of all the jobs added, or exitOk.
    ExitCode finish();

  private:
    struct Run;

    Session &session_;
    const Invocation &invocation_;
    int connections_;
    std::unique_ptr<Run> run_; // from the first job on other connections to finish()
    ExitCode first_ = exitOk;
};

} // namespace cli

#endif
