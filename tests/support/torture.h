#pragma once
// Fault torture: one session (connect, a call, quit) against the scripted server, rerun with
// each fault the host can inject at each point the session reaches, until the fault no longer
// fires. Every run must end (a generous bound guards against a hang), leave the process holding
// what it held before, and a call that reports success under any fault must have done its work
// right.

#include <cstddef>
#include <functional>
#include <string>

#include "skiff/skiff.h"
#include "tests/support/scripted_server.h"

namespace skifftest {

// What a call did: failed as it reported, or reported success with its output right or wrong.
enum class Called { failed, right, wrong };
// `reported` is the call's own result; `right` whether what it left (files, listings, bytes,
// texts) is what the script served, worked out after the call.
inline Called judged(bool reported, bool right) {
    return !reported ? Called::failed : right ? Called::right : Called::wrong;
}

struct TortureCase {
    std::string name;
    // The server's part after the greeting; the runner ends it with QUIT.
    std::function<void(ScriptedServer &)> script;
    // Fills the run's empty local folder before the session (may be empty).
    std::function<void(const std::string &folder)> prepare;
    // The call on the connected handle, with the run's local folder. In every run, whatever
    // the fault, a call that reports success must have left its output right.
    std::function<Called(FTPHandle *, const std::string &folder)> call;
    // Makes the connected handle for the server at `port` (null when it failed, having released
    // what it made); none: LIB_FTPConnect to "localhost", so the look-up is on the path.
    std::function<FTPHandle *(int32_t port, MsgPort *notify)> connect = {};
    // For an upload: what the server must have received whenever the call reports success.
    std::string uploaded = {};
};

struct TortureTally {
    std::size_t runs = 0;
};

// Runs the session clean, then with every send and every receive cut to one byte (all three
// must succeed), then once for each n with the n-th allocation failing, for each k with the
// k-th call of each socket operation failing, with the name look-up failing, and for each k
// with the k-th DOS file call failing. Failures are reported through GoogleTest.
void torture(const TortureCase &session, TortureTally &tally);

} // namespace skifftest
