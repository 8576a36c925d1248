// The exit status of the skiff tool, as documented in --help and the README.
#ifndef SKIFF_CLI_EXIT_CODES_H
#define SKIFF_CLI_EXIT_CODES_H

namespace cli {

enum ExitCode {
    exitOk = 0,
    exitNoLibrary = 1, // skiff.library could not be opened
    exitUsage = 2,     // bad options, URL or command
    exitConnect = 3,   // no connection, or the server refused the session
    exitLogin = 4,     // the server refused the user or the password
    exitFailed = 5,    // a command or transfer failed
    exitTimedOut = 6,  // the server did not answer within --timeout, or --max-time passed
};

} // namespace cli

#endif
