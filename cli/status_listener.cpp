#include "cli/status_listener.h"

#include <cstdio>
#include <cstring>

namespace cli {

namespace {

std::string withoutLineEnd(const char *text) {
    std::string line(text, strnlen(text, FTP_STATUS_TEXT));
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.pop_back();
    }
    return line;
}

bool isReplyLine(const char *text) {
    return std::strlen(text) >= 4 && text[0] >= '1' && text[0] <= '5' && text[1] >= '0' &&
           text[1] <= '9' && text[2] >= '0' && text[2] <= '9' &&
           (text[3] == ' ' || text[3] == '-' || text[3] == '\n');
}

} // namespace

std::string formatStatusLine(const char *text) {
    size_t length = strnlen(text, FTP_STATUS_TEXT);
    // Commands arrive with CR LF, replies with the line end reduced to LF.
    bool command = length >= 2 && text[length - 2] == '\r' && text[length - 1] == '\n';
    const char *mark = command ? "> " : isReplyLine(text) ? "< " : "* ";
    return mark + withoutLineEnd(text);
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

std::string StatusListener::lastText() const {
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
            lastText_ = withoutLineEnd(text);
        }
        if (print_) {
            std::string line = formatStatusLine(text);
            std::fprintf(stderr, "%s\n", line.c_str());
            std::fflush(stderr);
        }
        ReplyMsg(message);
    }
}

} // namespace cli
