/*
 * Checks that CallHookPkt hands hook, object and message to the hook's function and returns its
 * result.
 */
#include <gtest/gtest.h>

#include "skiff/host/utility.h"

namespace {

struct Seen {
    Hook *hook;
    void *object;
    void *message;
};

intptr_t recordCall(Hook *hook, void *object, void *message) {
    *static_cast<Seen *>(hook->data) = {hook, object, message};
    // Differs from the 0 that CallHookPkt returns when there is no function to call.
    return 42;
}

} // namespace

TEST(Hooks, CallHookPktPassesHookObjectAndMessage) {
    Seen seen{};
    Hook hook{recordCall, &seen};
    int object = 0, message = 0;
    EXPECT_EQ(CallHookPkt(&hook, &object, &message), 42);
    EXPECT_EQ(seen.hook, &hook);
    EXPECT_EQ(seen.object, &object);
    EXPECT_EQ(seen.message, &message);

    // A hook without a function and a null hook both give 0.
    Hook empty{nullptr, nullptr};
    EXPECT_EQ(CallHookPkt(&empty, &object, &message), 0);
    EXPECT_EQ(CallHookPkt(nullptr, &object, &message), 0);
}
