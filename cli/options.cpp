/*
 * Turns argv into an Invocation and holds the help text that describes the accepted syntax. One
 * pass from left to right stores option values straight into the Invocation and collects the
 * remaining words in a list. Checks that need the whole line run only after that pass, and the
 * collected words are then cut into steps, so options may stand before, between or after the
 * commands. The loop index is shared with the helper that fetches option values, which moves it on
 * when a value is the next argument. The first problem found ends the parse with a one-line reason
 * and leaves the Invocation partly filled.
 */
#include "cli/options.h"

#include <arpa/inet.h>

#include <charconv>
#include <optional>
#include <string_view>
#include <utility>

#include "cli/rate_limit.h"
#include "skiff/skiff.h"

namespace cli {

namespace {

// Accepts whole seconds from 0 to 86400 with nothing before or after the digits; `seconds` is
// written only on success, so a failed parse leaves the default in place.
bool parseSeconds(std::string_view text, int &seconds) {
    int value = 0;
    // from_chars skips no blanks and takes no leading '+', so " 5" and "+5" fail. It stops without
    // an error at the first character that does not fit, hence the comparison of `end` below.
    auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), value);
    // "30s" gives value 30 and a clean status, but `end` points at the 's', so it is refused. A
    // number too large for int shows up in `status`, not in `value`.
    if (text.empty() || status != std::errc() || end != text.data() + text.size() || value < 0 ||
        value > 86400) {
        return false;
    }
    seconds = value;
    return true;
}

// Seconds with an optional fraction ("0.5"), to the millisecond above it.
bool parseMilliseconds(std::string_view text, int64_t &milliseconds) {
    // Without a point `point` is npos, and substr(0, npos) is the whole text, so "5" goes through
    // the same parseSeconds call as the "0" of "0.5". ".5" fails there because its whole part is
    // empty.
    size_t point = text.find('.');
    int whole = 0;
    if (!parseSeconds(text.substr(0, point), whole)) {
        return false;
    }
    // Widened to 64 bits before multiplying, so the product has the type of the result.
    int64_t value = int64_t{whole} * 1000;
    if (point != std::string_view::npos) {
        std::string_view digits = text.substr(point + 1);
        // The loop below subtracts '0' without looking at the character, so all that is not a
        // digit has to be refused first. This also catches a second point ("1.2.3") and, through
        // the empty check, a trailing one ("5.").
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
            return false;
        }
        int64_t fraction = 0;
        // `scale` is the weight of the last digit read, in milliseconds, and falls 1000, 100, 10,
        // 1. "1.2345" adds 200, 30 and 4, then the 5 finds scale 1 and adds one more: 1000 + 235 =
        // 1235.
        int64_t scale = 1000;
        for (char digit : digits) {
            if (scale > 1) {
                scale /= 10;
                fraction += (digit - '0') * scale;
            } else if (digit != '0') {
                fraction += 1; // finer than a millisecond: rounded up
                // One non-zero digit settles the rounding; going on would add 1 for each further
                // one. Rounding up also keeps "0.0001" at 1 ms instead of 0, which would mean no
                // limit.
                break;
            }
        }
        value += fraction;
    }
    // parseSeconds has only bounded the whole part. "86400.5" passes it and comes to 86400500
    // here, past the limit of 86400000.
    if (value > int64_t{86400} * 1000) {
        return false;
    }
    milliseconds = value;
    return true;
}

// Same scheme as parseSeconds with the bounds 1 and 16: the whole text has to be the number, and
// `segments` keeps its earlier value on failure.
bool parseSegments(std::string_view text, int &segments) {
    int value = 0;
    auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || status != std::errc() || end != text.data() + text.size() || value < 1 ||
        value > 16) {
        return false;
    }
    segments = value;
    return true;
}

// A dotted IPv4 or an IPv6 address, without brackets or port.
bool isAddress(const std::string &text) {
    // Sixteen bytes hold an IPv6 address, the larger of the two results; the contents are dropped,
    // as only the verdict of inet_pton counts.
    unsigned char bytes[16];
    // inet_pton returns 1 only for a valid address; 0 (not an address) and -1 (unsupported family)
    // both count as no. Host names fail too, since nothing is looked up here.
    return inet_pton(AF_INET, text.c_str(), bytes) == 1 ||
           inet_pton(AF_INET6, text.c_str(), bytes) == 1;
}

