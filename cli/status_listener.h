// Serves the message port that the library posts its status messages to, on a thread of its
// own: the library waits for each message to come back, so the thread that calls it cannot
// be the one that answers. Each text is printed to stderr when asked for (-v) and the last
// one is kept, so that the greeting of a server that refused the session can be shown.
#ifndef SKIFF_CLI_STATUS_LISTENER_H
#define SKIFF_CLI_STATUS_LISTENER_H

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "skiff/skiff.h"

namespace cli {

class StatusListener {
  public:
    StatusListener() = default;
    ~StatusListener();
    StatusListener(const StatusListener &) = delete;
    StatusListener &operator=(const StatusListener &) = delete;

    // Every line of a control handle's last reply; called while the library waits for the
    // reply's status message to come back, so a multi-line reply is printed whole.
    using WholeReply = std::string (*)(FTPHandle *handle);

    // Makes the port and starts the thread; false when the port cannot be made.
    bool start(bool print, WholeReply wholeReply);
    // The port to give LIB_FTPConnect; null before start.
    MsgPort *port() const { return port_; }
    // Ends the thread and deletes the port. Call it after the connection has quit.
    void stop();
    // The text of the latest status message, line end removed; nullopt before the first.
    std::optional<std::string> lastText() const;

  private:
    void serve();

    void printStatus(Message *message, const char *text) const;

    bool print_ = false;
    WholeReply wholeReply_ = nullptr;
    MsgPort *port_ = nullptr;
    std::thread thread_;
    Message stopMessage_{};
    mutable std::mutex lock_;
    std::optional<std::string> lastText_;
};

// How a status text is shown with -v: "> " before a command sent, "< " before a server
// reply, "* " before the library's own steps; the line end removed.
std::string formatStatusLine(const char *text);

// Prints one status text as -v shows it, from any thread (the engine's connections).
void showStatusLine(std::string_view text);

} // namespace cli

#endif
