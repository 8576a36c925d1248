#pragma once
// An FTP server inside the test process, on a loopback address and a free port. It plays a script:
// each step expects one command line from the client and answers with exact bytes, may open a
// data connection and move given content over it, and may misbehave (stall, close early, send
// partial lines). Every byte it receives is recorded; the first deviation from the script is
// recorded as the failure, answered with "500 unexpected" and ends the script.
//
//   ScriptedServer server;
//   server.greet("220 ready\r\n");
//   server.expect("USER bob", "331 password\r\n");
//   server.expectPassive();
//   server.expect("RETR a.bin", "150 go\r\n").sendData(bytes).then("226 done\r\n");
//   server.expect("QUIT", "221 bye\r\n");
//   server.start();
//   ... client calls against server.port() ...
//   EXPECT_TRUE(server.wait()) << server.failure();
//
// One script may also describe several sessions (see Session below). After the last step the server
// waits for the client to close the control connection; a command sent then is a failure, and so is
// a client that keeps the connection open longer than the timeout. closeControl() ends a script
// from the server's side instead: the client sees the end of the stream, and what it still sends is
// recorded until it closes its end too, which it must do within the timeout.

#include "tests/support/loopback.h"
#include "tests/support/tls_stream.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace skifftest {

// Bytes for the control connection, sent whole or in pieces with a pause between them so that
// the client gets them in separate receives. An empty text sends nothing.
struct Reply {
    Reply(const char *bytes) : pieces{bytes} {}
    Reply(std::string bytes) : pieces{std::move(bytes)} {}
    std::vector<std::string> pieces;
    int pauseMs = 0;
    // Sent again and again after the pieces, pauseMs apart, until the client closes the control
    // connection, which ends the script there; still sending after the timeout is a failure.
    std::string endless;
};
Reply inPieces(std::vector<std::string> pieces, int pauseMs = 100);
// A reply that never ends: `head`, then `repeated` without end, `pauseMs` apart.
Reply endlessly(std::string head, std::string repeated, int pauseMs);

// The "PASV" step. In `reply`, {h} becomes the listener's address with commas, {p1} and {p2}
// the port bytes, {port} the port in decimal; the text may name another address than the one
// the server listens on.
struct Passive {
    std::string command = "PASV";
    std::string listenAddress = "127.0.0.1";
    std::string reply = "227 Entering Passive Mode ({h},{p1},{p2})\r\n";
    // false: the port is closed again before the reply, so a connect to it is refused.
    bool listen = true;
};
// The "EPSV" step: a 229 reply naming the port with '|' delimiters.
Passive extendedPassive(std::string listenAddress = "127.0.0.1",
                        std::string reply = "229 Entering Extended Passive Mode (|||{port}|)\r\n");

// The "PORT h1,h2,h3,h4,p1,p2" step, or with command "EPRT" the "EPRT |f|address|port|" step.
// The server connects to that address when a transfer step with data follows; a transfer step
// without data never connects. Only 127.x addresses and ::1 are contacted.
struct Active {
    std::string command = "PORT";
    std::string reply = "200 PORT command successful\r\n";
    // Local address to connect from, e.g. "127.0.0.2" for a peer the client must not accept.
    std::string connectFrom;
};

class Session;

// One step of the script. A transfer step replies first (e.g. "150 ..."), then moves data over
// the data connection of the latest PASV or PORT step, closes it and sends the completion reply.
class Step {
  public:
    // Sends bytes on the data connection, then closes it.
    Step &sendData(std::string bytes);
    // Sends the data in pieces of `size` bytes with a pause between them.
    Step &inChunks(std::size_t size, int pauseMs = 20);
    // After the data, keeps the data connection open for ms, or until the client closes it.
    Step &stallData(int ms);
    // Ends the data connection with a reset instead of a close, as a cut connection does.
    Step &resetData();
    // Reads the data connection until the client closes it; the bytes go to dataReceived().
    Step &receiveData();
    // Reads the data connection (under TLS too) until `bytes` have come, then ends it with a
    // reset, reading no further: a connection cut while the client is sending.
    Step &resetDataAfter(std::size_t bytes);
    // The reply sent after the data connection is closed (or right after the first reply when
    // the step moves no data).
    Step &then(Reply completion);

    // TLS (after useTls()). After this step's reply the control connection's handshake runs.
    Step &startTls();
    // From this step on, data connections run under TLS (or, with false, in the clear).
    Step &protectData(bool on = true);
    // This step's data connection closes without the close alert.
    Step &withoutTlsClose();
    // This step's data connection is closed where its handshake would be.
    Step &failDataTls();

