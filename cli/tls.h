// TLS for the skiff tool: the library's TLS options from the command line, the start of TLS
// on a connection with its notes and failures on stderr, and the session's facts for -v.
#ifndef SKIFF_CLI_TLS_H
#define SKIFF_CLI_TLS_H

#include <string>

#include "cli/exit_codes.h"
#include "cli/options.h"
#include "cli/time_limit.h"
#include "skiff/skiff.h"

namespace cli {

// The options of `invocation` (the strings stay the invocation's).
FTPTLSOptions tlsOptions(const Invocation &invocation);

// The message for a TLS failure whose reason is `reason`: a certificate that could not be
// verified names --cacert and --insecure.
std::string tlsFailureMessage(const std::string &reason);

// The notes on a refusal that a run has shown, each shown once.
struct TlsNotesShown {
    bool clearLogin = false; // AUTH TLS refused: the password crosses in the clear
    bool clearData = false;  // PBSZ or PROT P refused: the data connections go in the clear
};

// AUTH TLS on a connected handle as the invocation asks: exitOk (under TLS; in the clear after
// a refused AUTH TLS, or under TLS with data in the clear after a refused PBSZ or PROT P, with
// a note unless `shown` is null or has shown it; neither when TLS is required), else
// exitConnect with the reason on stderr, or exitTimedOut when `limit` stopped it (the handle's
// reply deadline bounds the exchange and the handshake).
ExitCode startTls(FTPHandle *handle, const Invocation &invocation, const TimeLimit &limit,
                  TlsNotesShown *shown);

// With -v, the session's facts, one "TLS ..." line each, on stderr.
void showTlsFacts(FTPHandle *handle, const Invocation &invocation);

} // namespace cli

#endif
