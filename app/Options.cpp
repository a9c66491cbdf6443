/*
 * Turns the command line into Parameters. _get_params walks argv, and _find_option looks up each
 * token that starts with a hyphen in kOptionTable, by exact name or by unique prefix with the same
 * number of hyphens. The value comes from "=..." or from the next token, and apply_option then
 * sets a command bit or a field. Help and --version end the scan at once. A rejected value makes
 * the result 1 but the scan goes on, while skipped tokens only fail a run that asks for an update
 * or a download.
 */
#include "app/Options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "updater/ui/Log.h"
#include "lib/unix/aDirectory.h"

// A row's index is what _find_option returns and what _get_params indexes back with. The kind
// picks help, version or an ordinary option, and the flag says whether a value must follow. Names
// are case-sensitive, so "-b" and "-B" are different rows.
const OptionRow kOptionTable[OPTION_COUNT] = {
    {OPTION_COMMAND, "-B", false},        {OPTION_COMMAND, "-L", false},        {OPTION_COMMAND, "-D", false},
    {OPTION_COMMAND, "-G", false},        {OPTION_COMMAND, "-I", false},        {OPTION_COMMAND, "-U", false},
    {OPTION_COMMAND, "-OVERRIDE", false}, {OPTION_COMMAND, "-N", false},        {OPTION_COMMAND, "-Y", false},
    {OPTION_COMMAND, "-C", false},        {OPTION_COMMAND, "-J", false},        {OPTION_HELP, "-h", false},
    {OPTION_HELP, "-H", false},           {OPTION_PARAMETER, "-n", false},      {OPTION_PARAMETER, "-X", true},
    {OPTION_PARAMETER, "-Z", true},       {OPTION_PARAMETER, "-m", true},       {OPTION_PARAMETER, "-i", true},
    {OPTION_PARAMETER, "-b", true},       {OPTION_PARAMETER, "-d", true},       {OPTION_PARAMETER, "-t", true},
    {OPTION_PARAMETER, "-f", true},       {OPTION_PARAMETER, "-r", true},       {OPTION_PARAMETER, "-s", true},
    {OPTION_PARAMETER, "-o", true},       {OPTION_PARAMETER, "-e", false},      {OPTION_PARAMETER, "-l", true},
    {OPTION_PARAMETER, "-k", true},       {OPTION_PARAMETER, "-u", true},       {OPTION_HELP, "--help", false},
    {OPTION_PARAMETER, "--json", false},  {OPTION_VERSION, "--version", false},
};

namespace {

unsigned leading_hyphens(const char* text, unsigned length) {
    unsigned n = 0;
    while (n < length && text[n] == '-') ++n;
    return n;
}

// strtoull over a text already known to hold only digits of the base, clamped to 32 bits.
uint32_t convert_checked(const char* text, char** end, int base, const char* allowed) {
    // Empty text passes the digit check below and converts to 0, so callers cannot tell it from a
    // literal zero.
    if (end == nullptr) return 0;
    if (text[std::strspn(text, allowed)] != '\0') return 0;
    errno = 0;
    unsigned long long value = std::strtoull(text, end, base);
    // Too many digits clamp to 0xFFFFFFFF rather than failing: "123456789AB" in hex gives
    // 0xFFFFFFFF.
    if (errno == ERANGE || value > 0xFFFFFFFFull) return 0xFFFFFFFFu;
    return static_cast<uint32_t>(value);
}

bool starts_with(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// Drops a "0x" or "0X" in front of a serial number, which users often type.
const char* strip_hex_prefix(const char* value, const char* logLine) {
    // Reading value[1] is in bounds even for an empty value, because value[0] is then the
    // terminator and the check stops there.
    if (value[0] == '0' && (value[1] == 'x' || value[1] == 'X')) {
        Log::log(Log::DEBUG_Updater, "%s", logLine);
        return value + 2;
    }
    return value;
}

bool parse_serial(UpdaterDisplayInterface& display, const char* value, uint32_t& out, bool router) {
    const char* digits = strip_hex_prefix(value, router ? "Discarding '0x' router serial number prefix\n"
                                                        : "Discarding '0x' serial number prefix\n");
    char* end = nullptr;
    uint32_t serial = _get_hex_arg(digits, &end);
    // Zero covers three cases at once: a literal 0, empty text, and any character that is not a
    // hex digit, such as "12G4". "0x1A2B" is stripped to "1A2B" and stored as 0x1A2B.
    if (serial == 0) {
        display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                        router ? "Invalid router serial number obtained from argument [%s]"
                               : "Invalid serial number obtained from argument [%s]",
                        digits);
        return false;
    }
    out = serial;
    return true;
}

void parse_log_mask(UpdaterDisplayInterface& display, const char* option, const char* value, Parameters& p) {
    p.logMaskGiven = true;
    // With base 16, strtoull itself skips the "0x", so "0x10" gives 16 and "16" gives 16 as well.
    int base = (value[0] == '0' && (value[1] == 'x' || value[1] == 'X')) ? 16 : 10;
    char* end = nullptr;
    errno = 0;
    unsigned long long mask = std::strtoull(value, &end, base);
    // An empty value leaves end at the terminator and so sets a mask of 0. On rejected text the
    // old mask stays, and since this function returns nothing, apply_option still reports success.
    if (end != nullptr && *end != '\0') {
        display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                        "Invalid format for \"%s\" parameter, unprocessed characters [%s]", option, end);
        return;
    }
    // Values wider than 32 bits clamp to all bits set, much as convert_checked does.
    if (errno == ERANGE || mask > 0xFFFFFFFFull) mask = 0xFFFFFFFFull;
    p.logMask = static_cast<uint32_t>(mask);
    // Active at once, so the rest of the scan already logs under the new mask.
    Log::ActivatePackage(p.logMask);
}

