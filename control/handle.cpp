/*
 * Tears down data and control handles: TLS first, then the socket, and the record itself last.
 * releaseConnection frees only what belongs to the connection and nulls it, so the record, its
 * charset and its proxy settings outlast it; releaseControlHandle frees those as well. Neither
 * looks at `dataConn`, which is the business of releaseOpenTransfer.
 */
#include "control/handle.h"

#include "control/charset.h"
#include "control/features.h"
#include "control/proxy.h"
#include "control/reply_lines.h"
#include "control/status.h"
#include "skiff/host/dos.h"
#include "tls/io.h"
#include "tls/state.h"

FTPHandle *releaseDataHandle(FTPHandle *data) {
    SafePutToPort(data, "Close connection...");
    // Our close alert goes out before the socket closes; the server's missing one is only
    // told, the completion reply judges the transfer.
    if (endDataTls(data)) {
        SafePutToPort(data, "TLS close missing on data connection");
    }
    FreeVec(data->buffer);
    if (data->receivePipeOpen == 1) {
        ClosePipe(data->receivePipe);
    }
    if (data->sock != -1) {
        data->socketBase->shutdown(data->socketBase, data->sock, 2);
        data->socketBase->CloseSocket(data->socketBase, data->sock);
    }
    // Read before the record is freed; null when releaseOpenTransfer has cut the link.
    FTPHandle *control = data->ctrl;
    FreeVec(data);
    if (control != nullptr) {
        control->dataConn = nullptr;
    }
    return control;
}

void releaseOpenTransfer(FTPHandle *control) {
    FTPHandle *data = control->dataConn;
    if (data == nullptr) {
        return;
    }
    // With the link cut, releaseDataHandle does not reach back into the control handle, so
    // `dataConn` is cleared here.
    data->ctrl = nullptr;
    releaseDataHandle(data);
    control->dataConn = nullptr;
}

void releaseConnection(FTPHandle *control) {
    FreeVec(control->resultText);
    control->resultText = nullptr;
    releaseReplyLines(control);
    releaseFeatures(control);
    FreeVec(control->hostName);
    control->hostName = nullptr;
    // Before the socket closes: a working session still sends its close alert.
    tlsRelease(control);
    FreeVec(control->buffer);
    control->buffer = nullptr;
    if (control->socketBase != nullptr) {
        if (control->sock != -1) {
            control->socketBase->CloseSocket(control->socketBase, control->sock);
        }
        // Closed last, because CloseSocket is called through this base.
        CloseLibrary(&control->socketBase->lib);
        control->socketBase = nullptr;
    }
    control->sock = -1;
}

void releaseControlHandle(FTPHandle *control) {
    if (control->replyPort != nullptr) {
        DeleteMsgPort(control->replyPort);
    }
    releaseConnection(control);
    releaseCharset(control);
    releaseProxy(control);
    FreeVec(control);
}
