#include "cli/status_listener.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <vector>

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

void showStatusLine(std::string_view text) {
    std::string line = formatStatusLine(std::string(text).c_str());
    const char *clear = isatty(STDERR_FILENO) ? "\r\x1b[K" : "";
    std::fprintf(stderr, "%s%s\n", clear, printable(line, stderr).c_str());
}

StatusListener::~StatusListener() {
    stop();
}

bool StatusListener::start(bool print, WholeReply wholeReply) {
    print_ = print;
    wholeReply_ = wholeReply;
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

void StatusListener::printStatus(Message *message, const char *text) const {
    std::vector<std::string> shown = {formatStatusLine(text)};
    // A reply's message is the one embedded in its control handle, which waits for it to come
    // back: the whole reply can be read from there, all its lines rather than the last one.
    if (shown[0].starts_with("< ") && wholeReply_ != nullptr) {
        auto *handle = reinterpret_cast<FTPHandle *>(reinterpret_cast<char *>(message) -
                                                     offsetof(FTPHandle, statusMsg));
        std::string lines = handle->kind == FTPKIND_CONTROL ? wholeReply_(handle) : "";
        if (lines.find('\n') + 1 < lines.size()) {
            shown.clear();
            for (size_t at = 0; at < lines.size();) {
                size_t end = lines.find('\n', at);
                shown.push_back("< " + lines.substr(at, end - at));
                at = end == std::string::npos ? lines.size() : end + 1;
            }
        }
    }
    // On a terminal the progress bar may stand unfinished on the line: clear it first (the bar
    // draws itself again on the next line).
    const char *clear = isatty(STDERR_FILENO) ? "\r\x1b[K" : "";
    for (const std::string &line : shown) {
        std::fprintf(stderr, "%s%s\n", clear, printable(line, stderr).c_str());
    }
    std::fflush(stderr);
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
            printStatus(message, text);
        }
        ReplyMsg(message);
    }
}

} // namespace cli
