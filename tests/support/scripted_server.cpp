/*
 * Plays scripted FTP sessions against a client under test and records what the client sends. A
 * test declares steps on sessions, calls start() and then wait(). One thread accepts connections
 * and gives each its own Connection thread, which reads lines, sends replies and moves data step
 * by step. A connection may begin with several candidate sessions and drops those that do not fit
 * as lines arrive; the session it settles on shares its recording. Candidates, recordings, counts
 * and the failure text are guarded by the server's mutex, and the first failure recorded is the
 * one reported.
 */
#include "tests/support/scripted_server.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <utility>

namespace skifftest {

namespace {

// Answers a line that did not fit the script, so that a client waiting for a reply gets one
// instead of running into its own timeout.
const char *const unexpectedReply = "500 unexpected\r\n";

// Built with += here and in send(): GCC 12 at -O3 gives a false -Wrestrict error for a literal
// + a temporary string.
std::string quoted(const std::string &bytes) {
    // The text is escaped, so a CR LF in a failure message shows as \r\n instead of breaking the
    // line.
    std::string text = "\"";
    text += escapeBytes(bytes);
    text += '"';
    return text;
}

// The search resumes after the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, or the loop would not end.
void replaceAll(std::string &text, const std::string &from, const std::string &to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// "h1,h2,h3,h4,p1,p2" into a dotted address and a port; false unless exactly six bytes.
bool parseHostPort(const std::string &text, std::string &host, int &port) {
    unsigned field[6];
    int used = 0;
    // %n stores how many characters were read; comparing it with the size refuses anything after
    // the sixth number.
    if (std::sscanf(text.c_str(), "%3u,%3u,%3u,%3u,%3u,%3u%n", &field[0], &field[1], &field[2],
                    &field[3], &field[4], &field[5], &used) != 6 ||
        static_cast<std::size_t>(used) != text.size())
        return false;
    for (unsigned value : field)
        if (value > 255)
            return false;
    host = std::to_string(field[0]) + "." + std::to_string(field[1]) + "." +
           std::to_string(field[2]) + "." + std::to_string(field[3]);
    port = static_cast<int>(field[4] * 256 + field[5]);
    return true;
}

// "|f|address|port|" with any delimiter; the family must match the address's form.
bool parseExtendedHostPort(const std::string &text, std::string &host, int &port) {
    // Seven characters is the shortest form: four delimiters and one character each for family,
    // address and port.
    if (text.size() < 7 || text.back() != text.front())
        return false;
    char d = text.front();
    std::size_t second = text.find(d, 1), third = text.find(d, second + 1);
    if (second != 2 || third == std::string::npos || third + 1 >= text.size() - 1)
        return false;
    char family = text[1];
    host = text.substr(3, third - 3);
    std::string digits = text.substr(third + 1, text.size() - third - 2);
    // At most five digits reach std::stoi, so its result fits an int; the range check below then
    // refuses 0 and values such as 70000.
    if (digits.empty() || digits.size() > 5 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    port = std::stoi(digits);
    // A colon marks an IPv6 address, which needs family 2; an address without one needs family 1.
    bool ipv6 = host.find(':') != std::string::npos;
    return port > 0 && port < 65536 && (family == '2') == ipv6 && (family == '1' || family == '2');
}

// For `failed` the text comes from errno as it stands at this call, so the call belongs right
// after the operation that failed.
std::string outcomeText(Outcome outcome, int timeoutMs) {
    switch (outcome) {
    case Outcome::ok:
        return "ok";
    case Outcome::closed:
        return "connection closed by the client";
    case Outcome::timedOut:
        return "nothing within " + std::to_string(timeoutMs) + " ms";
    case Outcome::stopped:
        return "stopped";
    case Outcome::failed:
        break;
    }
    return std::strerror(errno);
}

// A zero linger time makes the close that follows send RST instead of FIN.
void closeWithReset(int descriptor) {
    // The global qualifier names the system's struct. The fields are l_onoff = 1 and l_linger = 0.
    struct ::linger abortive {
        1, 0
    };
    setsockopt(descriptor, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
}

} // namespace

// `pauseMs` is waited between two pieces, not before the first, so a reply can reach the client
// split at chosen places.
Reply inPieces(std::vector<std::string> pieces, int pauseMs) {
    Reply reply("");
    reply.pieces = std::move(pieces);
    reply.pauseMs = pauseMs;
    return reply;
}

// sendReply() sends `head` once and then `repeated` over and over, until the client closes or the
// server's time limit runs out.
Reply endlessly(std::string head, std::string repeated, int pauseMs) {
    Reply reply(std::move(head));
    reply.endless = std::move(repeated);
    reply.pauseMs = pauseMs;
    return reply;
}

std::string escapeBytes(const std::string &bytes) {
    std::string out;
    // As unsigned char a byte from 0x80 up stays positive, so 0xff prints as \xff and is not
    // sign-extended.
    for (unsigned char c : bytes) {
        switch (c) {
        case '\r':
            out += "\\r";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '"':
            out += "\\\"";
            break;
        // The backslash is doubled so that a real one cannot be mistaken for the start of an
        // escape.
        case '\\':
            out += "\\\\";
            break;
        default:
            if (c < 0x20 || c >= 0x7f) {
                // Four characters such as \x1b and the terminating NUL.
                char hex[5];
                std::snprintf(hex, sizeof hex, "\\x%02x", c);
                out += hex;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out;
}

// The data goes out after the step's own reply and before the completion set by then(). It needs a
// data connection prepared by an earlier passive or active step.
Step &Step::sendData(std::string bytes) {
    data_ = Data::send;
    content_ = std::move(bytes);
    return *this;
}

// A size of 0 sends the content in one go. The pause falls between chunks: 10 bytes in chunks of 4
// go out as 4, 4 and 2 with two pauses.
Step &Step::inChunks(std::size_t size, int pauseMs) {
    chunkSize_ = size;
    chunkPauseMs_ = pauseMs;
    return *this;
}

// How long transfer() keeps a plain data connection open after the content, recording what the
// client sends on it meanwhile.
Step &Step::stallData(int ms) {
    dataStallMs_ = ms;
    return *this;
}

// Changes just how the data connection is closed; the direction set by sendData() or receiveData()
// stays.
Step &Step::resetData() {
    resetData_ = true;
    return *this;
}

// Without a byte limit the server reads until the client closes the data connection.
Step &Step::receiveData() {
    data_ = Data::receive;
    return *this;
}

// The byte count is a threshold checked between receives, so more may have been read when the
// reset is sent. With 0 the server reads to the end of the stream first.
Step &Step::resetDataAfter(std::size_t bytes) {
    data_ = Data::receive;
    resetData_ = true;
    resetAfterBytes_ = bytes;
    return *this;
}

// Sent once the data connection is closed. On a step without data it follows the step's first
// reply directly, and it is left out when the transfer failed.
Step &Step::then(Reply completion) {
    completion_ = std::move(completion);
    return *this;
}

// The handshake starts after this step's reply, which therefore still goes out unencrypted.
Step &Step::startTls() {
    startTls_ = true;
    return *this;
}

// Holds for this step's transfer and the following ones until another step changes it. A step that
// does not call this leaves the setting alone.
Step &Step::protectData(bool on) {
    protectData_ = on;
    return *this;
}

// Ends a TLS data connection without sending a close alert, as a cut-off transfer would.
Step &Step::withoutTlsClose() {
    withoutTlsClose_ = true;
    return *this;
}

// The data connection is accepted and closed at once without a handshake; the completion reply is
// still sent.
Step &Step::failDataTls() {
    failDataTls_ = true;
    return *this;
}

// One accepted control connection and the session(s) it may still be playing.
class ScriptedServer::Connection {
  public:
    // Takes over `control`. The recording exists from the start, so bytes that arrive before a
    // session is settled end up in that session's recording too.
    Connection(ScriptedServer &server, int control, int number)
        : server_(server), number_(number), control_(control),
          recording_(std::make_shared<SessionRecording>()) {}
    // closeDescriptor() skips -1, so descriptors already closed during play are not closed twice.
    ~Connection() {
        closeDescriptor(control_);
        closeDescriptor(passiveListener_);
    }
    // Each object owns its descriptors and a thread holds a reference to it, so it must be neither
    // copied nor moved.
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // Under the server's mutex, before serve(): the sessions this connection may play.
    void offer(std::vector<Session *> candidates) { candidates_ = std::move(candidates); }
    // The session that is taken stores this same pointer; takenByOther() tells owners apart by
    // comparing it.
    const std::shared_ptr<SessionRecording> &recording() const { return recording_; }
    void serve();
    // Under the server's mutex: whether serve() has returned, and where it is.
    bool ended() const { return ended_; }
    // Under the server's mutex: leaves the count of countBefore() once, at its line or end.
    void leaveCountBefore();
    // Takes no lock itself: wait() calls it with the server's mutex held.
    std::string where() const;

  private:
    // These kinds compare candidates by the received line in expectLine(); the other kinds are
    // compared by kind in serve() before they are played.
    static bool readsALine(const Step &step) {
        return step.kind_ == Step::Kind::expect || step.kind_ == Step::Kind::passive ||
               step.kind_ == Step::Kind::active;
    }
    // The earliest declared candidate no other connection took; null when none is left.
    Session *leader();
    // Keeps the candidates whose step at index `fits`; takes the session when one is left.
    Session *narrow(std::size_t index, const std::function<bool(const Step &)> &fits);
    // Needs the server's mutex held, since other connections set a session's recording.
    bool takenByOther(const Session &session) const;
    bool runStep(std::size_t index);
    // On success `step` is pointed at the matching step of the first remaining candidate, which
    // may belong to another session than before.
    bool expectLine(std::size_t index, const Step *&step, std::string &text);
    bool answerPassive(std::size_t index, const Step &step);
    // Until the client closes; the close then ends the script as after its last step.
    bool answerEvery(std::size_t index, const Step &step);
    bool answerActive(std::size_t index, const Step &step, const std::string &text);
    bool transfer(std::size_t index, const Step &step);
    // Closes `data` on each of its paths.
    bool transferTls(std::size_t index, const Step &step, int &data, std::size_t record);
    // Uses up the prepared listener or active target, so each passive or active step serves one
    // data connection.
    bool openDataConnection(std::size_t index, int &fd);
    bool sendReply(std::size_t index, const Reply &reply);
    void expectClientClose();
    // Reads and records until the client closes; false when it kept the connection open.
    bool linger();
    // Gives one line with its '\n'. On `closed`, an unfinished line is left in pending_ for the
    // caller to report.
    Outcome readLine(std::string &line);
    // Under the played session's closeWhenIdle(): the limit, and when it is reached.
    int idleLimitMs() const;
    Deadline idleDeadline() const;
    // A pause between chunks of data that keeps reading the control connection, so that what
    // the client sends meanwhile counts against the idle limit.
    Outcome paceData(int ms);
    void closeIdle();
    // Puts the step's number and description in front of `what`. Both forms take the server's
    // mutex, so they must be called without it.
    void fail(std::size_t index, const std::string &what);
    void fail(const std::string &what);
    std::string label() const;
    void recordControl(const std::string &bytes);
    void recordWire(const std::string &bytes);
    Outcome controlSend(std::string_view bytes, Deadline deadline);
    Outcome controlReceive(std::string &into, Deadline deadline);
    bool startControlTls(std::size_t index);
    void noteDataTls(std::size_t record, bool resumed, bool closedWithAlert);
    std::size_t newDataRecord();
    void recordData(std::size_t record, const std::string &bytes);

    // The server joins the connection threads in its destructor, so this reference stays valid
    // while serve() runs.
    ScriptedServer &server_;
    int number_;
    // Becomes -1 once closed, which linger() takes as the sign that nothing is left to do.
    int control_;
    // Bytes received but not yet returned as a line, such as a second command that came in the
    // same receive.
    std::string pending_;
    // Start of the idle time; it begins with the connection, so a client that never sends is
    // covered too.
    Deadline lastReceivedAt_ = Clock::now();
    // Once set, readLine() gives `closed` and transfers skip their completion reply.
    bool closedIdle_ = false;
    // Open from a passive step until its data connection is accepted, another passive or active
    // step replaces it, or the script ends.
    int passiveListener_ = -1;
    // Set by an active step and cleared when its address is used or a newer passive or active step
    // comes.
    bool haveActiveTarget_ = false;
    std::string activeHost_;
    int activePort_ = 0;
    std::string activeFrom_;
    // Null while the control connection is unencrypted.
    std::unique_ptr<TlsStream> controlTls_;
    bool dataTls_ = false;
    std::shared_ptr<SessionRecording> recording_;
    bool countedBefore_ = true; // still in countBefore()'s count

    // Under the server's mutex. The first candidate is the one being played; a single one left
    // is this connection's for good.
    std::vector<Session *> candidates_;
    // Kept for where(), so that a timeout in wait() can name the step in progress.
    std::size_t currentStep_ = 0;
    bool ended_ = false;
};

void ScriptedServer::useTls(const TlsServerOptions &options, bool implicit) {
    // Created before start(), the context is shared by the TLS connections of this server. An
    // error in it is recorded as a failure at once, so wait() returns false.
    tlsContext_ = std::make_unique<TlsContext>(options);
    implicitTls_ = implicit;
    if (!tlsContext_->error().empty())
        fail(tlsContext_->error());
}

// Gives data connections a TLS context of their own; without this call they use the one from
// useTls().
void ScriptedServer::useDataTls(const TlsServerOptions &options) {
    dataTlsContext_ = std::make_unique<TlsContext>(options);
    if (!dataTlsContext_->error().empty())
        fail(dataTlsContext_->error());
}

// The server is itself a Session, so a test with a single session can declare steps on it
// directly. Listening begins here, so the port is known before start() and an early client waits
// in the queue.
ScriptedServer::ScriptedServer(std::string address)
    : Session(*this, false), address_(std::move(address)) {
    std::string error;
    listener_ = listenOn(address_, error);
    if (listener_ < 0)
        failure_ = error;
    else
        port_ = localPort(listener_);
}

ScriptedServer::~ScriptedServer() {
    // The stop flag comes first so that the waits below end early and the joins do not last a
    // whole time limit.
    stop_.raise();
    {
        // With the mutex held for the notification, an awaitCommand step has either seen the flag
        // or is already waiting and gets woken.
        std::lock_guard lock(mutex_);
        commandReceived_.notify_all();
    }
    // The acceptor is joined before the loop because it is the thread that adds to
    // connectionThreads_.
    if (acceptor_.joinable())
        acceptor_.join();
    for (std::thread &thread : connectionThreads_)
        if (thread.joinable())
            thread.join();
    closeDescriptor(listener_);
}

// These sessions are given to connections in the order they were declared. Each is held by a
// unique_ptr, so the returned reference stays valid as more are added.
Session &ScriptedServer::nextSession() {
    added_.push_back(std::unique_ptr<Session>(new Session(*this, false)));
    return *added_.back();
}

// Such a session is chosen by what the client sends, and is offered to a connection when no
// session played in order is left.
Session &ScriptedServer::matchedSession() {
    added_.push_back(std::unique_ptr<Session>(new Session(*this, true)));
    return *added_.back();
}

Step &Session::send(Reply reply) {
    std::string what = "send";
    // The description lists the pieces, since it is what a failure message shows for this step.
    for (const std::string &piece : reply.pieces) {
        what += ' ';
        what += quoted(piece);
    }
    steps_.push_back(Step(Step::Kind::send, what, std::move(reply)));
    return steps_.back();
}

Step &Session::expect(std::string line, Reply reply) {
    steps_.push_back(Step(Step::Kind::expect, "expect " + quoted(line), std::move(reply)));
    // The whole line must be equal, compared without its CR LF. `line` is copied into the function
    // because the step outlives this call.
    steps_.back().matches_ = [line](const std::string &text) { return text == line; };
    return steps_.back();
}

Step &Session::expectPrefix(std::string prefix, Reply reply) {
    steps_.push_back(
        Step(Step::Kind::expect, "expect a line starting " + quoted(prefix), std::move(reply)));
    // The prefix itself is enough: "USER " also accepts a line with nothing after the space.
    steps_.back().matches_ = [prefix](const std::string &text) { return text.starts_with(prefix); };
    return steps_.back();
}

// `description` stands for the condition in failure messages. `matches` is called with the
// server's mutex held, so it must not call back into the server.
Step &Session::expectIf(std::string description, std::function<bool(const std::string &)> matches,
                        Reply reply) {
    steps_.push_back(Step(Step::Kind::expect, "expect " + description, std::move(reply)));
    steps_.back().matches_ = std::move(matches);
    return steps_.back();
}

// The reply may contain {port}, which answerPassive() fills in once the port is known.
Passive extendedPassive(std::string listenAddress, std::string reply) {
    Passive options;
    options.command = "EPSV";
    options.listenAddress = std::move(listenAddress);
    options.reply = std::move(reply);
    return options;
}

Step &Session::expectPassive(Passive options) {
    // Copied before `options` is moved into the step below.
    std::string command = options.command;
    // The reply is left empty here because its text depends on a port that is picked when the step
    // is played.
    steps_.push_back(Step(Step::Kind::passive, "expect " + quoted(command), Reply("")));
    steps_.back().matches_ = [command](const std::string &text) { return text == command; };
    steps_.back().passive_ = std::move(options);
    return steps_.back();
}

Step &Session::expectActive(Active options) {
    // The space belongs to the prefix, so a longer command name with the same beginning does not
    // match.
    std::string prefix = options.command + " ";
    steps_.push_back(
        Step(Step::Kind::active, "expect \"" + prefix + "...\"", Reply(options.reply)));
    steps_.back().matches_ = [prefix](const std::string &text) { return text.starts_with(prefix); };
    steps_.back().active_ = std::move(options);
    return steps_.back();
}

// The client may send during the stall; its lines wait for the next step that reads.
Step &Session::stall(int ms) {
    steps_.push_back(Step(Step::Kind::stall, "stall " + std::to_string(ms) + " ms", Reply("")));
    steps_.back().stallMs_ = ms;
    return steps_.back();
}

// Just the address of `other` is kept. A line that came before this step is reached counts as
// well, since the whole recording is searched.
Step &Session::awaitCommand(const Session &other, std::string line) {
    steps_.push_back(
        Step(Step::Kind::awaitCommand, "await " + quoted(line) + " on another session", Reply("")));
    steps_.back().awaited_ = &other;
    steps_.back().awaitedLine_ = std::move(line);
    return steps_.back();
}

// `answer` runs on the connection's thread without the server's mutex held, and gets the line
// without its CR LF.
Step &Session::answerEvery(std::function<Reply(const std::string &line)> answer) {
    steps_.push_back(Step(Step::Kind::answerEvery, "answer every line", Reply("")));
    steps_.back().answer_ = std::move(answer);
    return steps_.back();
}

// Ends the script: steps declared after this one are not played.
Step &Session::closeControl() {
    steps_.push_back(Step(Step::Kind::closeControl, "close the control connection", Reply("")));
    return steps_.back();
}

std::string Session::controlReceived() const {
    std::lock_guard lock(server_.mutex_);
    // There is no recording until a connection has taken the session; the result is then empty. On
    // a TLS connection this is the decrypted text.
    return recording_ ? recording_->control : std::string();
}

std::size_t Session::dataConnections() const {
    std::lock_guard lock(server_.mutex_);
    // Counts connections that were opened, also those that carried no bytes.
    return recording_ ? recording_->data.size() : 0;
}

std::string Session::dataReceived(std::size_t index) const {
    std::lock_guard lock(server_.mutex_);
    // An index past the last data connection gives an empty string, the same as a connection
    // without data.
    return recording_ && index < recording_->data.size() ? recording_->data[index] : std::string();
}

std::string Session::wireReceived() const {
    std::lock_guard lock(server_.mutex_);
    // The bytes as they crossed the control connection, so after a TLS handshake they are the
    // encrypted ones.
    return recording_ ? recording_->wire : std::string();
}

bool Session::dataResumed(std::size_t index) const {
    std::lock_guard lock(server_.mutex_);
    // This list has its own size check because it grows when a TLS transfer is noted, not with
    // each data connection.
    return recording_ && index < recording_->dataResumed.size() && recording_->dataResumed[index];
}

bool Session::dataClosedWithAlert(std::size_t index) const {
    std::lock_guard lock(server_.mutex_);
    return recording_ && index < recording_->dataClosedWithAlert.size() &&
           recording_->dataClosedWithAlert[index];
}

void ScriptedServer::start() {
    // A second call does nothing, so the sessions are not listed twice.
    if (started_)
        return;
    started_ = true;
    // The server's own script joins when it has steps or when it is the only session, so sessions_
    // is never empty after this. It comes first and is then session 1.
    if (!steps_.empty() || added_.empty())
        sessions_.push_back(this);
    for (const std::unique_ptr<Session> &session : added_)
        sessions_.push_back(session.get());
    // The list of sessions is complete before the thread starts and is not changed afterwards.
    acceptor_ = std::thread([this] { acceptConnections(); });
}

bool ScriptedServer::wait(int timeoutMs) {
    if (!started_) {
        fail("the server was never started");
        return false;
    }
    std::unique_lock lock(mutex_);
    // A failure ends the wait at once, even with other sessions still playing.
    auto over = [this] {
        if (!failure_.empty())
            return true;
        for (const Session *session : sessions_)
            if (!session->ended_)
                return false;
        return true;
    };
    if (!finishedChanged_.wait_for(lock, std::chrono::milliseconds(timeoutMs), over)) {
        if (failure_.empty()) {
            std::string at;
            // The message names the first connection still being served; if there is none, the
            // script is held up by a session nobody connected for.
            for (const std::unique_ptr<Connection> &connection : connections_)
                if (!connection->ended()) {
                    at = connection->where();
                    break;
                }
            if (at.empty()) {
                // start() has put at least one session in the list, so front() exists.
                const Session *waiting = sessions_.front();
                for (const Session *session : sessions_)
                    if (!session->recording_) {
                        waiting = session;
                        break;
                    }
                at = sessionLabel(*waiting) +
                     (waiting->steps_.empty() ? std::string("the end of the script")
                                              : "step 1, " + waiting->steps_.front().description_);
            }
            // Reads, for example: script not finished within 5000 ms, at session 2, step 1, expect
            // "QUIT".
            failure_ = "script not finished within " + std::to_string(timeoutMs) + " ms, at " + at;
        }
        // The threads need the mutex to finish, so it is released before they are joined.
        lock.unlock();
        stop_.raise();
        if (acceptor_.joinable())
            acceptor_.join();
        for (std::thread &thread : connectionThreads_)
            if (thread.joinable())
                thread.join();
        return false;
    }
    // Reached without joining; the destructor joins the threads. A recorded failure also arrives
    // here and gives false.
    return failure_.empty();
}

bool ScriptedServer::ok() const {
    std::lock_guard lock(mutex_);
    return failure_.empty();
}

std::string ScriptedServer::failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
}

void ScriptedServer::fail(const std::string &what) {
    {
        std::lock_guard lock(mutex_);
        // The first failure is kept, as later ones are often just its consequences.
        if (!failure_.empty())
            return;
        failure_ = what;
    }
    finishedChanged_.notify_all();
}

std::string ScriptedServer::sessionLabel(const Session &session) const {
    // With a single session a number would say nothing, so the label is empty. Otherwise it ends
    // in ", " ready for the step text.
    if (sessions_.size() < 2)
        return "";
    for (std::size_t at = 0; at < sessions_.size(); ++at)
        if (sessions_[at] == &session)
            return "session " + std::to_string(at + 1) + ", ";
    return "";
}

bool ScriptedServer::allSessionsTaken() const {
    std::lock_guard lock(mutex_);
    // A matched session counts as taken when a connection has settled on it, not when it is merely
    // a candidate.
    for (const Session *session : sessions_)
        if (!session->recording_)
            return false;
    return true;
}

int ScriptedServer::mostAtOnceBefore() const {
    std::lock_guard lock(mutex_);
    // The highest number of connections that were open at one time without having sent the counted
    // line yet.
    return mostAtOnceBefore_;
}

void ScriptedServer::sessionEnded(Session *session) {
    {
        std::lock_guard lock(mutex_);
        // `session` is null when the connection ended before one candidate was left; it still
        // leaves the count of running connections.
        if (session)
            session->ended_ = true;
        --running_;
    }
    finishedChanged_.notify_all();
}

void ScriptedServer::acceptConnections() {
    // The constructor has already recorded why there is no listener.
    if (listener_ < 0)
        return;
    // Connections to drop first: each closed as soon as it is accepted.
    for (int dropped = 0; dropped < dropConnections_; ++dropped) {
        int fd = -1;
        Outcome accepted = acceptOne(listener_, deadlineIn(timeoutMs_), stop_, fd);
        // Leaves -1 alone when the accept failed, so no check is needed before it.
        closeDescriptor(fd);
        if (accepted != Outcome::ok) {
            fail("no client connected to be dropped: " + outcomeText(accepted, timeoutMs_));
            closeDescriptor(listener_);
            return;
        }
    }
    // Numbers start at 1 and serve to name a connection in messages until its session is known.
    for (int number = 1; !allSessionsTaken(); ++number) {
        int fd = -1;
        Outcome accepted = acceptOne(listener_, deadlineIn(timeoutMs_), stop_, fd);
        if (accepted == Outcome::timedOut) {
            std::lock_guard lock(mutex_);
            // A session still playing may be what the next connection waits for (a reconnect).
            if (running_ > 0) {
                // Cancels the loop's increment, so a wait without a client uses up no number.
                --number;
                continue;
            }
        }
        if (accepted != Outcome::ok) {
            std::lock_guard lock(mutex_);
            std::string label;
            for (const Session *session : sessions_)
                if (!session->recording_) {
                    label = sessionLabel(*session);
                    break;
                }
            // Turns "session 2, " into "session 2: ".
            if (!label.empty())
                label = label.substr(0, label.size() - 2) + ": ";
            if (failure_.empty())
                failure_ = label + "no client connected: " + outcomeText(accepted, timeoutMs_);
            finishedChanged_.notify_all();
            break;
        }
        // Held until the thread is created: wait() then sees the connection, its candidates and
        // the running count appear together, and the new thread cannot act on them halfway.
        std::lock_guard lock(mutex_);
        // Held by pointer, so the reference captured by the thread stays valid when the vector
        // grows.
        connections_.push_back(std::make_unique<Connection>(*this, fd, number));
        Connection &connection = *connections_.back();
        std::vector<Session *> candidates;
        // The first untaken session played in order is bound to this connection right away, before
        // the client has sent anything.
        for (Session *session : sessions_)
            if (!session->matched_ && !session->recording_) {
                session->recording_ = connection.recording();
                candidates.push_back(session);
                break;
            }
        // Otherwise all untaken matched sessions are offered. Several connections may hold the
        // same candidates until one of them takes a session.
        if (candidates.empty())
            for (Session *session : sessions_)
                if (session->matched_ && !session->recording_)
                    candidates.push_back(session);
        connection.offer(std::move(candidates));
        ++running_;
        // Each accepted connection counts from here until leaveCountBefore() takes it out.
        if (!countedLine_.empty())
            mostAtOnceBefore_ = std::max(mostAtOnceBefore_, ++atOnceBefore_);
        connectionThreads_.emplace_back([&connection] { connection.serve(); });
    }
    // Every session is taken: a further connect is refused rather than left waiting.
    closeDescriptor(listener_);
}

bool ScriptedServer::Connection::takenByOther(const Session &session) const {
    // A session without a recording is free; one with this connection's recording is its own.
    return session.recording_ && session.recording_ != recording_;
}

Session *ScriptedServer::Connection::leader() {
    std::lock_guard lock(server_.mutex_);
    std::erase_if(candidates_, [this](const Session *session) { return takenByOther(*session); });
    // A single candidate is claimed under the same lock, so no other connection can take it in
    // between.
    if (candidates_.size() == 1)
        candidates_.front()->recording_ = recording_;
    return candidates_.empty() ? nullptr : candidates_.front();
}

Session *ScriptedServer::Connection::narrow(std::size_t index,
                                            const std::function<bool(const Step &)> &fits) {
    std::lock_guard lock(server_.mutex_);
    // Candidates that are too short or whose step does not fit drop out. If sessions 1 and 2
    // expect "USER a" and "USER b" at this index, the line "USER b" leaves session 2. Replies are
    // not compared: the first candidate's reply is the one sent.
    std::erase_if(candidates_, [&](const Session *session) {
        return takenByOther(*session) || index >= session->steps_.size() ||
               !fits(session->steps_[index]);
    });
    if (candidates_.size() == 1)
        candidates_.front()->recording_ = recording_;
    return candidates_.empty() ? nullptr : candidates_.front();
}

std::string ScriptedServer::Connection::label() const {
    std::lock_guard lock(server_.mutex_);
    // With no candidate left, the connection's number is the best name there is.
    if (candidates_.empty())
        return "connection " + std::to_string(number_) + ", ";
    return server_.sessionLabel(*candidates_.front());
}

std::string ScriptedServer::Connection::where() const {
    if (candidates_.empty())
        return "connection " + std::to_string(number_);
    const Session &session = *candidates_.front();
    return server_.sessionLabel(session) +
           (currentStep_ < session.steps_.size()
                ? "step " + std::to_string(currentStep_ + 1) + ", " +
                      session.steps_[currentStep_].description_
                : std::string("the end of the script"));
}

void ScriptedServer::Connection::serve() {
    // With implicit TLS the handshake comes before the first step; if it fails, no step is played.
    bool played = !server_.implicitTls_ || startControlTls(0);
    bool closedByScript = false;
    for (std::size_t index = 0; played; ++index) {
        // Asked anew for each step, since another connection may have taken a candidate since the
        // last one.
        Session *session = leader();
        if (!session) {
            fail("every session that fits was taken by another connection");
            played = false;
            break;
        }
        {
            std::lock_guard lock(server_.mutex_);
            currentStep_ = index;
        }
        if (index == session->steps_.size()) {
            // Several sessions fit the whole script: the earliest declared one is played,
            // unless another connection took it meanwhile.
            std::lock_guard lock(server_.mutex_);
            if (takenByOther(*session)) {
                // The loop's ++index undoes this, so the same index is tried with the next
                // candidate. At index 0 the unsigned value wraps around and back.
                --index;
                continue;
            }
            // Claims the session even though several still fit, and drops the others for this
            // connection.
            session->recording_ = recording_;
            candidates_ = {session};
            break;
        }
        const Step &step = session->steps_[index];
        // Before a step that reads nothing, candidates with a different kind of step at this index
        // are dropped, because playing it would not fit them.
        if (!readsALine(step)) {
            Step::Kind kind = step.kind_;
            narrow(index, [kind](const Step &other) { return other.kind_ == kind; });
        }
        if (step.kind_ == Step::Kind::closeControl) {
            closedByScript = true;
            break;
        }
        played = runStep(index);
    }
    Session *session = nullptr;
    {
        std::lock_guard lock(server_.mutex_);
        // Past the last step, so where() reports the end of the script while the client's close is
        // awaited.
        currentStep_ = candidates_.empty() ? 0 : candidates_.front()->steps_.size();
        // Several candidates can remain after a failure; no single session can then be marked as
        // ended.
        if (candidates_.size() == 1)
            session = candidates_.front();
    }
    // A listener no transfer used is closed, so a late connect is refused.
    closeDescriptor(passiveListener_);
    if (played && closedByScript) {
        // What the client sends after the server's end (a QUIT, say) belongs to the session,
        // so wait() returns only once the client has closed too.
        if (!linger())
            fail("after closing the control connection: the client kept its end open for " +
                 std::to_string(server_.timeoutMs_) + " ms");
        server_.sessionEnded(session);
    } else {
        if (played)
            expectClientClose();
        // A failure is reported at once; the linger only keeps the close clean.
        server_.sessionEnded(session);
        // Returns at once when expectClientClose() has already closed the connection.
        linger();
    }
    // ended_ is set last and under the lock, so wait() does not take a connection that still
    // lingers for a finished one.
    std::lock_guard lock(server_.mutex_);
    leaveCountBefore();
    ended_ = true;
}

bool ScriptedServer::Connection::runStep(std::size_t index) {
    const Step *step;
    {
        std::lock_guard lock(server_.mutex_);
        // The lock guards candidates_, which wait() reads through where(); the step itself is then
        // used without it.
        step = &candidates_.front()->steps_[index];
    }
    switch (step->kind_) {
    case Step::Kind::send:
        return sendReply(index, step->reply_);
    case Step::Kind::stall: {
        // A client that closes its end ends the stall: the script only waits for that close.
        Outcome waited = waitFor(control_, POLLRDHUP, deadlineIn(step->stallMs_), server_.stop_);
        return waited == Outcome::ok || waited == Outcome::timedOut;
    }
    case Step::Kind::awaitCommand: {
        // The leading newline ties the match to the start of a line: "QUIT" is not found in
        // "XQUIT". The search text gets one in front as well, for the first line.
        const std::string wanted = "\n" + step->awaitedLine_ + "\r\n";
        std::unique_lock lock(server_.mutex_);
        const bool seen =
            server_.commandReceived_.wait_until(lock, deadlineIn(server_.timeoutMs_), [&] {
                // Null until a connection has taken the awaited session; recordControl() wakes
                // this wait after each receive.
                const auto &recording = step->awaited_->recording_;
                return server_.stop_.raised() ||
                       (recording && ("\n" + recording->control).find(wanted) != std::string::npos);
            });
        lock.unlock();
        if (!seen || server_.stop_.raised()) {
            fail(index, "waited " + std::to_string(server_.timeoutMs_) + " ms in vain");
            return false;
        }
        return true;
    }
    case Step::Kind::closeControl:
        return true;
    case Step::Kind::answerEvery:
        return answerEvery(index, *step);
    case Step::Kind::expect:
    case Step::Kind::passive:
    case Step::Kind::active:
        break;
    }
    // From here on the step reads a line, and narrowing by that line may replace `step`.
    std::string text;
    if (!expectLine(index, step, text))
        return false;
    if (step->kind_ == Step::Kind::passive) {
        if (!answerPassive(index, *step))
            return false;
    } else if (step->kind_ == Step::Kind::active) {
        if (!answerActive(index, *step, text))
            return false;
    } else if (!sendReply(index, step->reply_)) {
        return false;
    }
    // The order matters: the client waits for the reply before it starts its handshake.
    if (step->startTls_ && !startControlTls(index))
        return false;
    // Changed after the reply and before the transfer, so it already holds for data moved by this
    // same step.
    if (step->protectData_)
        dataTls_ = *step->protectData_;
    return transfer(index, *step);
}

bool ScriptedServer::Connection::expectLine(std::size_t index, const Step *&step,
                                            std::string &text) {
    std::string line;
    Outcome read = readLine(line);
    // The client left in the middle of a line; the message shows the part that came.
    if (read == Outcome::closed && !pending_.empty()) {
        fail(index, "got " + quoted(pending_) + " and then the end of the connection");
        return false;
    }
    if (read != Outcome::ok) {
        fail(index, outcomeText(read, server_.timeoutMs_));
        return false;
    }
    // The line includes its '\n'. "QUIT\r\n" is framed and gives "QUIT"; "QUIT\n" is not, and is
    // reported as a failure even though its text would match.
    bool framed = line.size() >= 2 && line[line.size() - 2] == '\r';
    text = line.substr(0, line.size() - (framed ? 2 : 1));
    Session *session = nullptr;
    if (framed) {
        std::vector<Session *> before;
        {
            std::lock_guard lock(server_.mutex_);
            // narrow() empties the list when nothing fits, so a copy is kept to restore it for the
            // message.
            before = candidates_;
        }
        session = narrow(index, [&text](const Step &other) {
            return readsALine(other) && other.matches_(text);
        });
        if (!session) {
            // The failure names the step that was played, as a single session's would.
            std::lock_guard lock(server_.mutex_);
            candidates_ = std::move(before);
        }
    }
    if (!session) {
        fail(index, "got " + quoted(line));
        controlSend(unexpectedReply, deadlineIn(server_.timeoutMs_));
        return false;
    }
    // The first remaining candidate's step replaces the one runStep() started with, along with its
    // reply and data.
    step = &session->steps_[index];
    return true;
}

bool ScriptedServer::Connection::answerEvery(std::size_t index, const Step &step) {
    for (;;) {
        std::string line;
        Outcome read = readLine(line);
        // A close between two lines is the normal end of this step.
        if (read == Outcome::closed && pending_.empty())
            return true;
        if (read == Outcome::closed) {
            fail(index, "got " + quoted(pending_) + " and then the end of the connection");
            return false;
        }
        if (read != Outcome::ok) {
            fail(index, outcomeText(read, server_.timeoutMs_));
            return false;
        }
        // A line that ends in a bare '\n' is refused here too, without asking the answer function.
        bool framed = line.size() >= 2 && line[line.size() - 2] == '\r';
        if (!framed) {
            fail(index, "got " + quoted(line));
            controlSend(unexpectedReply, deadlineIn(server_.timeoutMs_));
            return false;
        }
        if (!sendReply(index, step.answer_(line.substr(0, line.size() - 2))))
            return false;
    }
}

bool ScriptedServer::Connection::answerPassive(std::size_t index, const Step &step) {
    // A new passive command replaces whatever an earlier passive or active one prepared.
    closeDescriptor(passiveListener_);
    haveActiveTarget_ = false;
    std::string error;
    // The listener is open before the reply goes out, so the client can connect as soon as it has
    // read the port.
    passiveListener_ = listenOn(step.passive_.listenAddress, error);
    if (passiveListener_ < 0) {
        fail(index, error);
        return false;
    }
    int port = localPort(passiveListener_);
    // The port was a real one but nobody listens on it now, so the client's connect is refused.
    if (!step.passive_.listen)
        closeDescriptor(passiveListener_);
    std::string host = step.passive_.listenAddress;
    replaceAll(host, ".", ",");
    std::string text = step.passive_.reply;
    replaceAll(text, "{h}", host);
    replaceAll(text, "{p1}", std::to_string(port / 256));
    replaceAll(text, "{p2}", std::to_string(port % 256));
    replaceAll(text, "{port}", std::to_string(port));
    return sendReply(index, Reply(text));
}

bool ScriptedServer::Connection::answerActive(std::size_t index, const Step &step,
                                              const std::string &text) {
    // The newest command decides how the next data connection is made, so an earlier listener
    // goes.
    closeDescriptor(passiveListener_);
    haveActiveTarget_ = false;
    std::string host;
    int port = 0;
    bool extended = step.active_.command == "EPRT";
    // The five characters skipped are a four-letter command and its space.
    if (!(extended ? parseExtendedHostPort(text.substr(5), host, port)
                   : parseHostPort(text.substr(5), host, port))) {
        fail(index, "cannot read the address in " + quoted(text));
        controlSend(unexpectedReply, deadlineIn(server_.timeoutMs_));
        return false;
    }
    // Keeps a test from connecting to another machine when the client names a wrong address.
    if (!host.starts_with("127.") && host != "::1") {
        fail(index, quoted(text) + " names " + host + "; only loopback addresses are contacted");
        controlSend(unexpectedReply, deadlineIn(server_.timeoutMs_));
        return false;
    }
    // The address is only noted here; openDataConnection() connects when the step or a later one
    // moves data.
    haveActiveTarget_ = true;
    activeHost_ = host;
    activePort_ = port;
    activeFrom_ = step.active_.connectFrom;
    return sendReply(index, step.reply_);
}

bool ScriptedServer::Connection::transfer(std::size_t index, const Step &step) {
    if (step.data_ != Step::Data::none) {
        int data = -1;
        if (!openDataConnection(index, data))
            return false;
        // The record is made before any byte moves, so an empty transfer counts as a data
        // connection too.
        std::size_t record = newDataRecord();
        bool moved = true;
        // The TLS path closes the descriptor and sends the completion reply itself.
        if (dataTls_)
            return transferTls(index, step, data, record);
        if (step.data_ == Step::Data::send) {
            // Empty content makes `chunk` 0, but the loop below then does not run at all.
            std::size_t chunk = step.chunkSize_ == 0 ? step.content_.size() : step.chunkSize_;
            for (std::size_t at = 0; at < step.content_.size(); at += chunk) {
                if (at > 0 && paceData(step.chunkPauseMs_) != Outcome::ok)
                    break;
                // A client that closes the data connection early (an abort) is not a fault of
                // the script; the test judges what the client did.
                if (sendAll(data, std::string_view(step.content_).substr(at, chunk),
                            deadlineIn(server_.timeoutMs_), server_.stop_) != Outcome::ok)
                    break;
            }
            // Without stallData() this deadline is the current moment, so the connection is not
            // held open for long.
            Deadline holdUntil = deadlineIn(step.dataStallMs_);
            for (;;) {
                std::string got;
                Outcome read = receiveSome(data, got, holdUntil, server_.stop_);
                if (read != Outcome::ok)
                    break;
                recordData(record, got);
            }
        } else {
            std::size_t received = 0;
            // With a limit of 1000 and receives of 600 bytes, reading stops after the second one
            // with 1200 bytes recorded.
            while (step.resetAfterBytes_ == 0 || received < step.resetAfterBytes_) {
                std::string got;
                Outcome read =
                    receiveSome(data, got, deadlineIn(server_.timeoutMs_), server_.stop_);
                // Closing the data connection is how the client marks the end of an upload.
                if (read == Outcome::closed)
                    break;
                if (read != Outcome::ok) {
                    fail(index, "receiving data: " + outcomeText(read, server_.timeoutMs_));
                    moved = false;
                    break;
                }
                received += got.size();
                recordData(record, got);
            }
        }
        if (step.resetData_)
            closeWithReset(data);
        closeDescriptor(data);
        // After an idle close there is no control connection left to carry the completion reply.
        if (!moved || closedIdle_)
            return false;
    }
    return !step.completion_ || sendReply(index, *step.completion_);
}

bool ScriptedServer::Connection::transferTls(std::size_t index, const Step &step, int &data,
                                             std::size_t record) {
    // The empty callback means that raw bytes are not recorded for data connections; the decrypted
    // ones go to recordData().
    TlsStream stream(server_.dataTlsContext_ ? *server_.dataTlsContext_ : *server_.tlsContext_,
                     data, {});
    // The client has connected but finds the connection closed when it tries its handshake.
    if (step.failDataTls_) {
        closeDescriptor(data);
        return !step.completion_ || sendReply(index, *step.completion_);
    }
    if (stream.accept(deadlineIn(server_.timeoutMs_), server_.stop_) != Outcome::ok) {
        fail(index, "data connection: " + stream.error());
        closeDescriptor(data);
        return false;
    }
    bool moved = true;
    if (step.data_ == Step::Data::send) {
        std::size_t chunk = step.chunkSize_ == 0 ? step.content_.size() : step.chunkSize_;
        // As on a plain connection, a failed send ends the loop but is not a failure of the
        // script.
        bool sent = true;
        for (std::size_t at = 0; sent && at < step.content_.size(); at += chunk) {
            if (at > 0 && paceData(step.chunkPauseMs_) != Outcome::ok)
                break;
            sent = stream.sendAll(step.content_.substr(at, chunk), deadlineIn(server_.timeoutMs_),
                                  server_.stop_) == Outcome::ok;
        }
        if (!step.withoutTlsClose_) {
            stream.close(deadlineIn(server_.timeoutMs_), server_.stop_);
            // The client's close alert answers ours before it reads the completion reply.
            for (;;) {
                std::string got;
                if (stream.receiveSome(got, deadlineIn(server_.timeoutMs_), server_.stop_) !=
                    Outcome::ok)
                    break;
                recordData(record, got);
            }
        }
    } else {
        // The same threshold as in transfer(), counted in decrypted bytes.
        std::size_t received = 0;
        while (step.resetAfterBytes_ == 0 || received < step.resetAfterBytes_) {
            std::string got;
            Outcome read = stream.receiveSome(got, deadlineIn(server_.timeoutMs_), server_.stop_);
            if (read == Outcome::closed)
                break;
            if (read != Outcome::ok) {
                fail(index, "receiving data: " + (stream.error().empty()
                                                      ? outcomeText(read, server_.timeoutMs_)
                                                      : stream.error()));
                moved = false;
                break;
            }
            received += got.size();
            recordData(record, got);
        }
        // Our close alert answers the client's. It is left out before a reset, which is meant to
        // cut the connection off.
        if (moved && !step.withoutTlsClose_ && !step.resetData_)
            stream.close(deadlineIn(server_.timeoutMs_), server_.stop_);
    }
    // Noted after the reading is over, because the client's close alert may come last.
    noteDataTls(record, stream.resumed(), stream.closedWithAlert());
    if (step.resetData_)
        closeWithReset(data);
    // The connection is closed before the completion reply, in the order the plain transfer keeps.
    closeDescriptor(data);
    return moved && !closedIdle_ && (!step.completion_ || sendReply(index, *step.completion_));
}

bool ScriptedServer::Connection::startControlTls(std::size_t index) {
    // Reached when a step calls startTls() on a server that was given no TLS options.
    if (!server_.tlsContext_) {
        fail(index, "TLS asked for without useTls()");
        return false;
    }
    // The callback passes the raw bytes to the wire recording, which is why controlReceive() does
    // not record them for TLS.
    controlTls_ = std::make_unique<TlsStream>(*server_.tlsContext_, control_,
                                              [this](const std::string &raw) { recordWire(raw); });
    if (controlTls_->accept(deadlineIn(server_.timeoutMs_), server_.stop_) == Outcome::ok)
        return true;
    // The message is built before the stream that holds the error text is dropped.
    fail(index, "TLS handshake: " + controlTls_->error());
    // What the client sends after the failed handshake is recorded as it comes.
    controlTls_.reset();
    return false;
}

// Replies go through here so that callers need not know whether TLS is on.
Outcome ScriptedServer::Connection::controlSend(std::string_view bytes, Deadline deadline) {
    if (controlTls_)
        return controlTls_->sendAll(std::string(bytes), deadline, server_.stop_);
    return sendAll(control_, bytes, deadline, server_.stop_);
}

Outcome ScriptedServer::Connection::controlReceive(std::string &into, Deadline deadline) {
    if (controlTls_)
        return controlTls_->receiveSome(into, deadline, server_.stop_);
    std::string got;
    Outcome read = receiveSome(control_, got, deadline, server_.stop_);
    if (read == Outcome::ok) {
        // In the clear the wire bytes and the text are the same, so they are recorded for both
        // purposes, here and later by the caller.
        recordWire(got);
        into += got;
    }
    return read;
}

bool ScriptedServer::Connection::openDataConnection(std::size_t index, int &fd) {
    if (passiveListener_ >= 0) {
        Outcome accepted =
            acceptOne(passiveListener_, deadlineIn(server_.timeoutMs_), server_.stop_, fd);
        // Closed after one accept, whether it worked or not: a further data connection needs a new
        // passive step.
        closeDescriptor(passiveListener_);
        if (accepted != Outcome::ok) {
            fail(index, "no data connection: " + outcomeText(accepted, server_.timeoutMs_));
            return false;
        }
        return true;
    }
    if (haveActiveTarget_) {
        // Used once, like a listener: the next data connection needs a new active step.
        haveActiveTarget_ = false;
        std::string error;
        Outcome connected = connectTo(activeHost_, activePort_, activeFrom_,
                                      deadlineIn(server_.timeoutMs_), server_.stop_, fd, error);
        if (connected != Outcome::ok) {
            fail(index, "cannot connect to " + activeHost_ + ":" + std::to_string(activePort_) +
                            ": " + error);
            return false;
        }
        return true;
    }
    // Also reached after a passive step that was told not to listen.
    fail(index, "no data connection: no listening PASV or PORT step before it");
    return false;
}

bool ScriptedServer::Connection::sendReply(std::size_t index, const Reply &reply) {
    for (std::size_t piece = 0; piece < reply.pieces.size(); ++piece) {
        // A pause fails when the server is being stopped; the script then ends without a failure
        // of its own.
        if (piece > 0 && pause(reply.pauseMs, server_.stop_) != Outcome::ok)
            return false;
        Outcome sent = controlSend(reply.pieces[piece], deadlineIn(server_.timeoutMs_));
        if (sent != Outcome::ok) {
            fail(index, "sending the reply: " + outcomeText(sent, server_.timeoutMs_));
            return false;
        }
    }
    if (reply.endless.empty())
        return true;
    // One deadline for the whole endless part: each send only has what is left of it.
    Deadline until = deadlineIn(server_.timeoutMs_);
    while (Clock::now() < until) {
        if (reply.pauseMs > 0 && pause(reply.pauseMs, server_.stop_) != Outcome::ok)
            return false;
        // A send fails once the client has closed its end and the reset has come back.
        if (sendAll(control_, reply.endless, until, server_.stop_) == Outcome::failed) {
            // This is the expected end of an endless reply. False ends the script with no failure
            // recorded, and the closed descriptor makes linger() return at once.
            closeDescriptor(control_);
            return false;
        }
    }
    fail(index, "the client still read the endless reply after " +
                    std::to_string(server_.timeoutMs_) + " ms");
    return false;
}

void ScriptedServer::Connection::expectClientClose() {
    std::string line;
    Outcome read = readLine(line);
    // A complete line after the last step is one the script did not foresee.
    if (read == Outcome::ok) {
        fail("after the script: got " + quoted(line));
        controlSend(unexpectedReply, deadlineIn(server_.timeoutMs_));
    } else if (read == Outcome::closed && !pending_.empty()) {
        fail("after the script: got " + quoted(pending_) + " and then the end of the connection");
    } else if (read == Outcome::closed) {
        // Both sides are done, so closing here leaves nothing for linger() to wait for.
        closeDescriptor(control_);
    } else if (read == Outcome::timedOut) {
        fail("after the script: the client kept the control connection open for " +
             std::to_string(server_.timeoutMs_) + " ms");
    } else {
        fail("after the script: " + outcomeText(read, server_.timeoutMs_));
    }
}

bool ScriptedServer::Connection::linger() {
    if (control_ < 0)
        return true;
    // End the stream first, then keep reading until the client closes too, so that the close
    // never resets the connection while the client still reads the last replies.
    Deadline until = deadlineIn(server_.timeoutMs_);
    if (controlTls_)
        controlTls_->close(until, server_.stop_);
    // Ends our sending side alone; the client's last bytes can still be read.
    shutdown(control_, SHUT_WR);
    Outcome read;
    for (;;) {
        std::string got;
        read = controlReceive(got, until);
        if (read != Outcome::ok)
            break;
        // Added to the session's recording, so a QUIT sent after the script's end can be checked
        // by the test.
        recordControl(got);
    }
    closeDescriptor(control_);
    // A reset (the client closed with replies unread) ends the session as well as a close.
    return read != Outcome::timedOut;
}

Outcome ScriptedServer::Connection::readLine(std::string &line) {
    // Set once for the whole line: a client that sends it byte by byte gets no extra time.
    Deadline deadline = deadlineIn(server_.timeoutMs_);
    for (;;) {
        // Buffered bytes are used first. After "USER a\r\nPASS" has arrived, "USER a\r\n" is
        // returned and "PASS" waits for the rest of its line.
        std::size_t end = pending_.find('\n');
        if (end != std::string::npos) {
            line = pending_.substr(0, end + 1);
            pending_.erase(0, end + 1);
            return Outcome::ok;
        }
        if (closedIdle_)
            return Outcome::closed;
        std::string got;
        Deadline idleAt = idleDeadline();
        Outcome read = controlReceive(got, std::min(deadline, idleAt));
        // The timeout belongs to the idle limit only if that came before the line's own deadline;
        // otherwise it is reported as an ordinary timeout.
        if (read == Outcome::timedOut && Clock::now() >= idleAt && idleAt < deadline) {
            closeIdle();
            return Outcome::closed;
        }
        if (read != Outcome::ok)
            return read;
        // Any received bytes restart the idle time, not just complete lines.
        lastReceivedAt_ = Clock::now();
        recordControl(got);
        pending_ += got;
    }
}

int ScriptedServer::Connection::idleLimitMs() const {
    std::lock_guard lock(server_.mutex_);
    // 0 stands for no limit. With several candidates, the limit of the one being played counts.
    return candidates_.empty() ? 0 : candidates_.front()->idleLimitMs_;
}

Deadline ScriptedServer::Connection::idleDeadline() const {
    int limit = idleLimitMs();
    // Without a limit the result is so far away that std::min picks the other deadline.
    return limit > 0 ? lastReceivedAt_ + std::chrono::milliseconds(limit) : Deadline::max();
}

Outcome ScriptedServer::Connection::paceData(int ms) {
    // Without an idle limit the control connection is left unread during the pause, and its bytes
    // wait for the next step.
    if (idleLimitMs() == 0)
        return pause(ms, server_.stop_);
    Deadline until = deadlineIn(ms);
    while (!closedIdle_ && Clock::now() < until) {
        Deadline idleAt = idleDeadline();
        std::string got;
        // Wakes at the end of the pause or at the idle limit, whichever is first.
        Outcome read = controlReceive(got, std::min(until, idleAt));
        if (read == Outcome::ok) {
            lastReceivedAt_ = Clock::now();
            recordControl(got);
            // Kept for the next step that reads a line, so a command sent during the transfer is
            // not lost.
            pending_ += got;
        } else if (read == Outcome::timedOut) {
            if (Clock::now() >= idleAt)
                closeIdle();
        } else if (read == Outcome::stopped) {
            return read;
        } else {
            break; // the client's end is gone: the data goes on at its pace
        }
    }
    Deadline now = Clock::now();
    if (now >= until)
        return Outcome::ok;
    // Rounded up, so that 0.4 ms left becomes a pause of 1 ms and the chunk does not go out early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now);
    return pause(static_cast<int>(left.count()), server_.stop_);
}

void ScriptedServer::Connection::closeIdle() {
    // Recorded while the session is still being played, so the message carries its label.
    fail("closed idle: nothing came on the control connection for " +
         std::to_string(idleLimitMs()) + " ms");
    closedIdle_ = true;
    // The stream works on control_, so it is dropped before the descriptor is closed.
    controlTls_.reset();
    closeDescriptor(control_);
}

void ScriptedServer::Connection::fail(std::size_t index, const std::string &what) {
    std::string step;
    {
        // Released before the call below, which takes the same mutex again for the label and the
        // failure text.
        std::lock_guard lock(server_.mutex_);
        if (!candidates_.empty() && index < candidates_.front()->steps_.size())
            step = "step " + std::to_string(index + 1) + ", " +
                   candidates_.front()->steps_[index].description_ + ": ";
    }
    fail(step + what);
}

void ScriptedServer::Connection::fail(const std::string &what) {
    server_.fail(label() + what);
}

void ScriptedServer::Connection::leaveCountBefore() {
    // std::exchange clears the flag as it reads it, so the connection is taken out once, by its
    // line or by its end. Needs the server's mutex held.
    if (!server_.countedLine_.empty() && std::exchange(countedBefore_, false))
        --server_.atOnceBefore_;
}

void ScriptedServer::Connection::recordControl(const std::string &bytes) {
    std::lock_guard lock(server_.mutex_);
    recording_->control += bytes;
    // The whole recording is searched, not just the new bytes, because the line may arrive split
    // over two receives.
    if (!server_.countedLine_.empty() &&
        ("\n" + recording_->control).find("\n" + server_.countedLine_ + "\r\n") !=
            std::string::npos)
        leaveCountBefore();
    // Wakes the awaitCommand steps of other connections to look at the recording again.
    server_.commandReceived_.notify_all();
}

void ScriptedServer::Connection::recordWire(const std::string &bytes) {
    std::lock_guard lock(server_.mutex_);
    recording_->wire += bytes;
}

void ScriptedServer::Connection::noteDataTls(std::size_t record, bool resumed,
                                             bool closedWithAlert) {
    std::lock_guard lock(server_.mutex_);
    // Fills up to the number of data connections. If the first was plain and the second uses TLS,
    // both lists grow to 2 and the first entry stays false.
    recording_->dataResumed.resize(recording_->data.size());
    recording_->dataClosedWithAlert.resize(recording_->data.size());
    recording_->dataResumed[record] = resumed;
    recording_->dataClosedWithAlert[record] = closedWithAlert;
}

std::size_t ScriptedServer::Connection::newDataRecord() {
    std::lock_guard lock(server_.mutex_);
    recording_->data.emplace_back();
    // The index stays valid because records are only added, so each transfer can go on appending
    // to its own.
    return recording_->data.size() - 1;
}

void ScriptedServer::Connection::recordData(std::size_t record, const std::string &bytes) {
    std::lock_guard lock(server_.mutex_);
    recording_->data[record] += bytes;
}

} // namespace skifftest
