#include "cli/options.h"

#include <charconv>
#include <string_view>
#include <utility>

namespace cli {

namespace {

bool parseSeconds(std::string_view text, int &seconds) {
    int value = 0;
    auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || status != std::errc() || end != text.data() + text.size() || value < 0 ||
        value > 86400) {
        return false;
    }
    seconds = value;
    return true;
}

// Applies a flag that takes no value; false when `name` is none.
bool applyFlag(std::string_view name, Invocation &invocation) {
    if (name == "-h" || name == "--help") {
        invocation.help = true;
    } else if (name == "--version") {
        invocation.version = true;
    } else if (name == "-v" || name == "--verbose") {
        invocation.verbose = true;
    } else if (name == "-q" || name == "--quiet") {
        invocation.quiet = true;
    } else if (name == "--active") {
        invocation.active = true;
    } else if (name == "--no-epsv") {
        invocation.noEpsv = true;
    } else if (name == "-4") {
        invocation.family = 4;
    } else if (name == "-6") {
        invocation.family = 6;
    } else if (name == "--ascii") {
        invocation.ascii = true;
    } else if (name == "-C" || name == "--continue") {
        invocation.resume = true;
    } else if (name == "--progress") {
        invocation.progress = ProgressChoice::on;
    } else if (name == "--no-progress") {
        invocation.progress = ProgressChoice::off;
    } else if (name == "--ssl-reqd") {
        invocation.tls = TlsChoice::required;
    } else if (name == "--no-ssl") {
        invocation.tls = TlsChoice::never;
    } else if (name == "-k" || name == "--insecure") {
        invocation.insecure = true;
    } else {
        return false;
    }
    return true;
}

} // namespace

bool parseArguments(int argc, char **argv, Invocation &invocation, std::string &error) {
    invocation = Invocation{};
    std::vector<std::string> positional;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view argument = argv[i];
        if (optionsEnded || argument.size() < 2 || argument[0] != '-') {
            positional.emplace_back(argument);
            continue;
        }
        if (argument == "--") {
            optionsEnded = true;
            continue;
        }
        // --timeout and --max-time take seconds, as the next argument or after '='.
        bool taken = false;
        for (auto [name, seconds] :
             {std::pair{std::string_view("--timeout"), &invocation.timeoutSeconds},
              std::pair{std::string_view("--max-time"), &invocation.maxTimeSeconds}}) {
            if (argument != name && !(argument.starts_with(name) && argument[name.size()] == '=')) {
                continue;
            }
            std::string_view value;
            if (argument.size() > name.size()) {
                value = argument.substr(name.size() + 1);
            } else if (i + 1 < argc) {
                value = argv[++i];
            } else {
                error = std::string(name) + " needs a number of seconds";
                return false;
            }
            if (!parseSeconds(value, *seconds)) {
                error = std::string(name) + " needs a number of seconds from 0 to 86400";
                return false;
            }
            taken = true;
        }
        // --cacert and --capath take a path, the same two ways.
        for (auto [name, path] : {std::pair{std::string_view("--cacert"), &invocation.caFile},
                                  std::pair{std::string_view("--capath"), &invocation.caPath}}) {
            if (taken || (argument != name &&
                          !(argument.starts_with(name) && argument[name.size()] == '='))) {
                continue;
            }
            if (argument.size() > name.size()) {
                *path = argument.substr(name.size() + 1);
            } else if (i + 1 < argc) {
                *path = argv[++i];
            } else {
                error = std::string(name) + " needs a path";
                return false;
            }
            if (path->empty()) {
                error = std::string(name) + " needs a path";
                return false;
            }
            taken = true;
        }
        if (taken) {
            continue;
        }
        if (applyFlag(argument, invocation)) {
            continue;
        }
        // Bundled short flags: -vC is -v -C.
        bool bundled = argument[1] != '-';
        for (size_t k = 1; bundled && k < argument.size(); ++k) {
            bundled = applyFlag(std::string{'-', argument[k]}, invocation);
        }
        if (!bundled) {
            error = "unknown option '" + std::string(argument) + "'";
            return false;
        }
    }
    if (invocation.help || invocation.version) {
        return true;
    }
    if (positional.empty()) {
        error = "no URL given";
        return false;
    }
    invocation.url = positional[0];
    if (positional.size() > 1) {
        invocation.command = positional[1];
        invocation.arguments.assign(positional.begin() + 2, positional.end());
    }
    return true;
}

