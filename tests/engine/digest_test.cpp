// The local digests that --verify and --checksum compare with the server's: each algorithm
// the library may name, read from the file's start over several blocks, and nothing for an
// algorithm we cannot compute or a file that cannot be read.
#include "skiff/engine/digest.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/engine/engine_fixture.h"

namespace {

using namespace enginetest;

std::string digestOf(const fs::path &path, const char *algorithm) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    // Read from the start whatever the offset: the descriptor may have been read already.
    lseek(fd, 0, SEEK_END);
    std::string digest = engine::local_digest(fd, algorithm);
    close(fd);
    return digest;
}

TEST(EngineDigest, LocalDigestsOfEachAlgorithm) {
    struct Case {
        const char *algorithm;
        std::string contents;
        const char *digest;
    };
    const Case cases[] = {
        {"MD5", "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"SHA-1", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"SHA-256", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"SHA-512", "abc",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c"
         "23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
        {"CRC32", "abc", "352441c2"},
        {"CRC32", "", "00000000"}, // eight digits, leading zeros kept
        {"SHA-256", sample(200000),
         "a7c0df82553b0353ac4d21c2aa46852e1b02bcae068c2cd648f93d3a8c942b19"},
        {"CRC32", sample(200000), "5196175b"},
        {"SHA-224", "abc", ""},
        {"sha-256", "abc", ""}, // the library's names, as it gives them
    };
    Folder folder;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.algorithm) + " of " + std::to_string(c.contents.size()));
        writeFile(folder / "f", c.contents);
        EXPECT_EQ(digestOf(folder / "f", c.algorithm), c.digest);
    }
    EXPECT_EQ(engine::local_digest(-1, "SHA-256"), "");
}

} // namespace
