/* Address records of either family: their text in the usual form (dotted IPv4; IPv6
 * compressed as RFC 5952 says, without brackets), their port, and whether two records name
 * the same host. */
#ifndef SKIFF_CONTROL_ADDRESS_H
#define SKIFF_CONTROL_ADDRESS_H

#include <stddef.h>
#include <stdint.h>

#include "skiff/skiff.h"

/* Room for the longest text formatAddress writes, with its terminator. */
constexpr size_t kAddressTextSize = 46;

/* Writes the address of `address` (not its port) as text. False, with an empty text where
 * there is room, for a family without a record or a `size` below kAddressTextSize. */
bool formatAddress(const SocketAddress *address, char *out, size_t size);

/* Reads a dotted IPv4 or an IPv6 text (no brackets, no port) into `*out`, port 0; null or ""
 * gives a zero record (family 0). False, `*out` untouched, for any other text. */
bool parseAddressText(const char *text, SocketAddress *out);

/* A port number in network byte order. */
uint16_t networkOrder16(uint16_t value);

/* The record's port in network byte order; setting it keeps the address. */
uint16_t addressPort(const SocketAddress *address);
void setAddressPort(SocketAddress *address, uint16_t networkPort);

/* The size of the record for its family: 16, 28, or 0 for a family without one. */
int32_t addressLength(const SocketAddress *address);

/* True when both records are of one family and hold the same address; ports do not count. */
bool sameHost(const SocketAddress *a, const SocketAddress *b);

#endif
