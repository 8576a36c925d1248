// Address texts in their usual form, and the host comparison of active-mode peers.
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include "control/address.h"

namespace {

// Tries the text as IPv6 first, then as IPv4. Only the address bytes and the family are set: port
// and length byte stay zero, and a text of neither kind leaves the family zero.
SocketAddress fromText(const char *text) {
    SocketAddress address{};
    if (inet_pton(AF_INET6, text, address.in6.sin6_addr) == 1) {
        address.in6.sin6_family = SKIFF_AF_INET6;
    } else if (inet_pton(AF_INET, text, &address.in.sin_addr) == 1) {
        address.in.sin_family = SKIFF_AF_INET;
    }
    return address;
}

} // namespace

TEST(AddressText, UsualForms) {
    struct Case {
        const char *given;
        const char *usual;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"0.0.0.0", "0.0.0.0"},
        {"::1", "::1"},
        {"::", "::"},
        {"2001:DB8:0:0:0:0:2:1", "2001:db8::2:1"},
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"}, // one zero group stays
        {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},          // the longer run
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},    // the first of equal runs
        {"fe80::", "fe80::"},
        {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
        {"::ffff:127.0.0.1", "::ffff:127.0.0.1"},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
    };
    for (const Case &c : cases) {
        SocketAddress address = fromText(c.given);
        char text[kAddressTextSize];
        ASSERT_TRUE(formatAddress(&address, text, sizeof text)) << c.given;
        EXPECT_STREQ(text, c.usual) << c.given;
    }
    // A zeroed address has neither family, so it must be refused, and the "x" must give way to an
    // empty text rather than stay behind as stale output.
    SocketAddress unknown{};
    char text[kAddressTextSize] = "x";
    EXPECT_FALSE(formatAddress(&unknown, text, sizeof text));
    EXPECT_STREQ(text, "");
    SocketAddress v6 = fromText("::1");
    // "::1" with its end takes 4 bytes and would fit in 8, so the refusal hangs on the size of the
    // buffer, not on the length of this text.
    char small[8] = "x";
    EXPECT_FALSE(formatAddress(&v6, small, sizeof small));
    EXPECT_STREQ(small, "");
}

TEST(AddressText, SameHostIgnoresPortsButNotFamilies) {
    SocketAddress a = fromText("::1"), b = fromText("::1");
    setAddressPort(&b, htons(2121));
    EXPECT_TRUE(sameHost(&a, &b));
    EXPECT_EQ(addressPort(&b), htons(2121));
    // Both stand for the same IPv4 host, but their families differ, and that alone makes them
    // different peers.
    SocketAddress mapped = fromText("::ffff:127.0.0.1"), v4 = fromText("127.0.0.1");
    EXPECT_FALSE(sameHost(&mapped, &v4));
    EXPECT_FALSE(sameHost(&a, &mapped));
    SocketAddress other = fromText("127.0.0.2");
    EXPECT_FALSE(sameHost(&v4, &other));
    // The lengths have to follow from the family, since fromText leaves the length byte zero.
    EXPECT_EQ(addressLength(&v4), 16);
    EXPECT_EQ(addressLength(&a), 28);
}
