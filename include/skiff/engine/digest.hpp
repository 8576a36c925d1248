/* Content compared by digest: the local file's computed here (OpenSSL EVP, zlib's CRC32),
 * the server's asked for with the library's digest call in the server's choice of algorithm. */
#ifndef SKIFF_ENGINE_DIGEST_HPP
#define SKIFF_ENGINE_DIGEST_HPP

#include <string>
#include <string_view>

#include "skiff/skiff.h"

namespace skiff::engine {

/* The digest of the open file `fd`, read from its start, in `algorithm` ("SHA-512",
 * "SHA-256", "SHA-1", "MD5", "CRC32") as lower-case hex (CRC32 as eight digits); empty for
 * another algorithm or a file that cannot be read. */
std::string local_digest(int fd, std::string_view algorithm);

enum class digest_verdict {
    same,
    different,
    unavailable, /* the server offers no digest command, or does not know the one it listed */
    failed,      /* no digest from the server (a reply that is none), or none of the local file */
};

/* Compares the server's digest of `remote` with the local file's (`fd`); the failure stays
 * on the connection as the library recorded it. */
digest_verdict compare_digests(FTPHandle *connection, const std::string &remote, int fd);

} // namespace skiff::engine

#endif
