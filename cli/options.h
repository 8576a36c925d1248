// The command line: options (anywhere before "--"), then the steps of the run: a URL with its
// command and arguments, further commands on the same connection after a lone ";", or several
// URLs in a row, each with its default command.
#ifndef SKIFF_CLI_OPTIONS_H
#define SKIFF_CLI_OPTIONS_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cli {

enum class ProgressChoice { automatic, on, off };

// TLS on ftp:// URLs: AUTH TLS tried (the clear connection kept when the server refuses it),
// required, or never asked for.
enum class TlsChoice { attempt, required, never };

// One command of the run. `url` is empty for a command after ";", which runs on the connection
// and in the folder of the one before it.
struct Step {
    std::string url;
    std::string command; // empty: chosen from the URL's path
    std::vector<std::string> arguments;
};

struct Invocation {
    bool help = false;
    bool version = false;
    bool verbose = false;
    bool quiet = false;
    bool active = false;
    bool noEpsv = false;              // plain PASV instead of extended passive (on IPv4)
    std::string activeAddress;        // --active-address: announced in PORT/EPRT (behind a NAT)
    uint32_t portRange = 0;           // --port-range A-B as A | B << 16; 0: any port
    std::optional<std::string> proxy; // --proxy URL ("" for none); unset: the environment's
    int family = 0; // 4 or 6 after -4 or -6: addresses of that family only; 0: either
    bool ascii = false;
    bool resume = false;
    ProgressChoice progress = ProgressChoice::automatic;
    TlsChoice tls = TlsChoice::attempt;
    bool insecure = false;           // -k: no verification of the server's certificate
    std::string caFile;              // --cacert
    std::string caPath;              // --capath
    std::string certFile;            // --cert: the client's TLS certificate (PEM)
    std::string keyFile;             // --key: its private key (PEM); empty: in the --cert file
    int timeoutSeconds = 60;         // 0: no limit
    int64_t maxTimeMilliseconds = 0; // the whole run after the local checks; 0: no limit
    int keepAliveSeconds = 60;       // NOOP on a control connection quiet that long in a transfer
    int replyTimeoutSeconds = 120;   // the wait for any one reply, the library's default
    int hostCommand = 0;             // --host-command: FTP_HOST_NEVER, _LISTED or _ALWAYS
    bool noClobber = false;          // never overwrite a local file
    bool verify = false;             // get, put and mirror compare digests with the server's
    bool remoteTime = false;         // a download takes the remote file's time (MDTM)
    bool createDirs = false;         // put makes the remote folders it needs
    bool onlyNewer = false;          // mirror moves only what differs in size or is newer
    bool checksum = false;           // mirror compares digests where size and time agree
    bool deleteExtra = false;        // mirror removes what the source does not have
    bool dryRun = false;             // mirror prints what it would do and changes nothing
    bool followLinks = false;        // mget, mput and mirror follow links instead of reporting them
    int64_t limitRate = 0;           // --limit-rate, bytes a second; 0: none
    int retries = 0;                 // --retry: tries after the first for a failure worth retrying
    int parallel = 1;                // -P: connections for the files of mget, mput and mirror
    int segments = 1;                // get --segments: ranges of a file over as many connections
    std::string charset;             // --charset: the server's charset for names; empty: bytes
    std::string outputDir;           // -O: the local folder downloads go to; empty: the working one
    std::vector<Step> steps;         // at least one
};

// Fills `invocation` from argv; false with a one-line reason in `error`. With --help or
// --version nothing else is required.
bool parseArguments(int argc, char **argv, Invocation &invocation, std::string &error);

// The --help text.
const char *usageText();

} // namespace cli

#endif
