#include "cli/report.h"

#include <cstdio>

#include "skiff/calls.h"

namespace cli {

void reportError(const std::string &message) {
    std::fprintf(stderr, "skiff: %s\n", printable(message, stderr).c_str());
}

std::string lastReply(FTPHandle *handle) {
    const char *text = FTPGetLastMessage(handle);
    return withoutLineEnd(text ? text : "");
}

void reportFailure(FTPHandle *handle, const std::string &what) {
    std::string reply = lastReply(handle);
    if (reply.empty()) {
        reportError(what + ": no reply from the server");
    } else if (reply[0] >= '1' && reply[0] <= '3') {
        // A failure that ends on a positive reply: the reply it waited for never came (a time-out,
        // a closed connection) or was not one it could use, so this one is no reason.
        reportError(what + ": no fitting reply from the server (last reply read: " + reply + ")");
    } else {
        reportError(what + ": " + reply);
    }
}

} // namespace cli
