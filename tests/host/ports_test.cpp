/*
 * Checks message ports, the queues through which threads hand records to each other. A sender puts
 * a message on a port, the receiver waits, takes it off and replies, and the reply puts the same
 * record on the port named in it. The record is passed by address, so it must stay alive and
 * untouched by its sender until it has come back. Forbid and Permit are checked as a lock between
 * threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "skiff/host/exec.h"

namespace {

// The Message has to come first, because the receiver casts the Message pointer from GetMsg back
// to this type.
struct TextMessage {
    Message msg;
    char text[32];
};

} // namespace

TEST(Ports, MessagesQueueInOrderAndGetMsgEmptiesThePort) {
    MsgPort *port = CreateMsgPort();
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(GetMsg(port), nullptr);
    Message first{}, second{}, third{};
    PutMsg(port, &first);
    PutMsg(port, &second);
    EXPECT_EQ(first.mn_Node.ln_Type, NT_MESSAGE);
    EXPECT_EQ(WaitPort(port), &first) << "WaitPort leaves the head on the port";
    EXPECT_EQ(GetMsg(port), &first);
    // Put while second is still queued, so it must come out after it.
    PutMsg(port, &third);
    EXPECT_EQ(GetMsg(port), &second);
    EXPECT_EQ(GetMsg(port), &third);
    EXPECT_EQ(GetMsg(port), nullptr);
    // A message can go round again once it was taken off.
    PutMsg(port, &first);
    EXPECT_EQ(GetMsg(port), &first);
    EXPECT_EQ(GetMsg(port), nullptr);
    DeleteMsgPort(port);
}

TEST(Ports, ReplyWakesTheWaiterOnTheReplyPortForEachPost) {
    MsgPort *servicePort = CreateMsgPort();
    MsgPort *replyPort = CreateMsgPort();
    ASSERT_NE(servicePort, nullptr);
    ASSERT_NE(replyPort, nullptr);

    std::mutex logLock;
    std::vector<std::string> log;
    auto note = [&](const std::string &event) {
        std::lock_guard<std::mutex> guard(logLock);
        log.push_back(event);
    };
    // Serves exactly two messages; the loop below must post as many, or the join would never
    // return.
    std::thread server([&] {
        for (int i = 0; i < 2; i++) {
            WaitPort(servicePort);
            auto *message = reinterpret_cast<TextMessage *>(GetMsg(servicePort));
            note(std::string("served ") + message->text);
            // Slow, so that a waiter that does not block would overtake the reply.
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            // Logged before the reply, because from ReplyMsg on the sender may reuse the record
            // and write its own log entry.
            note(std::string("replied ") + message->text);
            ReplyMsg(&message->msg);
        }
    });

    // The same record posted twice in a row, waiting for its return each time.
    TextMessage message{};
    for (const char *text : {"first", "second"}) {
        message.msg.mn_ReplyPort = replyPort;
        message.msg.mn_Length = sizeof message;
        std::snprintf(message.text, sizeof message.text, "%s", text);
        Forbid();
        PutMsg(servicePort, &message.msg);
        Permit();
        EXPECT_EQ(WaitPort(replyPort), &message.msg);
        // WaitPort leaves the message queued, so it has to be taken off before the record is
        // posted again.
        EXPECT_EQ(GetMsg(replyPort), &message.msg);
        EXPECT_EQ(message.msg.mn_Node.ln_Type, NT_REPLYMSG);
        note(std::string("returned ") + text);
    }
    server.join();
    EXPECT_EQ(log,
              (std::vector<std::string>{"served first", "replied first", "returned first",
                                        "served second", "replied second", "returned second"}));
    EXPECT_EQ(GetMsg(replyPort), nullptr);
    DeleteMsgPort(servicePort);
    DeleteMsgPort(replyPort);
}

TEST(Ports, ReplyWithoutReplyPortOnlyMarksTheMessage) {
    Message message{};
    ReplyMsg(&message);
    EXPECT_EQ(message.mn_Node.ln_Type, NT_REPLYMSG);
}

TEST(Ports, ForbidIsRecursiveAndExcludesOtherThreads) {
    Forbid();
    Forbid();
    std::atomic<bool> entered{false};
    std::thread other([&] {
        Forbid();
        entered = true;
        Permit();
    });
    // Gives the other thread time to reach its Forbid, so that a lock that fails to hold would
    // show.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(entered);
    Permit();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(entered) << "still held once";
    // Forbid and Permit must pair up before the join, as the other thread cannot finish while the
    // lock is held.
    Permit();
    other.join();
    EXPECT_TRUE(entered);
}

// The library deletes its reply port as soon as the last status message came back; the
// thread that replied must be done with the port by the time the waiter can return.
TEST(Ports, AWaiterMayDeleteThePortAsSoonAsItsReplyArrived) {
    // The overlap of reply and deletion depends on timing, so many rounds are run.
    for (int round = 0; round < 200; round++) {
        MsgPort *replyPort = CreateMsgPort();
        ASSERT_NE(replyPort, nullptr);
        Message message{};
        message.mn_ReplyPort = replyPort;
        std::thread client([&] { ReplyMsg(&message); });
        EXPECT_EQ(WaitPort(replyPort), &message);
        EXPECT_EQ(GetMsg(replyPort), &message);
        // Deleted before the join on purpose, while the replying thread may still be on its way
        // out of ReplyMsg. The join must still come before message leaves its scope.
        DeleteMsgPort(replyPort);
        client.join();
    }
}
