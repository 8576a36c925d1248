#include "cli/report.h"

#include <algorithm>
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

std::string wholeReply(FTPHandle *handle) {
    int32_t length = FTPGetLastReply(handle, nullptr, 0);
    if (length <= 0) {
        return "";
    }
    std::string text(static_cast<size_t>(length) + 1, '\0');
    int32_t copied = FTPGetLastReply(handle, text.data(), length + 1);
    text.resize(static_cast<size_t>(std::min(copied, length)));
    return text;
}

bool replyTimedOut(FTPHandle *handle) {
    return lastReply(handle) == withoutLineEnd(FTP_TEXT_REPLY_TIMED_OUT);
}

ExitCode reportFailure(FTPHandle *handle, const std::string &what, int timeoutSeconds) {
    std::string reply = lastReply(handle);
    if (replyTimedOut(handle)) {
        reportError(what + ": timed out after " + std::to_string(timeoutSeconds) + " s");
        return exitTimedOut;
    }
    // The library's text for a data connection whose receive or send timed out.
    if (reply == "Data connection failed: timed out") {
        reportError(what + ": the data connection timed out after " +
                    std::to_string(timeoutSeconds) + " s");
        return exitTimedOut;
    }
    if (reply == withoutLineEnd(FTP_TEXT_REPLY_CLOSED)) {
        reportError(what + ": the server closed the connection");
    } else if (reply.empty()) {
        reportError(what + ": no reply from the server");
    } else if (reply[0] >= '1' && reply[0] <= '3') {
        // A failure that ends on a positive reply: the reply it waited for was not one it could
        // use, so this one is no reason.
        reportError(what + ": no fitting reply from the server (last reply read: " + reply + ")");
    } else {
        reportError(what + ": " + reply);
    }
    return exitFailed;
}

} // namespace cli
