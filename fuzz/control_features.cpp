// parseFeatures on any reply text: the set it makes never reads past the text, every feature
// it lists is found again by its name, and nothing is left behind.
#include <ctype.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "control/features.h"
#include "fuzz/check.h"
#include "skiff/host/exec.h"
#include "skiff/host/testing.h"

using fuzzsupport::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // An exact copy, so that a read past the text is one past the allocation.
    std::string reply(reinterpret_cast<const char *>(data), size);
    size_t before = HostLiveAllocations();
    FTPFeatures *features = parseFeatures(reply.data(), reply.size());
    require(features != nullptr, "memory for the set");
    // Each line's first word, as the parser reads it, is listed.
    // Only an opening line of at least a code and '-' opens a list.
    size_t lineStart = reply.find('\n');
    const bool opens = lineStart != std::string::npos && lineStart >= 4 && reply[3] == '-';
    while (opens && lineStart != std::string::npos && lineStart + 1 < reply.size()) {
        size_t start = lineStart + 1;
        size_t end = reply.find('\n', start);
        std::string line = reply.substr(start, end == std::string::npos ? end : end - start);
        if (line.size() >= 4 && line.compare(0, 3, reply, 0, 3) == 0 && line[3] == ' ') {
            break;
        }
        if (line.size() >= 4 && isdigit((unsigned char)line[0]) &&
            isdigit((unsigned char)line[1]) && isdigit((unsigned char)line[2]) && line[3] == '-') {
            line.erase(0, 4);
        }
        line.erase(std::min(line.find('\0'), line.size()));
        line.erase(line.find_last_not_of(" \t\r") + 1);
        size_t first = line.find_first_not_of(" \t");
        if (first != std::string::npos) {
            std::string name = line.substr(first, line.find_first_of(" \t", first) - first);
            if (!name.empty() && name.find('\0') == std::string::npos) {
                require(featureParams(features, name.c_str()) != nullptr, "listed by name");
            }
        }
        lineStart = end;
    }
    FreeVec(features);
    require(HostLiveAllocations() == before, "nothing left behind");
    return 0;
}