// A build number must be exactly that: a typo such as "11OO" must not quietly turn
// into "the latest build" on a command that writes firmware.
bool parse_build(UpdaterDisplayInterface& display, const char* value, Parameters& p) {
    char* end = nullptr;
    // An empty value and any non-digit, a sign included, are refused before conversion, so
    // strtoull never sees them.
    const bool digits = value[0] != '\0' && value[std::strspn(value, "0123456789")] == '\0';
    errno = 0;
    const unsigned long long build = digits ? std::strtoull(value, &end, 10) : 0;
    if (!digits || errno == ERANGE || build > 0xFFFFFFFFull) {
        display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Invalid build number obtained from argument [%s]",
                        value);
        return false;
    }
    // The stored text is normalized: "005210" becomes "5210".
    p.build = std::to_string(build);
    return true;
}

bool parse_transport(UpdaterDisplayInterface& display, const char* value, Parameters& p) {
    p.transportGiven = true;
    // Only the leading characters are compared, so "TCPIP", "TCP" and "TCPX" all select TCP/IP,
    // and "USB3" selects USB. The comparison is case-sensitive, so "usb" is refused.
    if (std::strncmp(value, "USB", 3) == 0) {
        p.transport = TRANSPORT_USB;
    } else if (std::strncmp(value, "TCP", 3) == 0) {
        p.transport = TRANSPORT_TCPIP;
    } else if (std::strncmp(value, "RECOVER", 7) == 0) {
        p.transport = TRANSPORT_RECOVER;
    } else {
        display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                        "Invalid transport type:[%s]\nMust be one of the following: USB, TCPIP, RECOVER", value);
        // The transport is still marked as given, so code that reads transportGiven sees the
        // invalid value.
        p.transport = TRANSPORT_INVALID;
        return false;
    }
    return true;
}

