/*
 * Picks a proxy URL by falling through its sources in order and stopping at the first that settles
 * it. Variables are read through the caller's lookup function, and the exclusion list is read only
 * once a proxy is found.
 */
#include "cli/proxy_choice.h"

#include <strings.h>

#include <cstdlib>

namespace cli {

namespace {

// An empty lower-case variable counts as unset; the upper-case value is returned as is, so it may
// be empty.
std::optional<std::string> either(const Environment &environment, const char *lower,
                                  const char *upper) {
    if (auto value = environment(lower); value && !value->empty()) {
        return value;
    }
    return environment(upper);
}

bool endsWithName(const std::string &host, const std::string &name) {
    if (name.size() > host.size()) {
        return false;
    }
    // Host "ftp.example.org" with name "example.org" gives 4, and host[3] is '.', so it matches;
    // "myexample.org" gives 2, and host[1] is 'y', so it doesn't.
    size_t at = host.size() - name.size();
    return strcasecmp(host.c_str() + at, name.c_str()) == 0 &&
           (at == 0 || host[at - 1] == '.' || name[0] == '.');
}

bool excluded(const std::string &host, const std::string &list) {
    for (size_t at = 0; at <= list.size();) {
        size_t end = list.find(',', at);
        if (end == std::string::npos) {
            end = list.size();
        }
        std::string name = list.substr(at, end - at);
        name.erase(0, name.find_first_not_of(" \t"));
        // For an all-blank name npos + 1 wraps to 0, leaving it empty and skipped below.
        name.erase(name.find_last_not_of(" \t") + 1);
        if (name == "*" || (!name.empty() && endsWithName(host, name))) {
            return true;
        }
        at = end + 1;
    }
    return false;
}

} // namespace

std::string chooseProxy(const std::optional<std::string> &given, const std::string &host,
                        const Environment &environment) {
    if (given) {
        return *given;
    }
    std::optional<std::string> proxy = either(environment, "ftp_proxy", "FTP_PROXY");
    if (!proxy || proxy->empty()) {
        proxy = either(environment, "all_proxy", "ALL_PROXY");
    }
    if (!proxy || proxy->empty()) {
        return "";
    }
    std::optional<std::string> none = either(environment, "no_proxy", "NO_PROXY");
    return none && excluded(host, *none) ? "" : *proxy;
}

std::optional<std::string> processEnvironment(const char *name) {
    const char *value = std::getenv(name);
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

} // namespace cli