// "A-B", two ports with A <= B, as A | B << 16.
bool parsePortRange(std::string_view text, uint32_t &range) {
    // Splits at the first dash. In "1-2-3" the second part is "2-3", whose parse stops at the dash
    // and is refused below.
    size_t dash = text.find('-');
    if (dash == std::string_view::npos) {
        return false;
    }
    // Unsigned, so from_chars takes no minus sign in either part.
    uint32_t low = 0, high = 0;
    std::string_view first = text.substr(0, dash), second = text.substr(dash + 1);
    auto [lowEnd, lowStatus] = std::from_chars(first.data(), first.data() + first.size(), low);
    auto [highEnd, highStatus] =
        std::from_chars(second.data(), second.data() + second.size(), high);
    // The bounds are chained: low <= high and high <= 65535 keep both ports within 16 bits, which
    // the packing below relies on. With low at least 1 the packed value can't be 0, the value that
    // stands for any port.
    if (first.empty() || second.empty() || lowStatus != std::errc() || highStatus != std::errc() ||
        lowEnd != first.data() + first.size() || highEnd != second.data() + second.size() ||
        low < 1 || low > high || high > 65535) {
        return false;
    }
    // The shift binds tighter than the bitwise or: "1024-2047" becomes 0x0400 | 0x07FF << 16 =
    // 0x07FF0400, the low port in the lower half.
    range = low | high << 16;
    return true;
}

// Whether `argument` is the option `name`, as "NAME VALUE" or "NAME=VALUE".
bool namesOption(std::string_view argument, std::string_view name) {
    // Indexing is within bounds because equality is tested first: an argument that starts with
    // `name` and differs from it is longer. Demanding '=' at that place keeps a longer option from
    // matching a shorter one that is its prefix.
    return argument == name || (argument.starts_with(name) && argument[name.size()] == '=');
}

// The value of option `name` (see namesOption): after '=', else the next argument, which is
// then taken; nullopt when there is none.
std::optional<std::string_view> optionValue(std::string_view argument, std::string_view name,
                                            int &i, int argc, char **argv) {
    // Relies on namesOption having matched, so a longer argument has '=' right after the name.
    // "--proxy=" yields an empty value here, not nullopt; callers can thus tell an empty value
    // from a missing one.
    if (argument.size() > name.size()) {
        return argument.substr(name.size() + 1);
    }
    if (i + 1 < argc) {
        // Moves the caller's loop index on, so the value is not read again as an option or a
        // command word. The next argument is taken whatever it looks like, even with a leading
        // dash.
        return std::string_view(argv[++i]);
    }
    return std::nullopt;
}

// Applies a flag that takes no value; false when `name` is none.
bool applyFlag(std::string_view name, Invocation &invocation) {
    // Called with a whole argument and also with single letters of a bundle as "-x", so a short
    // flag added here works in bundles too.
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
        // -4 and -6 share one field, so the later of the two wins; the same holds for the progress
        // pair and the TLS pair below.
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
    } else if (name == "--verify") {
        invocation.verify = true;
    } else if (name == "--no-clobber") {
        invocation.noClobber = true;
    } else if (name == "-R" || name == "--remote-time") {
        invocation.remoteTime = true;
    } else if (name == "--create-dirs") {
        invocation.createDirs = true;
    } else if (name == "--only-newer") {
        invocation.onlyNewer = true;
    } else if (name == "--checksum") {
        invocation.checksum = true;
    } else if (name == "--delete") {
        invocation.deleteExtra = true;
    } else if (name == "--dry-run") {
        invocation.dryRun = true;
    } else if (name == "--follow-links") {
        invocation.followLinks = true;
    } else {
        return false;
    }
    return true;
}

bool isUrl(std::string_view text) {
    constexpr std::string_view scheme = "ftp://";
    if (text.size() < scheme.size()) {
        return false;
    }
    for (size_t i = 0; i < scheme.size(); ++i) {
        char c =
            text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
        if (c != scheme[i]) {
            return false;
        }
    }
    return true;
}

