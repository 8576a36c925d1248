/*
 * Pins the memory layout of the public records, so that a reordered field or a changed size fails
 * here rather than in programs built against the header. handleOffsets expands the shared field
 * list in C++, the C99 unit expands the same list in C, and the two sequences are compared entry
 * by entry. The remaining tests fix sizes and offsets of the smaller records.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <vector>

#include "skiff/skiff.h"
#include "tests/header/handle_fields.h"
#include "tests/header/layout_c99.h"

namespace {

std::vector<size_t> handleOffsets() {
    std::vector<size_t> offsets;
#define RECORD_OFFSET(name) offsets.push_back(offsetof(FTPHandle, name));
    SKIFF_HANDLE_FIELDS(RECORD_OFFSET)
#undef RECORD_OFFSET
    return offsets;
}

} // namespace

TEST(PublicHeader, HandleFieldsStandInTheContractsOrder) {
    std::vector<size_t> offsets = handleOffsets();
    // The contract's 32, then the fields appended since.
    ASSERT_EQ(offsets.size(), 61u);
    EXPECT_EQ(offsets[0], 0u) << "the handle's address is the reply text's";
    for (size_t i = 1; i < offsets.size(); i++) {
        EXPECT_LT(offsets[i - 1], offsets[i]) << "field " << i + 1;
    }
    EXPECT_EQ(sizeof(FTPHandle{}.response), size_t{FTP_RESPONSE_SIZE});
}

TEST(PublicHeader, TheFileEntrysNewFieldsComeAfterTheContractsOnes) {
    EXPECT_GT(offsetof(FTPFileEntry, mtime64), offsetof(FTPFileEntry, next));
    EXPECT_GT(offsetof(FTPFileEntry, uniqueId), offsetof(FTPFileEntry, mtime64));
    EXPECT_GT(offsetof(FTPFileEntry, nameUnconverted), offsetof(FTPFileEntry, uniqueId));
    EXPECT_LE(offsetof(FTPFileEntry, nameUnconverted) + sizeof(uint32_t), sizeof(FTPFileEntry));
    // If the last field ends at byte 100 and the alignment is 8, a size of 104 passes because 108
    // is greater, while another 8-byte field would bring the size to 112 and fail.
    EXPECT_GT(offsetof(FTPFileEntry, nameUnconverted) + sizeof(uint32_t) + alignof(FTPFileEntry),
              sizeof(FTPFileEntry))
        << "nothing after the last field but padding";
}

TEST(PublicHeader, CAndCppSeeTheSameLayout) {
    std::vector<size_t> offsets = handleOffsets();
    // The C function returns its full count even when the room is smaller, so a list of another
    // length fails the count check before any values are compared.
    std::vector<size_t> fromC(offsets.size() + 1);
    ASSERT_EQ(layoutC99HandleOffsets(fromC.data(), fromC.size()), offsets.size());
    fromC.resize(offsets.size());
    EXPECT_EQ(fromC, offsets);
    EXPECT_EQ(layoutC99HandleSize(), sizeof(FTPHandle));
    EXPECT_EQ(layoutC99StatusMessageSize(), sizeof(FTPStatusMessage));
    EXPECT_EQ(layoutC99FileEntrySize(), sizeof(FTPFileEntry));
    EXPECT_EQ(layoutC99LibBaseSize(), sizeof(LibBase));
}

TEST(PublicHeader, AddressRecordsHaveTheInterfacesSizes) {
    EXPECT_EQ(sizeof(SockAddrIn), 16u);
    EXPECT_EQ(sizeof(SockAddrIn6), 28u);
    EXPECT_EQ(offsetof(SockAddrIn6, sin6_addr), 8u);
    EXPECT_EQ(sizeof(SocketAddress), 28u);
}

TEST(PublicHeader, StatusMessageLengthFitsItsField) {
    // 65535 is the largest length a uint16_t can carry, and a larger record stops the build.
    static_assert(sizeof(FTPStatusMessage) <= std::numeric_limits<uint16_t>::max());
    EXPECT_EQ(offsetof(FTPStatusMessage, msg), 0u);
    EXPECT_EQ(sizeof(FTPStatusMessage{}.text), size_t{FTP_STATUS_TEXT});
}
