#include "cli/status_listener.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "cli/text.h"

namespace cli {

namespace {

std::string_view statusText(const char *text) {
    return std::string_view(text, strnlen(text, FTP_STATUS_TEXT));
}

bool isReplyLine(std::string_view text) {
    auto digit = [&](size_t i, char lowest, char highest) {
        return text[i] >= lowest && text[i] <= highest;
    };
    return text.size() >= 4 && digit(0, '1', '5') && digit(1, '0', '9') && digit(2, '0', '9') &&
           (text[3] == ' ' || text[3] == '-' || text[3] == '\n');
}

} // namespace

std::string formatStatusLine(const char *text) {
    std::string_view line = statusText(text);
    // Commands arrive with CR LF, replies with the line end reduced to LF.
    const char *mark = line.ends_with("\r\n") ? "> " : isReplyLine(line) ? "< " : "* ";
    return mark + withoutLineEnd(line);
}

StatusListener::~StatusListener() {
    stop();
}

bool StatusListener::start(bool print) {
    print_ = print;
    port_ = CreateMsgPort();
    if (port_ == nullptr) {
        return false;
    }
    thread_ = std::thread(&StatusListener::serve, this);
    return true;
}

void StatusListener::stop() {
    if (port_ == nullptr) {
        return;
    }
    stopMessage_.mn_Node.ln_Type = NT_MESSAGE;
    PutMsg(port_, &stopMessage_);
    thread_.join();
    DeleteMsgPort(port_);
    port_ = nullptr;
}

std::optional<std::string> StatusListener::lastText() const {
    std::lock_guard<std::mutex> guard(lock_);
    return lastText_;
}

void StatusListener::serve() {
    for (;;) {
        WaitPort(port_);
        Message *message = GetMsg(port_);
        if (message == nullptr) {
            continue;
        }
        if (message == &stopMessage_) {
            return;
        }
        const char *text = reinterpret_cast<FTPStatusMessage *>(message)->text;
        {
            std::lock_guard<std::mutex> guard(lock_);
            lastText_ = withoutLineEnd(statusText(text));
        }
        if (print_) {
            // On a terminal the progress bar may stand unfinished on the line: clear it first
            // (the bar draws itself again on the next line).
            std::fprintf(stderr, "%s%s\n", isatty(STDERR_FILENO) ? "\r\x1b[K" : "",
                         printable(formatStatusLine(text), stderr).c_str());
            std::fflush(stderr);
        }
        ReplyMsg(message);
    }
}

} // namespace cli
