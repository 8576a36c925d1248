// Which proxy a connection goes through: --proxy URL, else ftp_proxy or ALL_PROXY (either case)
// from the environment, unless NO_PROXY names the host: "*", or a comma-separated list of
// names, each matching that host and the names below it (".example.org" and "example.org"
// alike). An empty --proxy means none, whatever the environment says.
#ifndef SKIFF_CLI_PROXY_CHOICE_H
#define SKIFF_CLI_PROXY_CHOICE_H

#include <functional>
#include <optional>
#include <string>

namespace cli {

using Environment = std::function<std::optional<std::string>(const char *name)>;

// The proxy URL for `host`; empty for none. `given` is --proxy's value when it was given.
std::string chooseProxy(const std::optional<std::string> &given, const std::string &host,
                        const Environment &environment);

// The process environment, for chooseProxy.
std::optional<std::string> processEnvironment(const char *name);

} // namespace cli

#endif