// Applies one recognised option; false when its value was rejected.
bool apply_option(UpdaterDisplayInterface& display, const OptionRow& row, const char* value, Parameters& p) {
    // The option is looked up by the row's own text, so a prefix the user typed, such as "-OVER",
    // arrives here already resolved to "-OVERRIDE".
    const std::string option = row.text;
    char* end = nullptr;

    // Commands, and the flags that take no value.
    static const std::pair<const char*, uint32_t> kCommandBits[] = {
        {"-B", COMMAND_LIST_BUILDS}, {"-L", COMMAND_LIST_LOCAL}, {"-D", COMMAND_DISCOVER},    {"-G", COMMAND_GET},
        {"-I", COMMAND_INFO},        {"-U", COMMAND_UPDATE},     {"-N", COMMAND_FINGERPRINT}, {"-C", COMMAND_CHECK},
        {"-J", COMMAND_JWT},         {"-Z", COMMAND_Z}, // its value is not used
    };
    // Command bits accumulate across tokens, so "-G -U" sets both bits and the run performs both.
    for (const auto& [text, bit] : kCommandBits) {
        if (option == text) {
            p.commands.Set(bit);
            return true;
        }
    }
    // "-Y" is accepted by the table but refused here, which fails the run at the end of the scan.
    if (option == "-Y") {
        display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Unhandled command: [%s]", row.text);
        return false;
    }
    // The value is nullptr for rows without a value, and only the branches below for value-taking
    // rows read it. _get_params guarantees it is non-null there.
    if (option == "-OVERRIDE")
        p.override = true;
    else if (option == "-n")
        p.nFlag = true;
    else if (option == "-e")
        p.echo = true;
    else if (option == "--json")
        p.json = true;

    // Options with a value.
    else if (option == "-X")
        parse_log_mask(display, row.text, value, p);
    else if (option == "-d")
        return parse_serial(display, value, p.serialNumber, false);
    else if (option == "-r")
        return parse_serial(display, value, p.routerSerialNumber, true);
    else if (option == "-t")
        return parse_transport(display, value, p);
    else if (option == "-m")
        p.ueiBytesLoad = starts_with(value, "1") || starts_with(value, "true");
    else if (option == "-b")
        return parse_build(display, value, p);
    else if (option == "-o")
        p.baudRate = _get_int_arg(value, &end);
    else if (option == "-i")
        p.storageRoot = value;
    else if (option == "-f")
        p.birdFile = value;
    else if (option == "-s")
        p.serialPort = value;
    else if (option == "-l")
        p.logMessage = value;
    else if (option == "-k")
        p.logFile = value;
    else if (option == "-u") {
        // An empty address would silently fall back to the built-in server.
        if (value[0] == '\0') {
            // Only an empty address is refused; any other text is stored unchecked.
            display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                            "Invalid update server address obtained from argument [%s]", value);
            return false;
        }
        p.serverUrl = value;
    }
    // "-o" lands here even when its value is not a number: _get_int_arg then gives a baud rate of
    // 0 without any message.
    return true;
}

// Why the scan skipped a token.
enum Skipped { SKIPPED_UNKNOWN, SKIPPED_AMBIGUOUS, SKIPPED_INLINE_VALUE, SKIPPED_NO_VALUE };

void report_skipped(UpdaterDisplayInterface& display, Skipped reason, const char* token) {
    constexpr auto kError = UpdaterDisplayInterface::LEVEL_ERROR;
    switch (reason) {
    case SKIPPED_UNKNOWN:
        display.message(kError, "Unknown option [%s]", token);
        break;
    case SKIPPED_AMBIGUOUS:
        display.message(kError, "Ambiguous option [%s]", token);
        break;
    case SKIPPED_INLINE_VALUE:
        display.message(kError, "Option [%s] takes no value", token);
        break;
    case SKIPPED_NO_VALUE:
        display.message(kError, "Option [%s] needs a value", token);
        break;
    }
}

} // namespace

int _find_option(const char* name, unsigned nameLength) {
    // Hyphens are counted separately so that "-j" cannot match "--json". A row matches only when
    // both have the same count.
    const unsigned hyphens = leading_hyphens(name, nameLength);
    const char* bare = name + hyphens;
    const unsigned bareLength = nameLength - hyphens;
    int best = OPTION_NO_MATCH;
    unsigned bestScore = 0;
    bool tie = false;
    for (int row = 0; row < OPTION_COUNT; ++row) {
        const char* text = kOptionTable[row].text;
        const unsigned rowHyphens = leading_hyphens(text, static_cast<unsigned>(std::strlen(text)));
        if (rowHyphens != hyphens) continue;
        const char* rowBare = text + rowHyphens;
        const unsigned rowLength = static_cast<unsigned>(std::strlen(rowBare));
        // An exact match wins at once, even when it is also a prefix of a longer row.
        if (rowLength == bareLength && std::strncmp(rowBare, bare, bareLength) == 0) return row;
        // A lone hyphen names nothing, rather than everything.
        if (bareLength == 0 || bareLength > rowLength || std::strncmp(rowBare, bare, bareLength) != 0) continue;
        // Every candidate scores the same bareLength, so a second prefix match always makes a tie.
        // For example, "--ver" finds only "--version", but two rows sharing the typed prefix would
        // make it OPTION_AMBIGUOUS.
        if (bareLength > bestScore) {
            best = row;
            bestScore = bareLength;
            tie = false;
        } else if (bareLength == bestScore) {
            tie = true;
        }
    }
    return tie ? OPTION_AMBIGUOUS : best;
}

