/* The data port of a server's reply to "PASV" or "EPSV", read from the reply text alone (no
 * socket), so that both parsers can be tested and fuzzed on bytes. */
#ifndef SKIFF_DATA_PASSIVE_REPLY_H
#define SKIFF_DATA_PASSIVE_REPLY_H

#include <stdint.h>

/* A reply holding "(h1,h2,h3,h4,p1,p2)", each field leading decimal digits worth 0..255:
 * true with p1 * 256 + p2 in network byte order in `*port`. The address must be well-formed
 * but is not used: data connections go to the control connection's peer. */
bool passivePort(const char *reply, uint16_t *port);

/* A reply holding "(<d><d><d>port<d>)", <d> one character from '!' to '~' other than a
 * digit, the same all four times, and port 1..65535 in decimal: true with the port in network
 * byte order in `*port`. Anything else (no parenthesis, delimiters missing or unlike, an
 * address between the first two, no port, port 0 or above 65535, no closing parenthesis) is
 * false. */
bool extendedPassivePort(const char *reply, uint16_t *port);

#endif
