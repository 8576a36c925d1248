// Texts from the server on their way to the user. On a terminal every control character (C0,
// DEL and C1) is shown as '?', so that a hostile name or reply cannot drive the terminal.
#ifndef SKIFF_CLI_TEXT_H
#define SKIFF_CLI_TEXT_H

#include <cstdio>
#include <string>
#include <string_view>

namespace cli {

// `text` for `stream`: unchanged for a file or pipe, control characters replaced on a terminal.
std::string printable(std::string_view text, std::FILE *stream);

// Whether `stream` is a terminal; asked once for many texts (a listing), as the answer costs a
// system call.
bool isTerminal(std::FILE *stream);

// `text` for a stream that `terminal` tells is a terminal or not, as above.
std::string printable(std::string_view text, bool terminal);

// Appends printable(text, terminal) to `out`, for output built up without a string per text.
void appendPrintable(std::string &out, std::string_view text, bool terminal);

// `text` with each control character replaced by '?': bytes below 0x20, DEL, the C1 characters
// U+0080 to U+009F written in UTF-8 (one '?' for the two bytes), and the bytes 0x80 to 0x9F that
// are not part of a UTF-8 sequence (which a terminal in an 8-bit mode takes as C1). Other bytes,
// valid UTF-8 or not, stay as they are.
std::string withoutControlCharacters(std::string_view text);

// `text` without the CR and LF characters at its end.
std::string withoutLineEnd(std::string_view text);

} // namespace cli

#endif