// A flag of the command it follows rather than of the tool: "get -r", "mirror -R", "rm -r",
// "mkdir -p".
bool isCommandFlag(const std::vector<std::string> &positional, size_t segmentStart,
                   std::string_view argument) {
    // Right after a ';', or before the first word, the current segment has no command yet that a
    // flag could belong to.
    if (positional.size() <= segmentStart) {
        return false;
    }
    // The command word: after the URL in the first segment, first in the others.
    size_t commandAt = segmentStart == 0 ? 1 : segmentStart;
    // The command has to be the last word so far, so the flag counts only directly after it. In
    // "URL mirror -R -R" the first -R belongs to mirror; it makes the list one longer, and the
    // second becomes the tool's --remote-time.
    if (positional.size() != commandAt + 1) {
        return false;
    }
    const std::string &command = positional[commandAt];
    // These flags stay in the word list and reach the step as its first argument: "get -r dir"
    // gives the command "get" with the arguments "-r" and "dir".
    return (argument == "-r" && (command == "get" || command == "put" || command == "rm")) ||
           (argument == "-R" && command == "mirror") || (argument == "-p" && command == "mkdir");
}

// Cuts the words after the options into steps; false with a reason in `error`.
bool splitSteps(const std::vector<std::string> &positional, Invocation &invocation,
                std::string &error) {
    if (positional.empty()) {
        error = "no URL given";
        return false;
    }
    if (!isUrl(positional[0]) && positional[0] != ";") {
        // Not a URL: parseFtpUrl says why later; keep the words as they are.
    }
    // Several URLs in a row: each one a step with its default command.
    if (positional.size() > 1 && isUrl(positional[1])) {
        // A URL as second word decides the form for the whole line, so the words are all held to
        // it, the first included; a ';' or a command among them is an error.
        for (const std::string &word : positional) {
            if (!isUrl(word)) {
                error = "several URLs take no commands: '" + word + "'";
                return false;
            }
            // The empty command stands for the default one, chosen from the URL's path.
            invocation.steps.push_back({word, "", {}});
        }
        return true;
    }
    Step step;
    // Only the first step carries the URL. For "URL ls ; cd a" the result is {URL, ls} and {empty,
    // cd, [a]}.
    step.url = positional[0];
    bool wantCommand = true; // the next word names a command
    // True until the first ';'. It allows the first segment to be a URL alone, which leaves its
    // command empty for the default; later segments have no URL to choose one from and must name a
    // command.
    bool first = true;
    for (size_t i = 1; i < positional.size(); ++i) {
        const std::string &word = positional[i];
        if (word == ";") {
            // Reached at the second of two separators in a row, as in "URL ls ; ; pwd".
            if (!first && step.command.empty()) {
                error = "an empty command between ';'";
                return false;
            }
            invocation.steps.push_back(step);
            // Starts afresh so that neither arguments nor the URL carry over; the empty URL marks
            // a step that goes on with the connection before it.
            step = Step{};
            wantCommand = true;
            first = false;
            continue;
        }
        if (wantCommand) {
            step.command = word;
            wantCommand = false;
        } else {
            step.arguments.push_back(word);
        }
    }
    // The loop stores a step only when it meets a ';', so the last one is checked and stored here.
    // A line ending in ';' has an empty step left over and fails.
    if (!first && step.command.empty()) {
        error = "no command after the last ';'";
        return false;
    }
    invocation.steps.push_back(step);
    return true;
}

} // namespace