  private:
    friend class Session;
    friend class ScriptedServer;
    enum class Kind {
        send,
        expect,
        passive,
        active,
        stall,
        awaitCommand,
        closeControl,
        answerEvery
    };
    enum class Data { none, send, receive };

    Step(Kind kind, std::string description, Reply reply)
        : kind_(kind), description_(std::move(description)), reply_(std::move(reply)) {}

    Kind kind_;
    std::string description_;
    Reply reply_;
    std::function<bool(const std::string &)> matches_;
    std::function<Reply(const std::string &)> answer_;
    Passive passive_;
    Active active_;
    int stallMs_ = 0;
    const Session *awaited_ = nullptr;
    std::string awaitedLine_;
    Data data_ = Data::none;
    std::string content_;
    std::size_t chunkSize_ = 0;
    int chunkPauseMs_ = 0;
    int dataStallMs_ = 0;
    bool resetData_ = false;
    std::size_t resetAfterBytes_ = 0;
    std::optional<Reply> completion_;
    bool startTls_ = false;
    std::optional<bool> protectData_;
    bool withoutTlsClose_ = false;
    bool failDataTls_ = false;
};

// What the client sent in one session; written by the connection that plays it.
struct SessionRecording {
    std::string control;
    std::string wire;
    std::vector<std::string> data;
    std::vector<bool> dataResumed;
    std::vector<bool> dataClosedWithAlert;
};

class ScriptedServer;

// The script of one control session, and afterwards what the client sent in it. Lines are
// compared without their CR LF, which must be there.
class Session {
  public:
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // Script, built before start().
    Step &greet(Reply reply) { return send(std::move(reply)); }
    Step &send(Reply reply);
    Step &expect(std::string line, Reply reply);
    Step &expectPrefix(std::string prefix, Reply reply);
    Step &expectIf(std::string description, std::function<bool(const std::string &)> matches,
                   Reply reply);
    Step &expectPassive(Passive options = {});
    Step &expectActive(Active options = {});
    // Waits ms without reading or replying, or until the client closes its end.
    Step &stall(int ms);
    // Waits, reading nothing, until the connection that plays `other` has received the command
    // `line`; a failure after the timeout. For sessions that must meet in an order: one holds
    // its next reply until another has gone so far.
    Step &awaitCommand(const Session &other, std::string line);
    // Ends the script here; later steps are never played.
    Step &closeControl();
    // The last step: every line the client sends from here on gets the reply `answer` gives
    // for it (without its CR LF), until the client closes. For a behaviour that must hold
    // whatever commands a client sends on the way.
    Step &answerEvery(std::function<Reply(const std::string &line)> answer);
    // Plays a firewall that drops quiet connections: once nothing has arrived on the control
    // connection for ms, while the server waits for a command or paces a transfer's data, the
    // server closes it and the session fails as "closed idle". The data in flight still goes
    // out; the completion reply does not. 0 (the default): no limit.
    void closeWhenIdle(int ms) { idleLimitMs_ = ms; }

    // What the connection that played this session received (nothing while none did).
    // Everything the client sent on the control connection, CR LF included.
    std::string controlReceived() const;
    std::size_t dataConnections() const;
    // Everything the client sent on the data connection with that index (0 is the first one).
    std::string dataReceived(std::size_t index) const;
    // Every byte that arrived on the control connection as it was on the wire (under TLS, the
    // records; in the clear the same as controlReceived()).
    std::string wireReceived() const;
    // Whether the data connection with that index resumed a session, and whether the client
    // ended it with its close alert.
    bool dataResumed(std::size_t index) const;
    bool dataClosedWithAlert(std::size_t index) const;

  private:
    friend class ScriptedServer;
    Session(ScriptedServer &server, bool matched) : server_(server), matched_(matched) {}

    ScriptedServer &server_;
    bool matched_;
    std::deque<Step> steps_;
    int idleLimitMs_ = 0;
    // Under the server's mutex: the recording of the connection that took this session, and
    // whether that connection has ended it.
    std::shared_ptr<SessionRecording> recording_;
    bool ended_ = false;
};