uint32_t _get_hex_arg(const char* text, char** end) {
    return convert_checked(text, end, 16, "0123456789ABCDEFabcdef");
}

uint32_t _get_int_arg(const char* text, char** end) {
    return convert_checked(text, end, 10, "0123456789");
}

int _get_params(UpdaterDisplayInterface& display, int argc, char** argv, Parameters& p) {
    if (argc > 0 && argv[0] != nullptr) {
        // Only the part after the last '/' is kept, so "/usr/bin/tool" gives "tool".
        const char* slash = std::strrchr(argv[0], '/');
        p.appName = slash != nullptr ? slash + 1 : argv[0];
    }
    char home[2048];
    // On failure homeDirectory keeps whatever it held, and the debug line below shows it.
    if (aDirectory_GetHomeDirectory(home, sizeof home) == aErrNone) p.homeDirectory = home;
    Log::log(Log::DEBUG_APP, "Home directory:[%s]\n", p.homeDirectory.c_str());

    int result = 0;
    // Tokens the scan skipped, with the reason; they only matter to commands that write.
    std::vector<std::pair<Skipped, const char*>> skipped;
    for (int i = 1; i < argc; ++i) {
        const char* token = argv[i];
        // Tokens without a leading hyphen are ignored silently and never join the skipped list. A
        // stray value such as "5210" after a flag therefore fails nothing.
        if (token == nullptr || token[0] != '-') continue;

        const char* equals = std::strchr(token, '=');
        // Only the text before '=' is looked up, so "-b=5210" finds the "-b" row and passes "5210"
        // as its value.
        const unsigned nameLength = static_cast<unsigned>(equals != nullptr ? equals - token : std::strlen(token));
        const int row = _find_option(token, nameLength);
        if (row < 0) {
            skipped.emplace_back(row == OPTION_AMBIGUOUS ? SKIPPED_AMBIGUOUS : SKIPPED_UNKNOWN, token);
            continue;
        }
        const OptionRow& option = kOptionTable[row];
        // "--json=1" is skipped rather than applied, because "--json" takes no value.
        if (!option.takesValue && equals != nullptr) {
            skipped.emplace_back(SKIPPED_INLINE_VALUE, token);
            continue;
        }

        if (option.kind == OPTION_HELP) {
            p.commands.Set(COMMAND_HELP);
            p.helpRequested = true;
            // This returns 0 even if an earlier value was rejected. Skipped tokens are not
            // reported, and later tokens are never read.
            return 0;
        }
        // Like help, the version ends the scan: nothing after it can fail the run.
        if (option.kind == OPTION_VERSION) {
            p.versionRequested = true;
            return 0;
        }

        const char* value = nullptr;
        if (option.takesValue) {
            if (equals != nullptr) {
                value = equals + 1;
            } else if (i + 1 < argc && argv[i + 1] != nullptr && argv[i + 1][0] != '-') {
                value = argv[++i];
            } else {
                // No value: the option is dropped and a following option is read as such.
                skipped.emplace_back(SKIPPED_NO_VALUE, token);
                continue;
            }
        }
        // The scan does not stop on a rejected value, so every bad value on the line gets its own
        // message.
        if (!apply_option(display, option, value, p)) result = 1;
    }

    // Elsewhere a skipped token costs nothing, but an update or download must not run on a
    // command line that was only partly understood: "-U -d X --bulid 5210" would otherwise
    // write the latest build instead of the one asked for.
    if (p.commands.IsSet(COMMAND_UPDATE | COMMAND_GET)) {
        // The skipped tokens are reported in command-line order, each with the reason it was
        // skipped.
        for (const auto& [reason, text] : skipped) report_skipped(display, reason, text);
        if (!skipped.empty()) result = 1;
    }

    Log::log(Log::DEBUG_APP, "\nApplication parameters:[%s]\n", p.appName.c_str());
    // All of argv is logged as given, argv[0] and any skipped tokens included.
    for (int i = 0; i < argc; ++i) Log::log(Log::DEBUG_APP, "\t[%s]\n", argv[i] != nullptr ? argv[i] : "");
    return result;
}
