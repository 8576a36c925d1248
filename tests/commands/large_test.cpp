// One download beyond 4 GiB: the 64-bit byte count ends exact. The file is sparse, so it costs
// no disk space, and it goes to /dev/null.
#include <unistd.h>

#include <gtest/gtest.h>

#include "skiff/skiff.h"
#include "tests/control/real_session.h"

namespace {

class LargeTransfer : public controltest::RealSession {
  protected:
    LargeTransfer() : RealSession("commands-") {}
};

TEST_F(LargeTransfer, DownloadBeyondFourGiB) {
    const int64_t size = (int64_t{4} << 30) + 16285;
    ASSERT_TRUE(server.writeFile(served("sparse.bin"), ""));
    ASSERT_EQ(truncate(server.onDisk(served("sparse.bin")).c_str(), size), 0);
    EXPECT_EQ(LIB_FTPGet(nullptr, handle, "/dev/null", "sparse.bin", 'I', 0), handle->resultText);
    EXPECT_EQ(lastMessage().substr(0, 1), "2") << lastMessage();
    EXPECT_EQ(handle->fileBytes, size);
}

} // namespace