// The server scripts one session itself; nextSession() and matchedSession() add more. Each
// connection the server accepts plays one session: the n-th connection takes the n-th session
// in order (the server's own first), and a connection that finds no session in order left is
// matched by what it sends against the sessions from matchedSession(): while several fit, the
// earliest declared one's replies are sent, and the connection keeps the one session left that
// matched every line (or, at the end of the script, the earliest that did). The server's own
// script counts only when it has steps or no session was added. Sessions run at once, each on
// its own thread. Once every session is taken a further connect is refused.
//
//   ScriptedServer server;               // first connection: its RETR is cut
//   login(server);
//   server.expectPassive(extendedPassive());
//   server.expect("RETR a.bin", "150 go\r\n").sendData(half).resetData();
//   Session &again = server.nextSession(); // the reconnect must resume
//   login(again);
//   again.expect("REST 512", "350 ok\r\n");
//   ...
//   Session &forB = server.matchedSession(); // of two parallel workers, the one fetching b
//   login(forB);
//   forB.expectPassive(extendedPassive());
//   forB.expect("RETR b.bin", ...);
//   server.start();
//   EXPECT_TRUE(server.wait()) << server.failure(); // every session played, none failed
//
// Accessors of the server itself are those of its own session. Failure texts name the session
// ("session 2, step 3, ...") when there is more than one.
class ScriptedServer : public Session {
  public:
    // Listens on address at once (port() is valid); the script runs from start().
    explicit ScriptedServer(std::string address = "127.0.0.1");
    // Stops every session wherever it is and closes every socket; never waits longer than a
    // moment.
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer &) = delete;
    ScriptedServer &operator=(const ScriptedServer &) = delete;

    const std::string &address() const { return address_; }
    int port() const { return port_; }
    // The limit of every wait for the client (a command, a connection, data), 5000 ms by default.
    void setTimeout(int ms) { timeoutMs_ = ms; }
    // The first `count` connections are closed at once, before any session is played.
    void dropFirstConnections(int count) { dropConnections_ = count; }
    // Before start(): counts the connections accepted that have not yet received the command
    // `line` (or ended); mostAtOnceBefore() is the most there were at one moment. For a bound
    // on what a client has in flight, e.g. logins not through "FEAT".
    void countBefore(std::string line) { countedLine_ = std::move(line); }
    int mostAtOnceBefore() const;

    // Another session, taken by the next connection in order.
    Session &nextSession();
    // Another session, taken by the connection whose commands match its script.
    Session &matchedSession();

    // Serves TLS with this certificate: on the control connection from the first step that
    // asks for it, or (implicit) from the first byte.
    void useTls(const TlsServerOptions &options, bool implicit = false);
    // Data connections show this certificate instead, in a context of their own (so no session
    // of the control connection resumes there).
    void useDataTls(const TlsServerOptions &options);

    void start();
    // Blocks until every session has ended and its client has closed the control connection,
    // so that the recordings hold everything it sent (or stops the sessions after timeoutMs);
    // returns ok(). After a failure in any session it returns at once.
    bool wait(int timeoutMs = 20000);

    bool ok() const;
    // The first failure: the session and step, what it expected and what came instead; empty
    // when ok.
    std::string failure() const;

  private:
    friend class Session;
    class Connection;

    void acceptConnections();
    bool allSessionsTaken() const;
    std::string sessionLabel(const Session &session) const;
    void fail(const std::string &what);
    void sessionEnded(Session *session);

    std::string address_;
    int port_ = 0;
    int timeoutMs_ = 5000;
    int dropConnections_ = 0;
    std::vector<std::unique_ptr<Session>> added_;
    // The sessions in play, fixed by start(): the server's own first when it counts.
    std::vector<Session *> sessions_;
    bool started_ = false;
    std::thread acceptor_;
    StopSignal stop_;
    int listener_ = -1;
    std::unique_ptr<TlsContext> tlsContext_;
    std::unique_ptr<TlsContext> dataTlsContext_;
    bool implicitTls_ = false;

    mutable std::mutex mutex_;
    std::condition_variable finishedChanged_;
    // Each command a connection receives, for the sessions that await one; also the stop.
    std::condition_variable commandReceived_;
    std::string failure_;
    // Owned by the acceptor while it runs; the threads are joined before the connections go.
    std::vector<std::unique_ptr<Connection>> connections_;
    std::vector<std::thread> connectionThreads_;
    bool acceptorDone_ = false;
    int running_ = 0;
    std::string countedLine_;
    int atOnceBefore_ = 0;
    int mostAtOnceBefore_ = 0;
};

// A readable form of bytes for failure texts: CR, LF, tab, quotes and other bytes escaped.
std::string escapeBytes(const std::string &bytes);

} // namespace skifftest