// Options are handled as they are met, so when one is repeated the later value replaces the
// earlier. `error` is written only when the result is false, and the caller should use
// `invocation` only when it is true.
bool parseArguments(int argc, char **argv, Invocation &invocation, std::string &error) {
    // Puts all defaults back, so nothing from an earlier call remains.
    invocation = Invocation{};
    std::vector<std::string> positional;
    size_t segmentStart = 0; // where the words of the current command begin
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        // A view into argv, without a copy; it still shows the option itself after `i` has moved
        // on to the value, so the later name tests in the same round stay valid.
        std::string_view argument = argv[i];
        // A lone "-" is shorter than two characters and so stays a word, as get and put need it
        // for standard output and input. The command flag test has to come before the option
        // tests, else the -R of "mirror -R" would be taken as --remote-time.
        if (optionsEnded || argument.size() < 2 || argument[0] != '-' ||
            isCommandFlag(positional, segmentStart, argument)) {
            positional.emplace_back(argument);
            if (argument == ";") {
                // The index the next word will get: after "URL ls ;" it is 3, where the next
                // command word will stand. isCommandFlag depends on it.
                segmentStart = positional.size();
            }
            continue;
        }
        if (argument == "--") {
            // From here on words are positional even with a leading dash, which allows file names
            // such as "-x"; a ';' still separates commands.
            optionsEnded = true;
            continue;
        }
        // --timeout and --max-time take seconds, as the next argument or after '='; --max-time
        // also a fraction of one.
        bool taken = false;
        for (std::string_view name :
             {"--timeout", "--max-time", "--keep-alive", "--reply-timeout"}) {
            if (!namesOption(argument, name)) {
                continue;
            }
            std::optional<std::string_view> given = optionValue(argument, name, i, argc, argv);
            if (!given) {
                error = std::string(name) + " needs a number of seconds";
                return false;
            }
            std::string_view value = *given;
            // For --max-time this falls through to the reply time-out's address, but the pointer
            // is then not used: the condition below picks parseMilliseconds and its own field.
            int *seconds = name == "--timeout"      ? &invocation.timeoutSeconds
                           : name == "--keep-alive" ? &invocation.keepAliveSeconds
                                                    : &invocation.replyTimeoutSeconds;
            if (name == "--max-time" ? !parseMilliseconds(value, invocation.maxTimeMilliseconds)
                                     : !parseSeconds(value, *seconds)) {
                error = std::string(name) + " needs a number of seconds from 0 to 86400";
                return false;
            }
            // No `continue` here, as it would only go on with the loop over names; `taken` carries
            // the match out to the end of the round.
            taken = true;
        }
        // --segments takes a count, the same two ways.
        if (namesOption(argument, "--segments")) {
            // A missing value becomes an empty one, which parseSegments refuses, so both cases
            // give the same message.
            std::string_view value =
                optionValue(argument, "--segments", i, argc, argv).value_or("");
            if (!parseSegments(value, invocation.segments)) {
                error = "--segments needs a count from 1 to 16";
                return false;
            }
            continue;
        }
        // --proxy takes a URL, the same two ways; an empty one means none.
        if (namesOption(argument, "--proxy")) {
            // Missing and empty must stay apart here, so there is no value_or: --proxy as the last
            // word is an error, while "--proxy=" is a valid way to ask for no proxy.
            std::optional<std::string_view> url = optionValue(argument, "--proxy", i, argc, argv);
            if (!url) {
                error = "--proxy needs a URL (socks5h://host:port, http://host:port, ...)";
                return false;
            }
            // Storing even an empty string sets the optional, which tells "no proxy" from "not
            // given", where the environment decides.
            invocation.proxy = std::string(*url);
            continue;
        }
        // --port-range takes "A-B", the same two ways.
        if (namesOption(argument, "--port-range")) {
            std::string_view value =
                optionValue(argument, "--port-range", i, argc, argv).value_or("");
            if (!parsePortRange(value, invocation.portRange)) {
                error = "--port-range needs two ports A-B with 1 <= A <= B <= 65535";
                return false;
            }
            continue;
        }
        // --host-command takes never, listed or always, the same two ways.
        if (namesOption(argument, "--host-command")) {
            // A missing value turns into "" and ends in the last branch with the same message as
            // an unknown word.
            std::string_view value =
                optionValue(argument, "--host-command", i, argc, argv).value_or("");
            if (value == "never") {
                invocation.hostCommand = FTP_HOST_NEVER;
            } else if (value == "listed") {
                invocation.hostCommand = FTP_HOST_LISTED;
            } else if (value == "always") {
                invocation.hostCommand = FTP_HOST_ALWAYS;
            } else {
                error = "--host-command needs never, listed or always";
                return false;
            }
            continue;
        }
        // --cacert, --capath, --cert, --key, --active-address and --output-dir take a text, the
        // same two ways; -O only as the next argument.
        if (argument == "-O") {
            // The bounds test comes first, so argv[i + 1] is read only when it exists. An empty
            // folder is refused because an empty outputDir means the working folder.
            if (i + 1 >= argc || *argv[i + 1] == '\0') {
                error = "-O needs a folder";
                return false;
            }
            invocation.outputDir = argv[++i];
            continue;
        }
        // Pairs each name with the address of its field, so one body serves them all; `path` is a
        // copied pointer, yet writing through it changes the Invocation.
        for (auto [name, path] :
             {std::pair{std::string_view("--cacert"), &invocation.caFile},
              std::pair{std::string_view("--capath"), &invocation.caPath},
              std::pair{std::string_view("--cert"), &invocation.certFile},
              std::pair{std::string_view("--key"), &invocation.keyFile},
              std::pair{std::string_view("--active-address"), &invocation.activeAddress},
              std::pair{std::string_view("--output-dir"), &invocation.outputDir}}) {
            // `taken` may already be set by the seconds options above or by an earlier name in
            // this list; either way the argument is used up.
            if (taken || !namesOption(argument, name)) {
                continue;
            }
            *path = optionValue(argument, name, i, argc, argv).value_or("");
            // Refuses a missing value and an empty one alike, since an empty field reads as
            // "option not given" later.
            if (path->empty()) {
                error = std::string(name) +
                        (name == "--active-address" ? " needs an address" : " needs a path");
                return false;
            }
            taken = true;
        }
        // Tested after the loop over names. An address kept from an earlier round has already
        // passed, so in effect only a new --active-address can fail here.
        if (taken && !invocation.activeAddress.empty() && !isAddress(invocation.activeAddress)) {
            error = "--active-address needs an IPv4 or IPv6 address, not '" +
                    invocation.activeAddress + "'";
            return false;
        }
        if (taken) {
            continue;
        }
        if (argument == "-P" || argument == "--parallel" || argument.starts_with("--parallel=")) {
            std::string_view value;
            if (argument.starts_with("--parallel=")) {
                // 11 is the length of "--parallel=". The short form has no '=' variant and takes
                // its number from the next argument.
                value = argument.substr(11);
            } else if (i + 1 < argc) {
                value = argv[++i];
            } else {
                error = std::string(argument) + " needs a number of connections";
                return false;
            }
            int connections = 0;
            auto [end, status] =
                std::from_chars(value.data(), value.data() + value.size(), connections);
            // The same whole-text rule as in parseSeconds, here with 1 to 64: "8x", "0" and "65"
            // are refused.
            if (value.empty() || status != std::errc() || end != value.data() + value.size() ||
                connections < 1 || connections > 64) {
                error = "-P needs a number of connections from 1 to 64";
                return false;
            }
            invocation.parallel = connections;
            continue;
        }
        if (argument == "--retry" || argument.starts_with("--retry=")) {
            std::string_view value;
            // "--retry" has 7 characters, so a longer argument that got here has the '=' form and
            // its value starts at 8. --charset and --limit-rate below count the same way with
            // their own lengths.
            if (argument.size() > 7) {
                value = argument.substr(8);
            } else if (i + 1 < argc) {
                value = argv[++i];
            } else {
                error = "--retry needs a number of tries";
                return false;
            }
            int tries = 0;
            auto [end, status] = std::from_chars(value.data(), value.data() + value.size(), tries);
            // 0 is allowed and means the first try only, the same as leaving the option out.
            if (value.empty() || status != std::errc() || end != value.data() + value.size() ||
                tries < 0 || tries > 100) {
                error = "--retry needs a number of tries from 0 to 100";
                return false;
            }
            invocation.retries = tries;
            continue;
        }
        if (argument == "--charset" || argument.starts_with("--charset=")) {
            if (argument.size() > 9) {
                invocation.charset = argument.substr(10);
            } else if (i + 1 < argc) {
                invocation.charset = argv[++i];
            } else {
                error = "--charset needs a charset name";
                return false;
            }
            // Catches "--charset=" and an empty next argument; an empty charset would mean that
            // names stay as bytes.
            if (invocation.charset.empty()) {
                error = "--charset needs a charset name";
                return false;
            }
            continue;
        }
        if (argument == "--limit-rate" || argument.starts_with("--limit-rate=")) {
            std::string_view value;
            if (argument.size() > 12) {
                value = argument.substr(13);
            } else if (i + 1 < argc) {
                value = argv[++i];
            } else {
                error = "--limit-rate needs a rate";
                return false;
            }
            if (!parseRate(value, invocation.limitRate)) {
                error = "--limit-rate needs bytes a second, such as 500, 100K or 2M";
                return false;
            }
            continue;
        }
        // Tried on the whole argument after the options with values, so what is left is a flag, a
        // bundle of short flags or unknown.
        if (applyFlag(argument, invocation)) {
            continue;
        }
        // Bundled short flags: -vC is -v -C.
        bool bundled = argument[1] != '-';
        // "-vC" is looked up as "-v" and then "-C", stopping at the first letter that is no flag.
        // A second dash rules bundles out, so a mistyped long option is not read letter by letter.
        // Options with a value, such as -O and -P, are unknown to applyFlag and can't be bundled.
        for (size_t k = 1; bundled && k < argument.size(); ++k) {
            bundled = applyFlag(std::string{'-', argument[k]}, invocation);
        }
        if (!bundled) {
            error = "unknown option '" + std::string(argument) + "'";
            return false;
        }
    }
    // Leaves `steps` empty, so the caller has to look at these two before it uses the steps. Since
    // the whole line has been read by now, a bad option elsewhere still fails even with --help.
    if (invocation.help || invocation.version) {
        return true;
    }
    // Checked after the loop so that --key and --cert may come in either order. A certificate
    // without a key is fine, as its file may hold the key too.
    if (!invocation.keyFile.empty() && invocation.certFile.empty()) {
        error = "--key needs --cert, the certificate it belongs to";
        return false;
    }
    return splitSteps(positional, invocation, error);
}

