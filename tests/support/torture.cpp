#include "tests/support/torture.h"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "skiff/host/dos.h"
#include "skiff/host/exec.h"
#include "skiff/host/socket.h"
#include "skiff/host/testing.h"
#include "tests/support/fixtures.h"

namespace skifftest {

namespace {

// Every wait of the client ends after this long, so a run that leaves the two sides waiting
// for each other costs at most this.
constexpr int32_t kClientTimeoutSeconds = 1;
constexpr int kServerTimeoutMs = 2000;
// A guard against a run that hangs, far above what those time-outs and a loaded machine give.
constexpr auto kRunBound = std::chrono::seconds(60);
// A safety stop for a fault that would keep firing without end.
constexpr int32_t kMaxPoint = 100000;

// What one run arms before the session, and whether that fault fired during it.
struct Fault {
    std::string description;
    std::function<void(SocketFaults &)> arm;
    std::function<bool(const SocketFaults &)> fired;
};

// One session with `fault` armed throughout: connect, the call, quit. Returns whether the fault
// fired, and the call's result in `succeeded`.
bool runOnce(const TortureCase &session, const Fault &fault, SocketFaults &faults,
             controltest::StatusListener &listener, bool &succeeded, bool mustSucceed = false) {
    std::string pattern = (std::filesystem::temp_directory_path() / "skiff-torture-XXXXXX");
    if (mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "cannot make a temporary folder";
        return false;
    }
    const std::string folder = pattern;
    if (session.prepare) {
        session.prepare(folder);
    }
    controltest::Resources before = controltest::currentResources();
    auto started = std::chrono::steady_clock::now();
    bool fired = false;
    succeeded = false;
    {
        ScriptedServer server;
        server.setTimeout(kServerTimeoutMs);
        server.greet("220 torture\r\n");
        if (session.script) {
            session.script(server);
        }
        server.expect("QUIT", "221 bye\r\n");
        server.start();

        faults = SocketFaults{};
        fault.arm(faults);
        FTPHandle *handle = session.connect ? session.connect(server.port(), listener.port())
                                            : LIB_FTPConnect(nullptr, "localhost", server.port(), 1,
                                                             listener.port());
        Called called = Called::failed;
        if (handle != nullptr) {
            called = session.call(handle, folder);
            LIB_FTPQuit(nullptr, handle);
        }
        succeeded = called != Called::failed;
        EXPECT_NE(called, Called::wrong)
            << session.name << ", " << fault.description << ": reported success, output wrong";
        // The server records an upload before its completion reply, so it is whole by the time
        // the call can report success.
        if (succeeded && !session.uploaded.empty()) {
            EXPECT_EQ(server.dataReceived(0), session.uploaded)
                << session.name << ", " << fault.description << ": reported success";
        }
        fired = fault.fired(faults);
        faults = SocketFaults{};
        HostFailAllocation(0);
        HostFailDosCall(0);
        if (mustSucceed) {
            EXPECT_TRUE(succeeded) << session.name << ", " << fault.description;
            EXPECT_TRUE(server.wait())
                << session.name << ", " << fault.description << ": " << server.failure();
        }
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, kRunBound)
        << session.name << ", " << fault.description;
    controltest::Resources after = controltest::currentResources();
    if (!(after == before)) {
        ADD_FAILURE() << session.name << ", " << fault.description << ": allocations "
                      << before.allocations << " -> " << after.allocations
                      << ", socket service instances " << before.socketInstances << " -> "
                      << after.socketInstances << ", descriptors " << before.descriptors << " -> "
                      << after.descriptors;
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return fired;
}

// The socket operations whose k-th call can fail.
struct Operation {
    const char *name;
    int32_t SocketFaults::*counter;
};
constexpr Operation kOperations[] = {
    {"send", &SocketFaults::failAtSend},
    {"recv", &SocketFaults::failAtRecv},
    {"WaitSelect", &SocketFaults::failAtWait},
    {"socket", &SocketFaults::failAtSocket},
    {"setsockopt", &SocketFaults::failAtSetsockopt},
    {"connect", &SocketFaults::failAtConnect},
    {"bind", &SocketFaults::failAtBind},
    {"listen", &SocketFaults::failAtListen},
    {"getsockname", &SocketFaults::failAtGetsockname},
    {"accept", &SocketFaults::failAtAccept},
    {"getpeername", &SocketFaults::failAtGetpeername},
};

// Reruns with the fault made for point 1, 2, ... until a run in which it did not fire.
void everyPoint(const TortureCase &session, SocketFaults &faults,
                controltest::StatusListener &listener, TortureTally &tally,
                const std::function<Fault(int32_t)> &faultAt) {
    // If a session makes seven sends and each can fail, points 1 to 7 fire and point 8 does not,
    // which gives eight runs; the last one, without a fault, is counted as well.
    for (int32_t point = 1; point <= kMaxPoint; ++point) {
        bool succeeded = false;
        bool fired = runOnce(session, faultAt(point), faults, listener, succeeded);
        tally.runs++;
        if (!fired) {
            return;
        }
    }
    ADD_FAILURE() << session.name << ": a fault still fired at point " << kMaxPoint;
}

} // namespace

void torture(const TortureCase &session, TortureTally &tally) {
    SocketFaults faults{};
    HostInstallFaultySockets(&faults);
    int32_t timeoutBefore = SKIFF_SOCKET_DEFAULT_TIMEOUT;
    SocketSetDefaultTimeout(kClientTimeoutSeconds);
    controltest::StatusListener listener;

    const Fault clean{"no fault", [](SocketFaults &) {},
                      [](const SocketFaults &) { return false; }};
    const Fault oneByteSends{"every send cut to one byte",
                             [](SocketFaults &f) { f.shortSendLimit = 1; },
                             [](const SocketFaults &) { return false; }};
    const Fault oneByteReceives{"every receive cut to one byte",
                                [](SocketFaults &f) { f.shortRecvLimit = 1; },
                                [](const SocketFaults &) { return false; }};
    for (const Fault *fault : {&clean, &oneByteSends, &oneByteReceives}) {
        bool succeeded = false;
        runOnce(session, *fault, faults, listener, succeeded, true);
        tally.runs++;
    }

    everyPoint(session, faults, listener, tally, [](int32_t n) {
        return Fault{"allocation " + std::to_string(n) + " failing",
                     [n](SocketFaults &) { HostFailAllocation((uint32_t)n); },
                     [](const SocketFaults &) { return HostAllocationsBeforeFailure() == 0; }};
    });
    for (const Operation &operation : kOperations) {
        // k is captured by value because the returned Fault outlives this call; operation can stay
        // a reference because the table has static storage.
        everyPoint(session, faults, listener, tally, [&operation](int32_t k) {
            return Fault{std::string(operation.name) + " call " + std::to_string(k) + " failing",
                         [&operation, k](SocketFaults &f) { f.*operation.counter = k; },
                         [&operation](const SocketFaults &f) { return f.*operation.counter == 0; }};
        });
    }
    {
        bool succeeded = false;
        // fired is a constant because its result is ignored here: there is a single run, judged
        // only by its time and its resources.
        runOnce(session,
                Fault{"the name look-up failing", [](SocketFaults &f) { f.failLookup = 1; },
                      [](const SocketFaults &) { return true; }},
                faults, listener, succeeded);
        tally.runs++;
    }
    everyPoint(session, faults, listener, tally, [](int32_t k) {
        return Fault{"DOS call " + std::to_string(k) + " failing",
                     [k](SocketFaults &) { HostFailDosCall((uint32_t)k); },
                     [](const SocketFaults &) { return HostDosCallsBeforeFailure() == 0; }};
    });

    SocketSetDefaultTimeout(timeoutBefore);
    // The installed library works on the local faults, so it must be gone before this function
    // returns.
    HostUnregisterLibrary("bsdsocket.library");
}

} // namespace skifftest
