#include "cli/verify.h"

#include <stdio.h>

#include <memory>

#include <openssl/evp.h>
#include <zlib.h>

#include "cli/report.h"
#include "skiff/skiff.h"

namespace cli {

namespace {

std::string hex(const unsigned char *bytes, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < length; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

const EVP_MD *digestOf(const std::string &algorithm) {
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

std::string localDigest(const std::string &local, const std::string &algorithm) {
    const EVP_MD *md = digestOf(algorithm);
    if (md == nullptr && algorithm != "CRC32") {
        return "";
    }
    std::unique_ptr<FILE, int (*)(FILE *)> file(fopen(local.c_str(), "rb"), fclose);
    if (!file) {
        return "";
    }
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX *)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (md != nullptr && (!context || EVP_DigestInit_ex(context.get(), md, nullptr) != 1)) {
        return "";
    }
    uLong crc = crc32(0L, Z_NULL, 0);
    unsigned char buffer[65536];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, file.get())) > 0) {
        if (md != nullptr) {
            EVP_DigestUpdate(context.get(), buffer, got);
        } else {
            crc = crc32(crc, buffer, (uInt)got);
        }
    }
    if (ferror(file.get())) {
        return "";
    }
    if (md == nullptr) {
        char text[9];
        snprintf(text, sizeof text, "%08lx", crc);
        return text;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) {
        return "";
    }
    return hex(digest, length);
}

Verdict compareDigests(Session &session, const std::string &remote, const std::string &local) {
    char result[200];
    if (FTPChecksum(session.handle(), remote.c_str(), nullptr, 0, -1, result, sizeof result) != 1) {
        int32_t detail = 0;
        int32_t kind = FTPLastFailure(session.handle(), &detail);
        // No digest command listed, or the one tried not known to the server.
        bool unknown =
            kind == FTPFAIL_USAGE || (kind == FTPFAIL_SERVER && detail >= 500 && detail <= 504);
        return unknown ? Verdict::unavailable : Verdict::failed;
    }
    std::string text = result;
    size_t blank = text.find(' ');
    std::string mine = localDigest(local, text.substr(0, blank));
    if (mine.empty()) {
        return Verdict::failed;
    }
    return mine == text.substr(blank + 1) ? Verdict::same : Verdict::different;
}

ExitCode verifiedMove(Session &session, const std::string &what, const std::string &remote,
                      const std::string &local, const Invocation &invocation,
                      const std::function<ExitCode()> &move,
                      const std::function<ExitCode()> &again) {
    ExitCode code = move();
    if (code != exitOk || !invocation.verify) {
        return code;
    }
    for (bool retried = false;; retried = true) {
        switch (compareDigests(session, remote, local)) {
        case Verdict::same:
            return exitOk;
        case Verdict::unavailable:
            if (session.firstDigestsMissing()) {
                reportError("the server offers no digest; --verify checks nothing here");
            }
            return exitOk;
        case Verdict::failed:
            return session.fail(what + ": digest");
        case Verdict::different:
            break;
        }
        if (retried) {
            reportError(what + ": the server's digest still differs from the local file's");
            return exitFailed;
        }
        if (code = again(); code != exitOk) {
            return code;
        }
    }
}

} // namespace cli
