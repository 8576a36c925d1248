#include "cli/report.h"

#include <unistd.h>

#include "skiff/calls.h"

namespace cli {

std::string printable(std::string_view text, std::FILE *stream) {
    std::string shown(text);
    if (isatty(fileno(stream))) {
        for (char &c : shown) {
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                c = '?';
            }
        }
    }
    return shown;
}

void reportError(const std::string &message) {
    std::fprintf(stderr, "skiff: %s\n", message.c_str());
}

std::string lastReply(FTPHandle *handle) {
    const char *text = FTPGetLastMessage(handle);
    std::string reply = text ? text : "";
    while (!reply.empty() && (reply.back() == '\n' || reply.back() == '\r')) {
        reply.pop_back();
    }
    return reply;
}

void reportFailure(FTPHandle *handle, const std::string &what) {
    std::string reply = lastReply(handle);
    if (reply.empty()) {
        reportError(what + " failed");
    } else {
        reportError(what + ": " + printable(reply, stderr));
    }
}

} // namespace cli
