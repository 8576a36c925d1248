/*
 * Maps the invocation's TLS choices to library options, starts TLS on a connected handle and
 * reports on stderr. startTls installs the options first, then sorts a failed start into a server
 * refusal, an expired time limit or a TLS failure. Of these only a refusal can still end in
 * exitOk, and only when TLS is not required.
 */
#include "cli/tls.h"

#include <cstdio>
#include <cstdlib>

#include "cli/report.h"
#include "cli/text.h"
#include "skiff/calls.h"

namespace cli {

// An empty setting becomes a null pointer, not an empty string. The other pointers borrow from
// `invocation`, which must outlive their use.
FTPTLSOptions tlsOptions(const Invocation &invocation) {
    FTPTLSOptions options = {};
    options.caFile = invocation.caFile.empty() ? nullptr : invocation.caFile.c_str();
    options.caPath = invocation.caPath.empty() ? nullptr : invocation.caPath.c_str();
    options.insecure = invocation.insecure ? 1 : 0;
    // A key file given without a certificate is ignored, as it is read only in this branch.
    if (!invocation.certFile.empty()) {
        options.minVersion = FTPTLS_WITH_CLIENT_CERTIFICATE;
        options.certFile = invocation.certFile.c_str();
        options.keyFile = invocation.keyFile.empty() ? nullptr : invocation.keyFile.c_str();
        // From the environment, not the command line, which other users of the machine see.
        options.keyPassphrase = std::getenv("SKIFF_KEY_PASSPHRASE");
    }
    return options;
}

// The hints hang on the wording of `reason`: the first must match at its start, the second
// anywhere. Other reasons get no hint.
std::string tlsFailureMessage(const std::string &reason) {
    std::string message = "TLS failed: " + reason;
    if (reason.starts_with("TLS certificate not verified")) {
        message += " (give the server's CA with --cacert, or skip the check with --insecure)";
    } else if (reason.find("asked for a client certificate") != std::string::npos) {
        message += " (give one with --cert and --key)";
    }
    return message;
}

ExitCode startTls(FTPHandle *handle, const Invocation &invocation, const TimeLimit &limit,
                  TlsNotesShown *shown) {
    FTPTLSOptions options = tlsOptions(invocation);
    if (!FTPSetTLS(handle, &options)) {
        reportError("TLS settings: " + lastReply(handle));
        return exitConnect;
    }
    if (FTPStartTLS(handle)) {
        return exitOk;
    }
    std::string reply = lastReply(handle);
    // A refusal leaves the connection usable: of AUTH TLS in the clear, of PBSZ or PROT P
    // under TLS with the data connections in the clear.
    bool refused = (reply.starts_with('4') || reply.starts_with('5')) &&
                   FTPLastFailure(handle, nullptr) != FTPFAIL_TLS;
    // Tested before the general TLS failure, so a handshake cut short by the limit gives
    // exitTimedOut. A refusal goes on below even if the limit has passed.
    if (!refused && limit.passed()) {
        reportError("TLS handshake: stopped after --max-time " + limit.text() + " s");
        return exitTimedOut;
    }
    if (!refused) {
        reportError(tlsFailureMessage(reply));
        return exitConnect;
    }
    char facts[1024];
    // Tells which step was refused: with TLS already up it was PBSZ or PROT P, otherwise AUTH TLS.
    // The text in `facts` is not used here.
    const bool controlUnderTls = FTPTLSInfo(handle, facts, sizeof facts) == 1;
    if (invocation.tls == TlsChoice::required) {
        reportError(std::string(controlUnderTls ? "the server refused to protect the data "
                                                  "connections (--ssl-reqd): "
                                                : "the server refused TLS (--ssl-reqd): ") +
                    reply);
        return exitConnect;
    }
    // Each kind of refusal has its own flag, so having shown one note does not silence the other.
    if (shown != nullptr && controlUnderTls && !shown->clearData) {
        reportError("note: the server refused to protect the data connections (" + reply +
                    "); the login goes over TLS, the data connections in the clear");
        shown->clearData = true;
    } else if (shown != nullptr && !controlUnderTls && !shown->clearLogin) {
        reportError("note: the server refused AUTH TLS (" + reply +
                    "); going on without TLS, the password crosses in the clear");
        shown->clearLogin = true;
    }
    return exitOk;
}

void showTlsFacts(FTPHandle *handle, const Invocation &invocation) {
    char facts[1024];
    if (!invocation.verbose || !FTPTLSInfo(handle, facts, sizeof facts)) {
        return;
    }
    std::string text = facts;
    // Split before printable, which would turn the line feeds into '?' on a terminal. "a\nb\n"
    // gives lines at 0 and 2, then start is 4, the size, and no empty line follows.
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end - start);
        std::fprintf(stderr, "TLS %s\n", printable(line, stderr).c_str());
        start = end == std::string::npos ? text.size() : end + 1;
    }
}

} // namespace cli
