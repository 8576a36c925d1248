/*
 * Prepares text for output: on a terminal, control characters become question marks, while a file
 * or pipe gets the bytes unchanged. The filter walks the bytes once, copying well-formed UTF-8
 * sequences whole and judging a byte that starts none on its own. Nothing here keeps state between
 * calls, so a sequence split over two calls is not recognised as one.
 */
#include "cli/text.h"

#include <unistd.h>

namespace cli {

namespace {

bool isContinuation(unsigned char byte) {
    return (byte & 0xc0) == 0x80;
}

// The length of the well-formed UTF-8 sequence at the start of `text`, or 0 when there is none
// (overlong forms, surrogates and values past U+10FFFF are not well-formed).
size_t sequenceLength(std::string_view text) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(0);
    size_t length = lead >= 0xc2 && lead <= 0xdf   ? 2
                    : lead >= 0xe0 && lead <= 0xef ? 3
                    : lead >= 0xf0 && lead <= 0xf4 ? 4
                                                   : 0;
    if (length == 0 || text.size() < length) {
        return 0;
    }
    for (size_t i = 1; i < length; ++i) {
        if (!isContinuation(byte(i))) {
            return 0;
        }
    }
    unsigned char second = byte(1);
    // The lead byte narrows the range of the second: ED A0 80 would decode to the surrogate
    // U+D800, so it gives 0.
    if ((lead == 0xe0 && second < 0xa0) || (lead == 0xed && second > 0x9f) ||
        (lead == 0xf0 && second < 0x90) || (lead == 0xf4 && second > 0x8f)) {
        return 0;
    }
    return length;
}

} // namespace

void appendWithoutControlCharacters(std::string &shown, std::string_view text) {
    size_t at = 0;
    while (at < text.size()) {
        auto byte = static_cast<unsigned char>(text[at]);
        if (byte < 0x80) {
            // Line feeds, tabs and escapes are replaced too, so text of several lines must be
            // split before it comes here.
            shown += byte < 0x20 || byte == 0x7f ? '?' : static_cast<char>(byte);
            ++at;
            continue;
        }
        size_t length = sequenceLength(text.substr(at));
        if (length == 0) {
            // A stray 9B becomes a question mark, but a stray E9, as in Latin-1 text, passes
            // unchanged.
            shown += byte <= 0x9f ? '?' : static_cast<char>(byte);
            ++at;
            continue;
        }
        // U+0080 to U+009F are C2 80 to C2 9F.
        bool c1 = byte == 0xc2 && static_cast<unsigned char>(text[at + 1]) <= 0x9f;
        if (c1) {
            shown += '?';
        } else {
            shown.append(text.substr(at, length));
        }
        at += length;
    }
}

std::string withoutControlCharacters(std::string_view text) {
    std::string shown;
    // Each step appends no more bytes than it consumes, so this reservation is enough.
    shown.reserve(text.size());
    appendWithoutControlCharacters(shown, text);
    return shown;
}

void appendPrintable(std::string &out, std::string_view text, bool terminal) {
    if (terminal) {
        appendWithoutControlCharacters(out, text);
    } else {
        out.append(text);
    }
}

bool isTerminal(std::FILE *stream) {
    return isatty(fileno(stream)) != 0;
}

std::string printable(std::string_view text, bool terminal) {
    return terminal ? withoutControlCharacters(text) : std::string(text);
}

std::string printable(std::string_view text, std::FILE *stream) {
    return printable(text, isTerminal(stream));
}

std::string withoutLineEnd(std::string_view text) {
    // Strips every trailing CR and LF, not just one pair; those inside the text stay.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return std::string(text);
}

} // namespace cli
