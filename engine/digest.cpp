/*
 * Hashes a local file through its descriptor and compares the result with the digest the server
 * reports for the remote file. compare_digests asks the server first, because the reply names the
 * algorithm; that name then selects an OpenSSL digest or zlib's CRC-32 in local_digest. An empty
 * string from local_digest means that no digest could be made, and compare_digests turns it into
 * failed rather than different.
 */
#include "skiff/engine/digest.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include <openssl/evp.h>
#include <zlib.h>

#include "skiff/skiff.hpp"

namespace skiff::engine {

namespace {

std::string hex(const unsigned char *bytes, std::size_t length) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// Names match exactly, case included. CRC32 gives nullptr as an unknown name does, so local_digest
// has to tell the two apart.
const EVP_MD *digestOf(std::string_view algorithm) {
    if (algorithm == "SHA-512") {
        return EVP_sha512();
    }
    if (algorithm == "SHA-256") {
        return EVP_sha256();
    }
    if (algorithm == "SHA-1") {
        return EVP_sha1();
    }
    if (algorithm == "MD5") {
        return EVP_md5();
    }
    return nullptr;
}

} // namespace

std::string local_digest(int fd, std::string_view algorithm) {
    const EVP_MD *md = digestOf(algorithm);
    if (md == nullptr && algorithm != "CRC32") {
        return "";
    }
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX *)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (md != nullptr && (!context || EVP_DigestInit_ex(context.get(), md, nullptr) != 1)) {
        return "";
    }
    uLong crc = crc32(0L, Z_NULL, 0);
    std::vector<unsigned char> buffer(65536);
    for (off_t at = 0;;) {
        // Reading at an explicit offset covers the file from byte 0 wherever the descriptor's
        // position stands, and leaves that position unchanged.
        ssize_t got = pread(fd, buffer.data(), buffer.size(), at);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return "";
        }
        if (got == 0) {
            break;
        }
        at += got;
        if (md != nullptr) {
            EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(got));
        } else {
            crc = crc32(crc, buffer.data(), static_cast<uInt>(got));
        }
    }
    if (md == nullptr) {
        char text[9];
        // Zero padding keeps leading zeros: a CRC of 0x1a2b becomes "00001a2b", eight digits plus
        // the NUL in 9 bytes.
        std::snprintf(text, sizeof text, "%08lx", crc);
        return text;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) {
        return "";
    }
    return hex(digest, length);
}

digest_verdict compare_digests(FTPHandle *connection, const std::string &remote, int fd) {
    char result[200];
    if (FTPChecksum(connection, remote.c_str(), nullptr, 0, -1, result, sizeof result) != 1) {
        int32_t detail = 0;
        int32_t kind = FTPLastFailure(connection, &detail);
        // No digest command listed, or the one tried not known to the server.
        bool unknown =
            kind == FTPFAIL_USAGE || (kind == FTPFAIL_SERVER && detail >= 500 && detail <= 504);
        return unknown ? digest_verdict::unavailable : digest_verdict::failed;
    }
    // "NAME hex", as the library gives it.
    const std::string_view text = result;
    // "SHA-256 ab12" splits into the algorithm "SHA-256" and the digest "ab12"; without a blank
    // there is nothing to compare.
    const std::size_t blank = text.find(' ');
    if (blank == std::string_view::npos) {
        return digest_verdict::failed;
    }
    const std::string mine = local_digest(fd, text.substr(0, blank));
    if (mine.empty()) {
        return digest_verdict::failed;
    }
    return mine == text.substr(blank + 1) ? digest_verdict::same : digest_verdict::different;
}

} // namespace skiff::engine
