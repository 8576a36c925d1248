/*
 * Converts command texts from UTF-8 to a server's charset and received texts back, through a pair
 * of iconv descriptors that LIB_FTPSetCharset opens and stores on the control handle. Both
 * directions pass plain ASCII, and any text on a handle without a pair, before they reach the
 * shared convert. A pair is stored only after a probe has shown that ASCII survives both ways,
 * which is what makes that shortcut right. The descriptors carry shift state, so two conversions
 * must not use one at the same time.
 */
#include "control/charset.h"

#include <errno.h>
#include <iconv.h>
#include <string.h>

#include "control/response.h"

// In a record held by a handle both descriptors are open; one can equal kNoConversion only while
// LIB_FTPSetCharset is still building the pair.
struct FTPCharset {
    iconv_t toServer;
    iconv_t fromServer;
};

namespace {

// iconv_open reports failure with this value, not with null.
const iconv_t kNoConversion = reinterpret_cast<iconv_t>(-1);

bool plainAscii(const char *text, size_t length) {
    for (size_t at = 0; at < length; at++) {
        if ((unsigned char)text[at] >= 0x80) {
            return false;
        }
    }
    return true;
}

// `length` bytes of `text` through `conversion` into `out`; the bytes written, or -1 with
// errno (EILSEQ, EINVAL: not convertible; E2BIG: no room).
ptrdiff_t convert(iconv_t conversion, const char *text, size_t length, char *out, size_t capacity) {
    // Each text starts from the initial shift state.
    iconv(conversion, nullptr, nullptr, nullptr, nullptr);
    char *in = const_cast<char *>(text);
    size_t inLeft = length;
    char *at = out;
    size_t outLeft = capacity;
    // The second call has no input: it writes whatever returns the output to the initial shift
    // state, which a stateful charset such as ISO-2022-JP needs at the end of a text, and it can
    // run out of room too.
    if (iconv(conversion, &in, &inLeft, &at, &outLeft) == (size_t)-1 ||
        iconv(conversion, nullptr, nullptr, &at, &outLeft) == (size_t)-1) {
        return -1;
    }
    return at - out;
}

// Commands and replies are ASCII: a charset that changes it (UTF-16, EBCDIC) would garble
// every command, not only names.
bool keepsAscii(const FTPCharset *charset) {
    static const char probe[] = "AZaz09 ./-_:;=\"'()[]{}<>*?!#$%&+,@^`|";
    char there[sizeof probe * 4];
    char back[sizeof probe * 4];
    ptrdiff_t thereLength =
        convert(charset->toServer, probe, sizeof probe - 1, there, sizeof there);
    // A failed conversion gives -1, so this comparison rejects it before the length is used as a
    // size below.
    if (thereLength != (ptrdiff_t)(sizeof probe - 1) || memcmp(there, probe, sizeof probe - 1)) {
        return false;
    }
    ptrdiff_t backLength =
        convert(charset->fromServer, there, (size_t)thereLength, back, sizeof back);
    return backLength == thereLength && memcmp(back, probe, sizeof probe - 1) == 0;
}

void closeConversions(FTPCharset *charset) {
    if (charset->toServer != kNoConversion) {
        iconv_close(charset->toServer);
    }
    if (charset->fromServer != kNoConversion) {
        iconv_close(charset->fromServer);
    }
}

// A name converted may take up to four bytes for each byte it had.
constexpr size_t kGrowth = 4;

} // namespace

CharsetOutcome toServerCharset(FTPHandle *control, const char *text, char *out, size_t capacity) {
    size_t length = strlen(text);
    // The zero check also keeps `capacity - 1` from wrapping round to a huge size.
    if (control->charset == nullptr || plainAscii(text, length) || capacity == 0) {
        return CharsetOutcome::Unchanged;
    }
    ptrdiff_t written = convert(control->charset->toServer, text, length, out, capacity - 1);
    if (written < 0) {
        return errno == E2BIG ? CharsetOutcome::TooLong : CharsetOutcome::Unchanged;
    }
    // A NUL would cut the command short of what was asked.
    if (memchr(out, '\0', (size_t)written) != nullptr) {
        return CharsetOutcome::Unchanged;
    }
    out[written] = '\0';
    return CharsetOutcome::Converted;
}

NameOutcome fromServerCharset(FTPHandle *control, const char *text, size_t length,
                              char **converted) {
    if (control->charset == nullptr || plainAscii(text, length)) {
        return NameOutcome::Unchanged;
    }
    // Ten bytes get 41: 40 for iconv and one for the terminator. In Latin-1, for example, the
    // single byte E9 becomes the two bytes C3 A9.
    size_t capacity = length * kGrowth + 1;
    char *out = static_cast<char *>(AllocVec(capacity, MEMF_ANY));
    if (out == nullptr) {
        return NameOutcome::NoMemory;
    }
    ptrdiff_t written = convert(control->charset->fromServer, text, length, out, capacity - 1);
    // `*converted` is set only on success, so after any other outcome the caller has nothing to
    // free.
    if (written < 0 || memchr(out, '\0', (size_t)written) != nullptr) {
        FreeVec(out);
        return NameOutcome::Unconvertible;
    }
    out[written] = '\0';
    *converted = out;
    return NameOutcome::Converted;
}

void releaseCharset(FTPHandle *control) {
    if (control->charset != nullptr) {
        closeConversions(control->charset);
        FreeVec(control->charset);
        control->charset = nullptr;
    }
}

int32_t LIB_FTPSetCharset(LibBase *, FTPHandle *handle, const char *charset) {
    if (handle == nullptr) {
        return 0;
    }
    if (handle->kind != FTPKIND_CONTROL) {
        setFailure(handle, FTPFAIL_USAGE, 0);
        return 0;
    }
    if (charset == nullptr || charset[0] == '\0') {
        releaseCharset(handle);
        setFailure(handle, FTPFAIL_NONE, 0);
        return 1;
    }
    // The new pair is built and probed before the old one is released, so a failure leaves the
    // earlier charset in force.
    FTPCharset *made = static_cast<FTPCharset *>(AllocVec(sizeof(FTPCharset), MEMF_CLEAR));
    if (made == nullptr) {
        setFailure(handle, FTPFAIL_MEMORY, 0);
        return 0;
    }
    made->toServer = iconv_open(charset, "UTF-8");
    made->fromServer = iconv_open("UTF-8", charset);
    bool opened = made->toServer != kNoConversion && made->fromServer != kNoConversion;
    // Read errno before closeConversions can change it; a pair that opened but fails the probe
    // counts as a usage error.
    bool memory = !opened && errno == ENOMEM;
    if (!opened || !keepsAscii(made)) {
        closeConversions(made);
        FreeVec(made);
        if (memory) {
            setFailure(handle, FTPFAIL_MEMORY, 0);
        } else {
            formatResponse(handle, FTPFAIL_USAGE, 0, "Charset not usable for names: %.64s\n",
                           charset);
        }
        return 0;
    }
    releaseCharset(handle);
    handle->charset = made;
    setFailure(handle, FTPFAIL_NONE, 0);
    return 1;
}
