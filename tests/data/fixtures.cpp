/*
 * Starts scripted sessions, ends them with a check of the whole script, and makes repeatable
 * binary content.
 */
#include "tests/data/fixtures.h"

namespace datatest {

FTPHandle *connectTo(ScriptedServer &server, MsgPort *notifyPort, int32_t acceptTimeout) {
    server.start();
    return LIB_FTPConnect(nullptr, server.address().c_str(), server.port(), acceptTimeout,
                          notifyPort);
}

void quit(FTPHandle *control, ScriptedServer &server) {
    if (control != nullptr) {
        EXPECT_EQ(LIB_FTPQuit(nullptr, control), 1);
    }
    EXPECT_TRUE(server.wait()) << server.failure();
}

std::string binaryContent(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; i++) {
        // Byte 0 is 0 but byte 256 is 1, so neighbouring 256-byte blocks differ.
        bytes[i] = (char)((i * 131 + i / 256) % 256);
    }
    return bytes;
}

} // namespace datatest
