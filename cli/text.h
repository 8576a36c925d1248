// Texts from the server on their way to the user. On a terminal every control character (and
// DEL) is shown as '?', so that a hostile name or reply cannot drive the terminal.
#ifndef SKIFF_CLI_TEXT_H
#define SKIFF_CLI_TEXT_H

#include <cstdio>
#include <string>
#include <string_view>

namespace cli {

// `text` for `stream`: unchanged for a file or pipe, control characters replaced on a terminal.
std::string printable(std::string_view text, std::FILE *stream);

// `text` without the CR and LF characters at its end.
std::string withoutLineEnd(std::string_view text);

} // namespace cli

#endif
