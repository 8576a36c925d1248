#include "cli/text.h"

#include <unistd.h>

namespace cli {

std::string printable(std::string_view text, std::FILE *stream) {
    std::string shown(text);
    if (isatty(fileno(stream))) {
        for (char &c : shown) {
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                c = '?';
            }
        }
    }
    return shown;
}

std::string withoutLineEnd(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return std::string(text);
}

} // namespace cli