// Returns a string literal, which lives as long as the program and must not be freed. Its ranges
// and defaults are plain text: a change to a limit above or to a default in Invocation has to be
// repeated here by hand.
const char *usageText() {
    // In a raw string, backslashes and quotes stand as written, so "\;" shows up unchanged. The
    // text ends at the first closing parenthesis directly followed by a double quote, so that pair
    // must not occur within it.
    return R"(Usage: skiff [options] URL [COMMAND [ARGS]] [';' COMMAND [ARGS]]...
       skiff [options] URL URL...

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

Several commands run on one connection, one after the other, separated by a lone ';' (quote it
for the shell: \; or ';'); the first that fails ends the run. Several URLs run each with its
default command, those of the same server and user on one connection.

Commands:
  ls [DIR]                  names in the folder (a pattern as DIR's last part keeps the
                            names it matches)
  dir [DIR]                 long listing: type, permissions, size, date, name -> target
  get [REMOTE [LOCAL]]      download to LOCAL, a file or folder (default: the remote name);
                            LOCAL '-' is standard output
  get -r REMOTE [LOCAL]     the folder REMOTE and all below it (as mirror)
  put LOCAL [REMOTE]        upload (REMOTE defaults to the local file's name; ending in '/'
                            it is a folder); LOCAL '-' is standard input
  put -r LOCAL [REMOTE]     the local folder LOCAL and all below it (as mirror -R)
  mget PATTERN...           every remote file that matches ('*', '?', '[...]'; a folder,
                            itself a pattern or not, may come before the last '/'), matched
                            here, not by the server
  mput PATTERN...           every local file that matches
  mirror REMOTE [LOCAL]     make the local folder match the remote one: files that are
                            missing or differ in size are fetched; links are reported
  mirror -R LOCAL [REMOTE]  the same from the local folder to the remote one
  cd DIR                    change the remote folder for the commands after it
  mkdir [-p] DIR, rmdir DIR, rm [-r] FILE, mv FROM TO
  size FILE                 size in bytes
  mdtm FILE                 modification time as the server gives it (YYYYMMDDhhmmss)
  pwd, syst                 working folder, system type
  site ARGS..., help, feat  print the server's whole reply
  quote COMMAND...          one raw command, every line of its reply
  hash FILE                 the server's digest of FILE: digest, file, algorithm
  chmod MODE FILE...        octal permissions of each file (SITE CHMOD)
Without a command: dir when the URL's path names a folder, get when it names a file.

Examples:
  skiff ftp://ftp.example.org/pub/                  long listing of pub
  skiff ftp://ftp.example.org/pub/notes.txt         download notes.txt here
  skiff -C ftp://bob@files.example/in/ put big.iso  upload, resuming what is there
  skiff --ssl-reqd --cacert ca.pem ftp://bob@files.example/in/  TLS or nothing
  skiff ftp://[2001:db8::21]:2121/pub/ ls           names in pub, over IPv6
  skiff ftp://h/ cd pub \; mget '*.csv' \; put report.txt
  skiff --only-newer --delete ftp://h/ mirror -R build/ www
  skiff ftp://h/big.iso - | sha256sum

Options:
  -v, --verbose          print every status message of the library (the password as "PASS"),
                         every line of a multi-line reply; mget and mirror name the local
                         files they overwrite
      --active           active mode (the server connects back: PORT, on IPv6 EPRT)
                         instead of passive (EPSV, then PASV if the server knows no EPSV)
      --no-epsv          passive mode with PASV straight away (IPv6 needs EPSV still)
      --active-address A active mode announces address A (IPv4 or IPv6, e.g. a NAT's
                         outside address) instead of the connection's own
      --port-range A-B   active mode listens on the first free local port from A to B
      --proxy URL        connect through a proxy: socks5://, socks5h:// (names resolved
                         by the proxy), socks4://, socks4a:// or http:// (CONNECT), with
                         user:password@ where it asks; passive mode only. Without it:
                         ftp_proxy or ALL_PROXY unless NO_PROXY names the host; "" for none
  -4, -6                 connect over IPv4 only, or IPv6 only
      --ascii            transfer files as text (type A) instead of binary (type I)
  -C, --continue         resume: get appends to the local file, put to the remote file
  -O, --output-dir DIR   downloads (get, mget, mirror and get of a folder) go into the local
                         folder DIR instead of the working folder; LOCAL names within it
      --segments N       get: the file in N ranges over N connections at once (1-16),
                         into LOCAL.skiff-part, renamed over LOCAL when whole; -C resumes
                         each range (LOCAL.skiff-segments keeps their progress); one
                         stream where the server refuses REST
      --no-clobber       never overwrite a local file
      --verify           get, put and mirror compare the server's digest of each file with
                         the local one, move it once more when they differ, fail when they still do
  -R, --remote-time      a downloaded file takes the remote file's time (MDTM)
      --create-dirs      put makes the remote folders it needs (MKD)
      --only-newer       mirror also moves a file of the same size whose source is newer
                         (MDTM against the local time)
      --checksum         mirror compares the server's digest with the local file's where
                         size and time agree, and moves the file when they differ
      --delete           mirror removes what the source folder does not have
      --dry-run          mirror prints what it would change (get, put, mkdir, delete,
                         compare)
                         and changes nothing
      --follow-links     mget, mput and mirror take what a link leads to, instead of
                         reporting the link
      --retry N          try a failed step up to N times more, after 1, 2, 4... s (at most
                         60), when the failure may pass: no connection, a time-out, a
                         connection that broke, a 4xx reply; never after a 5xx; a transfer
                         resumes where it was cut (REST, APPE); not for '-'
  -P, --parallel N       mget, mput and mirror move their files on N connections in all
                         (the command's own one of them), with one combined progress line
                         on a terminal
      --charset NAME     names on the server are in charset NAME (CP1251, GBK, EUC-KR,
                         SHIFT_JIS, ISO-8859-1...), shown and typed in UTF-8; a name
                         that is not in it stays as its bytes
      --limit-rate RATE  at most RATE bytes a second for each transfer, the ranges of
                         --segments together (K, M, G: 1024, 1024^2, 1024^3)
      --timeout SECONDS  limit of every network wait (connect, send, receive); default 60,
                         0 for none
      --max-time SECONDS limit of the whole operation (connect, TLS, login, command), in
                         seconds with a fraction if need be (0.5); default none (0)
      --progress         show the progress bar on a terminal, even with -q
      --no-progress      never show the progress bar
  -q, --quiet            no progress bar and no transfer summary
      --ssl-reqd         TLS required: a server that refuses AUTH TLS ends the run (exit 3)
      --no-ssl           never ask for TLS on ftp:// URLs
      --cacert FILE      trust the certificates in FILE (PEM) instead of the system's
      --capath DIR       trust the hashed certificates in DIR instead of the system's
      --keep-alive N     send NOOP on the control connection every N seconds of a
                         transfer, for firewalls that drop it meanwhile (default 60, 0: off)
      --host-command WHEN  HOST before the login, for a server of virtual hosts: never
                         (the default), listed (when the server's FEAT lists HOST) or always
      --reply-timeout N  wait at most N seconds for any one reply, also the completion reply
                         after a long transfer (default 120)
      --cert FILE        show the TLS client certificate in FILE (PEM) to servers that ask
      --key FILE         its private key (PEM), when not in the --cert file; a passphrase
                         is read from SKIFF_KEY_PASSPHRASE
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
  5  a command or transfer failed (the server's last reply or the local error goes to stderr)
  6  the server did not answer within --timeout, or --max-time passed
)";
}

} // namespace cli
