/*
 * Hands a status text to the client, through a direct hook call or a message to its port, and
 * returns only when the client has finished with it. A hook takes precedence over the port.
 */
#include "control/status.h"

#include <string.h>

int32_t SafePutToPort(FTPHandle *handle, const char *status) {
    if (handle->statusHook != nullptr) {
        // The same text a post would carry, on the calling thread, with nothing to wait for.
        char text[FTP_STATUS_TEXT];
        size_t length = strnlen(status, FTP_STATUS_TEXT - 1);
        memcpy(text, status, length);
        text[length] = '\0';
        CallHookPkt(handle->statusHook, handle, text);
        return 1;
    }
    if (handle->notifyPort == nullptr || handle->replyPort == nullptr) {
        return 0;
    }
    FTPStatusMessage *message = &handle->statusMsg;
    memset(message, 0, sizeof *message);
    message->msg.mn_Node.ln_Type = NT_MESSAGE;
    message->msg.mn_ReplyPort = handle->replyPort;
    message->msg.mn_Length = sizeof(FTPStatusMessage);
    size_t length = strnlen(status, FTP_STATUS_TEXT - 1);
    memcpy(message->text, status, length);
    message->text[length] = '\0';

    Forbid();
    PutMsg(handle->notifyPort, &message->msg);
    Permit();

    WaitPort(handle->replyPort);
    // Takes the returned message off the port; left there, it would make the next WaitPort return
    // at once, before the client had answered.
    GetMsg(handle->replyPort);
    return 1;
}
