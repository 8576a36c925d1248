/*
 * Checks the host layer's file calls against real files in a temporary folder that is made for
 * each test and removed after it. Content is typically prepared with plain C++ streams, worked on
 * through handles and locks, and read back through a separate stream, so the comparison shows what
 * reached the file and not what a handle still holds. Locks run through all of this: Open takes
 * one on the file, OpenFromLock takes over the caller's, and Close gives it back.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "skiff/host/dos.h"
#include "skiff/host/testing.h"
#include "tests/support/file_size_limit.h"

namespace {

class DosFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "skiff-dos-XXXXXX");
        // mkdtemp replaces the X's in the string's own buffer, so pattern holds the real name only
        // after this call and folder must be set from it afterwards.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    std::string path(const char *name) const { return (folder / name).string(); }
    std::string write(const char *name, const std::string &content) const {
        // The stream is a temporary that closes at the end of this statement, so the content is in
        // the file before a caller gets the path.
        std::ofstream(path(name), std::ios::binary) << content;
        return path(name);
    }
    std::string read(const std::string &file) const {
        std::ifstream in(file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    std::filesystem::path folder;
};

} // namespace

TEST_F(DosFiles, OldFileReadsAnExistingFileFromItsStartAndIsReadOnly) {
    std::string file = write("old.txt", "0123456789");
    EXPECT_EQ(Open(path("missing").c_str(), MODE_OLDFILE), nullptr);
    EXPECT_EQ(Open(folder.c_str(), MODE_OLDFILE), nullptr) << "a folder is not a file";
    FileHandle *handle = Open(file.c_str(), MODE_OLDFILE);
    ASSERT_NE(handle, nullptr);
    char buffer[32] = {};
    EXPECT_EQ(FRead(handle, buffer, 1, 4), 4);
    // 27 bytes are asked for and six are left, so the short count tells that the end was met. The
    // last byte of the zeroed buffer stays free as the terminator for the string comparison.
    EXPECT_EQ(FRead(handle, buffer + 4, 1, sizeof buffer - 5), 6) << "short at the end";
    EXPECT_STREQ(buffer, "0123456789");
    EXPECT_EQ(FRead(handle, buffer, 1, 8), 0);
    EXPECT_EQ(FWrite(handle, "x", 1, 1), -1);
    Close(handle);
    EXPECT_EQ(read(file), "0123456789");
    // Close accepts null, so a caller may pass on the result of a failed Open.
    Close(nullptr);
}

TEST_F(DosFiles, NewFileCreatesOrTruncates) {
    std::string file = write("new.txt", "old content");
    // The first round cuts 11 bytes down to 3. The second opens a file that already holds "abc"
    // and would leave "abcabc" if opening appended.
    for (int round = 0; round < 2; round++) {
        FileHandle *handle = Open(file.c_str(), MODE_NEWFILE);
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(FWrite(handle, "abc", 1, 3), 3);
        Close(handle);
        EXPECT_EQ(read(file), "abc");
    }
    FileHandle *created = Open(path("created").c_str(), MODE_NEWFILE);
    ASSERT_NE(created, nullptr);
    Close(created);
    EXPECT_TRUE(std::filesystem::exists(path("created")));
    EXPECT_EQ(Open(path("no/such/folder").c_str(), MODE_NEWFILE), nullptr);
    EXPECT_EQ(Open(file.c_str(), 1004), nullptr) << "unknown mode";
}

TEST_F(DosFiles, BlocksAreCountedWhole) {
    std::string file = write("blocks", "abcdefghij");
    FileHandle *handle = Open(file.c_str(), MODE_OLDFILE);
    ASSERT_NE(handle, nullptr);
    char buffer[16] = {};
    EXPECT_EQ(FRead(handle, buffer, 4, 3), 2) << "10 bytes are two whole blocks of 4";
    Close(handle);
    handle = Open(path("out").c_str(), MODE_NEWFILE);
    ASSERT_NE(handle, nullptr);
    // The result counts blocks, 2, and not the 6 bytes written. A count of zero gives 0, which
    // stays distinct from the failure value -1.
    EXPECT_EQ(FWrite(handle, "abcdef", 3, 2), 2);
    EXPECT_EQ(FWrite(handle, "", 1, 0), 0);
    Close(handle);
    EXPECT_EQ(read(path("out")), "abcdef");
}

TEST_F(DosFiles, SeekReturnsThePreviousPosition) {
    std::string file = write("seek", "0123456789");
    FileHandle *handle = Open(file.c_str(), MODE_OLDFILE);
    ASSERT_NE(handle, nullptr);
    // The position goes from 0 to 10 at the end and then to 4. The one-byte read moves it to 5,
    // which the relative seek reports before going back to 3.
    EXPECT_EQ(Seek(handle, 0, OFFSET_END), 0);
    EXPECT_EQ(Seek(handle, 4, OFFSET_BEGINNING), 10);
    char byte = 0;
    EXPECT_EQ(FRead(handle, &byte, 1, 1), 1);
    EXPECT_EQ(byte, '4');
    EXPECT_EQ(Seek(handle, -2, OFFSET_CURRENT), 5);
    EXPECT_EQ(FRead(handle, &byte, 1, 1), 1);
    EXPECT_EQ(byte, '3');
    // A target before the start and an unknown mode both give -1, which no previous position can
    // be.
    EXPECT_EQ(Seek(handle, -1, OFFSET_BEGINNING), -1);
    EXPECT_EQ(Seek(handle, 0, 7), -1);
    Close(handle);

    // Offsets beyond 32 bits stay whole.
    handle = Open(path("sparse").c_str(), MODE_NEWFILE);
    ASSERT_NE(handle, nullptr);
    // This is 4294967301. Cut to 32 bits it would be 5, so a narrowed offset would show in the
    // position 4294967302 that is expected twice below.
    const int64_t far = (int64_t{1} << 32) + 5;
    EXPECT_EQ(Seek(handle, far, OFFSET_BEGINNING), 0);
    EXPECT_EQ(FWrite(handle, "z", 1, 1), 1);
    EXPECT_EQ(Seek(handle, 0, OFFSET_END), far + 1);
    EXPECT_EQ(Seek(handle, 0, OFFSET_BEGINNING), far + 1);
    Close(handle);
}

TEST_F(DosFiles, WriteToAFullDeviceFails) {
    FileHandle *handle = Open("/dev/full", MODE_NEWFILE);
    if (handle == nullptr) {
        GTEST_SKIP() << "no /dev/full";
    }
    // The failure must come from FWrite itself: a write held back, as for regular files, would be
    // told only by a later call.
    EXPECT_EQ(FWrite(handle, "data", 1, 4), -1);
    Close(handle);
}

// A regular file opened for writing gets large writes: FWrite holds the bytes back, and Flush,
// Seek, FRead and Close write them out. A read-only file still refuses the write at once.
TEST_F(DosFiles, WritesToARegularFileAreHeldBackUntilWrittenOut) {
    const std::string block(16284, 'b');
    const std::string large(600 * 1024, 'l');
    const std::string file = path("held");
    FileHandle *handle = Open(file.c_str(), MODE_NEWFILE);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(FWrite(handle, block.data(), 1, block.size()), (int32_t)block.size());
    EXPECT_EQ(read(file), "") << "held back";
    EXPECT_EQ(Flush(handle), 1);
    EXPECT_EQ(read(file), block);
    EXPECT_EQ(FWrite(handle, large.data(), 1, large.size()), (int32_t)large.size());
    // Of the 600 KiB at least 512 KiB must have gone out, and up to 88 KiB may still be held until
    // the seek below.
    EXPECT_GE(read(file).size(), block.size() + 512 * 1024) << "each full block went out";
    EXPECT_EQ(FWrite(handle, "tail", 1, 4), 4);
    // A seek by zero still writes out what is held, and the position includes those bytes: 16284 +
    // 614400 + 4 = 630688.
    EXPECT_EQ(Seek(handle, 0, OFFSET_CURRENT), (int64_t)(block.size() + large.size() + 4));
    EXPECT_EQ(read(file), block + large + "tail");
    EXPECT_EQ(FWrite(handle, "!", 1, 1), 1);
    Close(handle);
    EXPECT_EQ(read(file), block + large + "tail!");

    // Appending through a lock, and reading back what was just written.
    FileLock *lock = Lock(file.c_str(), ACCESS_WRITE);
    ASSERT_NE(lock, nullptr);
    handle = OpenFromLock(lock);
    ASSERT_NE(handle, nullptr);
    // The "!" is the last of 630689 bytes. Starting one before the end lets "?" replace it without
    // growing the file, so the next seek reports 630689 and the last five bytes read "tail?".
    EXPECT_EQ(Seek(handle, -1, OFFSET_END), 0);
    EXPECT_EQ(FWrite(handle, "?", 1, 1), 1);
    EXPECT_EQ(Seek(handle, -5, OFFSET_CURRENT), (int64_t)(block.size() + large.size() + 5));
    char back[6] = {};
    EXPECT_EQ(FRead(handle, back, 1, 5), 5);
    EXPECT_STREQ(back, "tail?");
    Close(handle);

    handle = Open(file.c_str(), MODE_OLDFILE);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(FWrite(handle, "x", 1, 1), -1);
    Close(handle);
}

// Bytes held back that cannot be written out fail the call that writes them, which drops
// them; the position then tells how far the file got.
TEST_F(DosFiles, AFailedWriteOutIsToldAndThePositionShowsWhatTheFileGot) {
    const std::string bytes(400 * 1024, 'x');
    const std::string file = path("limited");
    testsupport::FileSizeLimit limit(100000);
    FileHandle *handle = Open(file.c_str(), MODE_NEWFILE);
    ASSERT_NE(handle, nullptr);
    errno = 0;
    // The first 100000 of the 409600 bytes fit and the rest is dropped, so the position read next
    // is 100000 and neither 0 nor 409600.
    EXPECT_EQ(FWrite(handle, bytes.data(), 1, bytes.size()), -1) << "the first full block";
    EXPECT_EQ(errno, EFBIG);
    EXPECT_EQ(Seek(handle, 0, OFFSET_CURRENT), 100000);
    EXPECT_EQ(FWrite(handle, "more", 1, 4), 4) << "held back again";
    errno = 0;
    EXPECT_EQ(Flush(handle), 0);
    EXPECT_EQ(errno, EFBIG);
    // Had the failed Flush kept the four bytes, this call would run into the limit again.
    EXPECT_EQ(Flush(handle), 1) << "nothing is held any more";
    Close(handle);
    EXPECT_EQ(read(file), bytes.substr(0, 100000));
}

// A pipe opened as a new file is held for writing only, so a reader that goes away makes the
// next write fail instead of leaving the writer blocked on a pipe that it reads itself.
TEST_F(DosFiles, APipeWhoseReaderWentAwayFailsTheWrite) {
    std::string fifo = path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The reader has to come first, since opening a FIFO for writing normally waits for one.
    // O_NONBLOCK keeps this open from waiting for a writer in turn.
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    FileHandle *handle = Open(fifo.c_str(), MODE_NEWFILE);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(FWrite(handle, "data", 1, 4), 4);
    close(reader);
    // Without a reader the write fails with EPIPE (the signal is ignored here).
    auto previous = signal(SIGPIPE, SIG_IGN);
    errno = 0;
    EXPECT_EQ(FWrite(handle, "more", 1, 4), -1);
    EXPECT_EQ(errno, EPIPE);
    signal(SIGPIPE, previous);
    Close(handle);
}

TEST_F(DosFiles, ExclusiveLockHoldsTheFileUntilReleased) {
    std::string file = write("locked", "content");
    EXPECT_EQ(Lock(path("missing").c_str(), ACCESS_WRITE), nullptr);
    FileLock *lock = Lock(file.c_str(), ACCESS_WRITE);
    ASSERT_NE(lock, nullptr);
    EXPECT_EQ(Lock(file.c_str(), ACCESS_WRITE), nullptr);
    EXPECT_EQ(Lock(file.c_str(), ACCESS_READ), nullptr);
    // Another name for the same file is the same file.
    std::filesystem::create_hard_link(file, path("alias"));
    EXPECT_EQ(Lock(path("alias").c_str(), ACCESS_WRITE), nullptr);
    UnLock(lock);
    lock = Lock(path("alias").c_str(), ACCESS_WRITE);
    EXPECT_NE(lock, nullptr);
    UnLock(lock);
    UnLock(nullptr);

    // Two readers share the file. Releasing one leaves the other in force, so a writer is admitted
    // only after the second UnLock.
    FileLock *shared = Lock(file.c_str(), ACCESS_READ);
    FileLock *sharedToo = Lock(file.c_str(), ACCESS_READ);
    EXPECT_NE(shared, nullptr);
    EXPECT_NE(sharedToo, nullptr);
    EXPECT_EQ(Lock(file.c_str(), ACCESS_WRITE), nullptr);
    UnLock(shared);
    EXPECT_EQ(Lock(file.c_str(), ACCESS_WRITE), nullptr);
    UnLock(sharedToo);
    lock = Lock(file.c_str(), ACCESS_WRITE);
    EXPECT_NE(lock, nullptr);
    UnLock(lock);
}

TEST_F(DosFiles, AnOpenFileHoldsItsNameLikeALock) {
    std::string file = write("held", "content");
    FileHandle *reading = Open(file.c_str(), MODE_OLDFILE);
    ASSERT_NE(reading, nullptr);
    EXPECT_EQ(Lock(file.c_str(), ACCESS_WRITE), nullptr) << "a reader holds the file shared";
    // The conflict has to be found before the file is truncated. The other order would empty a
    // file that a reader has open, which the later comparison with "content" would catch.
    EXPECT_EQ(Open(file.c_str(), MODE_NEWFILE), nullptr);
    FileLock *shared = Lock(file.c_str(), ACCESS_READ);
    FileHandle *readingToo = Open(file.c_str(), MODE_OLDFILE);
    EXPECT_NE(shared, nullptr);
    EXPECT_NE(readingToo, nullptr);
    UnLock(shared);
    Close(readingToo);
    Close(reading);
    EXPECT_EQ(read(file), "content") << "a refused MODE_NEWFILE empties nothing";

    FileHandle *writing = Open(file.c_str(), MODE_NEWFILE);
    ASSERT_NE(writing, nullptr);
    EXPECT_EQ(Lock(file.c_str(), ACCESS_READ), nullptr) << "a writer holds the file exclusively";
    EXPECT_EQ(Open(file.c_str(), MODE_OLDFILE), nullptr);
    Close(writing);
    FileLock *lock = Lock(file.c_str(), ACCESS_WRITE);
    EXPECT_NE(lock, nullptr) << "Close gave the file back";
    EXPECT_EQ(Open(file.c_str(), MODE_NEWFILE), nullptr);
    UnLock(lock);
    EXPECT_EQ(read(file), "");
}

TEST_F(DosFiles, OpenFromLockTakesTheLockOverForAppending) {
    std::string file = write("resume", "first");
    FileLock *lock = Lock(file.c_str(), ACCESS_WRITE);
    ASSERT_NE(lock, nullptr);
    FileHandle *handle = OpenFromLock(lock);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(Lock(file.c_str(), ACCESS_WRITE), nullptr) << "the file still holds the lock";
    // A handle made from a lock starts at position 0, so appending needs this seek. Without it
    // "+more" would overwrite "first".
    EXPECT_EQ(Seek(handle, 0, OFFSET_END), 0);
    EXPECT_EQ(FWrite(handle, "+more", 1, 5), 5);
    Close(handle);
    EXPECT_EQ(read(file), "first+more");
    lock = Lock(file.c_str(), ACCESS_WRITE);
    ASSERT_NE(lock, nullptr) << "Close released the lock";
    UnLock(lock);
}

TEST_F(DosFiles, FailedOpenFromLockLeavesTheLockWithTheCaller) {
    std::string file = write("gone", "x");
    FileLock *lock = Lock(file.c_str(), ACCESS_WRITE);
    ASSERT_NE(lock, nullptr);
    // Replaced under its name: the locked file itself can no longer be opened.
    std::filesystem::rename(write("replacement", "y"), file);
    // A failed OpenFromLock returns null and takes nothing over, which is why the lock is still
    // released by hand at the end.
    EXPECT_EQ(OpenFromLock(lock), nullptr);
    EXPECT_EQ(OpenFromLock(nullptr), nullptr);
    UnLock(lock);
}

// The injected failure counts Open, Lock, OpenFromLock, Seek, FRead and FWrite alike, fails one
// of them once, and leaves the file as the failed call found it.
// Positioned writes land where they are asked to, leave the file's position alone, fail
// instead of waiting on a pipe that holds less than asked for, and keep their bytes apart when
// several threads write one file at once.
TEST_F(DosFiles, PositionedWritesLandWhereAsked) {
    std::string name = write("f.bin", "..........");
    int fd = ::open(name.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(WriteAt(fd, "ab", 2, 7), 1);
    int32_t pipe[2];
    ASSERT_EQ(MakePipe(pipe, 1 << 16), 1);
    ASSERT_EQ(::write(pipe[1], "xyz", 3), 3);
    EXPECT_EQ(WriteFromPipeAt(fd, pipe[0], 2, 1), 1);
    // The remaining "z" lands at offset 4 although the call fails, so 0 does not mean that the
    // file is unchanged. The expected text below shows "xy" at 1, "z" at 4 and "ab" at 7.
    EXPECT_EQ(WriteFromPipeAt(fd, pipe[0], 2, 4), 0) << "one byte left, two asked for";
    EXPECT_EQ(WriteAt(fd, "ab", 2, -1), 0);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0);
    EXPECT_EQ(read(name), ".xy.z..ab.");

    std::vector<std::thread> writers;
    constexpr int kWriters = 8, kBlocks = 64, kBlock = 4096;
    for (int w = 0; w < kWriters; w++) {
        writers.emplace_back([&, w] {
            std::string block(kBlock, static_cast<char>('a' + w));
            for (int b = 0; b < kBlocks; b++) {
                // The writers' blocks interleave: block 3 of writer 2 starts at (3 * 8 + 2) * 4096
                // = 106496. All threads share one descriptor, so a write that went through its
                // common position could land in another writer's place.
                EXPECT_EQ(WriteAt(fd, block.data(), kBlock,
                                  (static_cast<int64_t>(b) * kWriters + w) * kBlock),
                          1);
            }
        });
    }
    for (std::thread &writer : writers) {
        writer.join();
    }
    std::string all = read(name);
    ASSERT_EQ(all.size(), static_cast<std::size_t>(kWriters * kBlocks * kBlock));
    for (std::size_t at = 0; at < all.size(); at++) {
        // This inverts the offset formula: 106496 / 4096 is 26, and 26 % 8 is 2, which gives 'c'.
        ASSERT_EQ(all[at], static_cast<char>('a' + at / kBlock % kWriters)) << "at " << at;
    }
    ClosePipe(pipe);
    ::close(fd);
}

TEST_F(DosFiles, TheNthNextCallFailsOnce) {
    std::string file = write("f.txt", "abc");
    // Lock is the first counted call, OpenFromLock the second and the Seek below the third, which
    // fails and uses the injection up.
    HostFailDosCall(3);
    EXPECT_EQ(HostDosCallsBeforeFailure(), 3u);
    FileLock *lock = Lock(file.c_str(), ACCESS_WRITE);
    ASSERT_NE(lock, nullptr);
    FileHandle *handle = OpenFromLock(lock);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(Seek(handle, 0, OFFSET_END), -1);
    EXPECT_EQ(HostDosCallsBeforeFailure(), 0u);
    EXPECT_EQ(Seek(handle, 0, OFFSET_END), 0) << "the position did not move";
    HostFailDosCall(1);
    EXPECT_EQ(FWrite(handle, "d", 1, 1), -1);
    // The failed write must add nothing, so the file ends as "abcd" and not as "abcdd".
    EXPECT_EQ(FWrite(handle, "d", 1, 1), 1);
    Close(handle);
    HostFailDosCall(1);
    EXPECT_EQ(Open(file.c_str(), MODE_NEWFILE), nullptr);
    EXPECT_EQ(read(file), "abcd") << "a failed open empties nothing";
    // Without the second call, the Open below would count as the first call and the FRead as the
    // second, which would fail.
    HostFailDosCall(2);
    HostFailDosCall(0);
    FileHandle *again = Open(file.c_str(), MODE_OLDFILE);
    ASSERT_NE(again, nullptr);
    char bytes[4];
    EXPECT_EQ(FRead(again, bytes, 1, 4), 4) << "0 switches the injection off";
    Close(again);
}