const char *usageText() {
    return R"(Usage: skiff [options] URL [COMMAND [ARGS]]

URL is ftp://[user[:password]@]host[:port][/path], percent-encoded where needed; ftps://
speaks TLS from the first byte (implicit TLS, port 990 by default), and on ftp:// TLS is asked
for with AUTH TLS first, going on in the clear (with a note) only when the server refuses it.
The server's certificate is verified against the system's trusted certificates and the host
name or address of the URL. The path is
the folder the commands work in, relative to the login folder (%2F at its start makes it
absolute). When it does not end in '/' and a command's file argument is left out (get, put's
REMOTE, size, mdtm, rm, mkdir, rmdir), its last part is that file and the rest the folder.
Without a user in the URL the credentials come from ~/.netrc ($NETRC), else the login is
anonymous; a user without a password is asked for one on the terminal.

Commands:
  ls [DIR]                  names in the folder
  dir [DIR]                 long listing: type, permissions, size, date, name -> target
  get [REMOTE [LOCAL]]      download to LOCAL, a file or folder (default: the remote name)
  put LOCAL [REMOTE]        upload (REMOTE defaults to the local file's name)
  mkdir DIR, rmdir DIR, rm FILE, mv FROM TO
  size FILE                 size in bytes
  mdtm FILE                 modification time as the server gives it (YYYYMMDDhhmmss)
  pwd, syst                 working folder, system type
  site ARGS..., help, feat  print the server's final reply line
Without a command: dir when the URL's path names a folder, get when it names a file.

Examples:
  skiff ftp://ftp.example.org/pub/                  long listing of pub
  skiff ftp://ftp.example.org/pub/notes.txt         download notes.txt here
  skiff -C ftp://bob@files.example/in/ put big.iso  upload, resuming what is there
  skiff --ssl-reqd --cacert ca.pem ftp://bob@files.example/in/  TLS or nothing
  skiff ftp://[2001:db8::21]:2121/pub/ ls           names in pub, over IPv6

Options:
  -v, --verbose          print every status message of the library (the password as "PASS")
      --active           active mode (the server connects back: PORT, on IPv6 EPRT)
                         instead of passive (EPSV, then PASV if the server knows no EPSV)
      --no-epsv          passive mode with PASV straight away (IPv6 needs EPSV still)
  -4, -6                 connect over IPv4 only, or IPv6 only
      --ascii            transfer files as text (type A) instead of binary (type I)
  -C, --continue         resume: get appends to the local file, put to the remote file
      --timeout SECONDS  limit of every network wait (connect, send, receive); default 60,
                         0 for none
      --max-time SECONDS limit of the whole operation (connect, login, command); default
                         none (0)
      --progress         show the progress bar on a terminal, even with -q
      --no-progress      never show the progress bar
  -q, --quiet            no progress bar and no transfer summary
      --ssl-reqd         TLS required: a server that refuses AUTH TLS ends the run (exit 3)
      --no-ssl           never ask for TLS on ftp:// URLs
      --cacert FILE      trust the certificates in FILE (PEM) instead of the system's
      --capath DIR       trust the hashed certificates in DIR instead of the system's
  -k, --insecure         do not verify the server's certificate (TLS still encrypts)
  -h, --help             this text
      --version          the version of skiff.library

Exit status:
  0  success
  1  skiff.library could not be opened
  2  usage error (options, URL, command or arguments)
  3  no connection to the server, the server refused the session, or TLS failed (a
     certificate that cannot be verified, a required TLS that the server refuses)
  4  login refused
  5  a command or transfer failed (the server's last reply goes to stderr)
  6  the server did not answer within --timeout, or --max-time passed
)";
}

} // namespace cli
