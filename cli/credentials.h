// Who logs in: the URL's user and password first, then the netrc file, then anonymous.
#ifndef SKIFF_CLI_CREDENTIALS_H
#define SKIFF_CLI_CREDENTIALS_H

#include <string>

#include "cli/url.h"

namespace cli {

struct Credentials {
    std::string user;
    std::string password;
    // A password was wanted but there was no terminal to ask on, so it is empty.
    bool passwordMissing = false;
};

// A URL with user and password uses them. A URL with only a user takes that user's password
// from the netrc entry for the host, else asks for it on the terminal without echo (an empty
// password when there is no terminal). A URL without a user takes login and password from the
// netrc entry for the host (or its default entry), else logs in as "anonymous" with the
// password "anonymous@".
Credentials resolveCredentials(const FtpUrl &url);

// Why the netrc file that $NETRC names cannot be read, or empty when it can (or $NETRC is not
// set): a file named on purpose that is missing must not turn into an anonymous login.
std::string netrcProblem();

} // namespace cli

#endif
