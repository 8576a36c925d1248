// Message ports: an intrusive FIFO of messages (linked through mn_Node) guarded by
// a mutex, with a condition variable for the waiters; and the Forbid/Permit lock.
#include <condition_variable>
#include <mutex>
#include <new>

#include "skiff/host/exec.h"

struct MsgPort {
    std::mutex lock;
    std::condition_variable arrived;
    Message *head = nullptr;
    Message *tail = nullptr;
};

namespace {

std::recursive_mutex forbidLock;

void appendMessage(MsgPort *port, Message *message) {
    message->mn_Node.ln_Succ = nullptr;
    message->mn_Node.ln_Pred = port->tail ? &port->tail->mn_Node : nullptr;
    if (port->tail) {
        port->tail->mn_Node.ln_Succ = &message->mn_Node;
    } else {
        port->head = message;
    }
    port->tail = message;
}

void queueAndWake(MsgPort *port, Message *message, uint8_t type) {
    // Woken under the lock: a waiter may delete the port the moment it returns, so the
    // condition variable must not be touched after the lock is given up.
    std::lock_guard<std::mutex> guard(port->lock);
    message->mn_Node.ln_Type = type;
    appendMessage(port, message);
    port->arrived.notify_all();
}

} // namespace

extern "C" MsgPort *CreateMsgPort(void) {
    return new (std::nothrow) MsgPort;
}

extern "C" void DeleteMsgPort(MsgPort *port) {
    delete port;
}

extern "C" void PutMsg(MsgPort *port, Message *message) {
    if (port == nullptr || message == nullptr) {
        return;
    }
    queueAndWake(port, message, NT_MESSAGE);
}

extern "C" Message *GetMsg(MsgPort *port) {
    if (port == nullptr) {
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(port->lock);
    Message *message = port->head;
    if (message == nullptr) {
        return nullptr;
    }
    // mn_Node is the first member, so the successor node is the next message.
    port->head = reinterpret_cast<Message *>(message->mn_Node.ln_Succ);
    if (port->head) {
        port->head->mn_Node.ln_Pred = nullptr;
    } else {
        port->tail = nullptr;
    }
    message->mn_Node.ln_Succ = nullptr;
    message->mn_Node.ln_Pred = nullptr;
    return message;
}

extern "C" Message *WaitPort(MsgPort *port) {
    if (port == nullptr) {
        return nullptr;
    }
    std::unique_lock<std::mutex> guard(port->lock);
    port->arrived.wait(guard, [port] { return port->head != nullptr; });
    return port->head;
}

extern "C" void ReplyMsg(Message *message) {
    if (message == nullptr) {
        return;
    }
    if (message->mn_ReplyPort == nullptr) {
        message->mn_Node.ln_Type = NT_REPLYMSG;
        return;
    }
    queueAndWake(message->mn_ReplyPort, message, NT_REPLYMSG);
}

extern "C" void Forbid(void) {
    forbidLock.lock();
}

extern "C" void Permit(void) {
    forbidLock.unlock();
}
