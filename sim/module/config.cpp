/*
 * Turns a lab description text into ModuleConfig entries, one per non-blank, non-comment line.
 * parse_config_text hands each line to parse_module_line together with the configuration built so
 * far, so that bus lines can find their router and serial numbers can be checked for reuse. tokens
 * splits a line into key=value pairs, and each key's branch checks and stores its value. Keys not
 * handled here are offered to the fault and power-cut parsers before the line is rejected.
 */
#include "sim/module/config.h"

#include <cctype>
#include <cstdio>
#include <sstream>
#include <stdexcept>

namespace vmsim {

uint32_t pack_version(unsigned major, unsigned minor, unsigned patch) {
    major &= 0xFF;
    minor &= 0xFF;
    patch &= 0xFF;
    if (major > 2 || (major == 2 && minor > 14)) return 0x2F000000u | (major << 16) | (minor << 8) | patch;
    return (major << 28) | ((minor & 0xF) << 24) | patch;
}

namespace {

[[noreturn]] void bad(const std::string& what) {
    throw std::runtime_error(what);
}

// Base 0 lets stoull take 0x hexadecimal and leading-0 octal as well as decimal. The bad() thrown
// inside the try is a runtime_error, so it passes through the logic_error handler, which catches
// only stoull's own errors.
uint32_t num(const std::string& key, const std::string& v, uint32_t max = 0xFFFFFFFFu) {
    try {
        std::size_t used = 0;
        unsigned long long n = std::stoull(v, &used, 0);
        if (used != v.size() || n > max) bad(key + ": value out of range: " + v);
        return static_cast<uint32_t>(n);
    } catch (const std::logic_error&) {
        bad(key + ": not a number: " + v);
    }
}

// Accepts an optional 0x or 0X prefix and one to eight hex digits, so the stoul result always fits
// in 32 bits.
uint32_t hexnum(const std::string& key, const std::string& v) {
    std::string s = v;
    if (s.rfind("0x", 0) == 0 || s.rfind("0X", 0) == 0) s = s.substr(2);
    if (s.empty() || s.size() > 8) bad(key + ": expected up to 8 hexadecimal digits: " + v);
    for (char c : s)
        if (!std::isxdigit(static_cast<unsigned char>(c))) bad(key + ": expected hexadecimal digits: " + v);
    return static_cast<uint32_t>(std::stoul(s, nullptr, 16));
}

// Reads two digits per byte, e.g. "0A1B" gives {0x0A, 0x1B}; an empty string gives no bytes.
std::vector<uint8_t> hexbytes(const std::string& key, const std::string& v) {
    if (v.size() % 2) bad(key + ": odd number of hexadecimal digits");
    std::vector<uint8_t> out;
    for (std::size_t i = 0; i < v.size(); i += 2) out.push_back(static_cast<uint8_t>(hexnum(key, v.substr(i, 2))));
    return out;
}

// key=value tokens separated by blanks; a value may be double-quoted to hold blanks.
std::vector<std::pair<std::string, std::string>> tokens(const std::string& line) {
    // A token with no '=' gets an empty value, which flag keys such as busy rely on. A '#' where a
    // token would start ends the line.
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        if (i >= line.size() || line[i] == '#') break;
        std::string key, val;
        while (i < line.size() && line[i] != '=' && !std::isspace(static_cast<unsigned char>(line[i])))
            key += line[i++];
        if (i < line.size() && line[i] == '=') {
            ++i;
            if (i < line.size() && line[i] == '"') {
                ++i;
                while (i < line.size() && line[i] != '"') val += line[i++];
                if (i >= line.size()) bad("unterminated quote in: " + line);
                ++i;
            } else {
                while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) val += line[i++];
            }
        }
        out.emplace_back(key, val);
    }
    return out;
}

// std::getline gives no field for an empty string and no empty field after a trailing separator:
// "a,b," gives {"a", "b"}.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::string cur;
    std::istringstream in(s);
    while (std::getline(in, cur, sep)) out.push_back(cur);
    return out;
}

} // namespace

ModuleConfig parse_module_line(const std::string& line, const LabConfig& sofar) {
    auto toks = tokens(line);
    if (toks.empty()) bad("empty module line");
    ModuleConfig m;
    const std::string kind = toks[0].first;
    if (kind == "module")
        m.role = Role::Module;
    else if (kind == "router")
        m.role = Role::Router;
    else if (kind == "bus")
        m.role = Role::Bus;
    else
        bad("unknown line kind '" + kind + "' (module, router or bus)");

    // serial has no default and is checked only after the loop. A repeated key overwrites scalars,
    // while stream appends and factory or deny add map entries.
    bool have_serial = false;
    for (std::size_t i = 1; i < toks.size(); ++i) {
        const auto& [k, v] = toks[i];
        if (k == "serial") {
            m.serial = hexnum(k, v);
            have_serial = true;
        } else if (k == "model") {
            m.model = static_cast<uint8_t>(num(k, v, 255));
        } else if (k == "version") {
            unsigned a, b, c;
            char tail;
            // The count is 3 only for exactly three dotted numbers with nothing after them;
            // anything else, such as 0x2A000004, is read by num as a raw packed word.
            if (std::sscanf(v.c_str(), "%u.%u.%u%c", &a, &b, &c, &tail) == 3)
                m.version = pack_version(a, b, c);
            else
                m.version = num(k, v);
        } else if (k == "build") {
            m.build = num(k, v);
        } else if (k == "name") {
            m.name = v;
        } else if (k == "address") {
            // Capped at 254, then required to be even and non-zero, so valid addresses are 2, 4,
            // ... 254.
            m.address = static_cast<uint8_t>(num(k, v, 254));
            if (m.address == 0 || (m.address & 1)) bad("address must be even and not 0: " + v);
        } else if (k == "router_address") {
            m.router_address = static_cast<uint8_t>(num(k, v, 255));
        } else if (k == "features") {
            m.features = num(k, v);
        } else if (k == "transport") {
            if (v == "serial") {
                m.transport = Transport::Serial;
            } else if (v.rfind("tcp:", 0) == 0) {
                m.transport = Transport::Tcp;
                m.port = static_cast<uint16_t>(num(k, v.substr(4), 65535));
            } else if (v == "tcp") {
                m.transport = Transport::Tcp;
            } else {
                bad("transport must be tcp[:<port>] or serial: " + v);
            }
        } else if (k == "hb") {
            m.hb_ms = num(k, v);
        } else if (k == "strict_route") {
            m.strict_route = true;
        } else if (k == "factory") { // factory=<index>:<hex bytes>
            auto parts = split(v, ':');
            if (parts.size() != 2) bad("factory=<index>:<hex bytes>");
            // factory=3:0A1B stores {0x0A, 0x1B} as record 3; the index runs from 0 to 15, and
            // repeating an index replaces that record.
            m.factory[static_cast<uint8_t>(num(k, parts[0], 15))] = hexbytes(k, parts[1]);
        } else if (k == "slots") { // slots=<capacity>,<capacity>,...
            m.slots.clear();
            for (auto& c : split(v, ',')) m.slots.push_back(num(k, c, 65535));
        } else if (k == "router") {
            m.parent = hexnum(k, v);
        } else if (k == "busy") {
            m.mis.busy = true;
        } else if (k == "silent") {
            m.mis.silent = true;
        } else if (k == "discovery_copies") {
            m.mis.discovery_copies = num(k, v, 1000);
        } else if (k == "discovery_length") {
            m.mis.discovery_length = num(k, v, 16);
        } else if (k == "discovery_flood") { // discovery_flood=<ms>[:<serial numbers>]
            auto parts = split(v, ':');
            // split drops empty fields, so an empty value fails here, and "100:" reads as just
            // "100".
            if (parts.empty() || parts.size() > 2) bad("discovery_flood=<ms>[:<serial numbers>]");
            m.mis.discovery_flood_ms = num(k, parts[0], 60000);
            if (m.mis.discovery_flood_ms == 0) bad("discovery_flood: the period is at least 1 ms");
            if (parts.size() > 1) m.mis.discovery_flood_spread = num(k, parts[1], 100000);
            // spread defaults to 1, so this rejects only an explicit 0; discovery_flood=50:3
            // repeats every 50 ms over three serial numbers.
            if (m.mis.discovery_flood_spread == 0) bad("discovery_flood: at least one serial number");
        } else if (k == "late") { // late=<ms>[:<cmd>[:<option>]]
            auto parts = split(v, ':');
            if (parts.empty() || parts.size() > 3) bad("late=<ms>[:<command>[:<option>]]");
            m.mis.late_ms = num(k, parts[0]);
            if (parts.size() > 1) m.mis.late_cmd = static_cast<int>(num(k, parts[1], 255));
            if (parts.size() > 2) m.mis.late_opt = static_cast<int>(num(k, parts[2], 63));
        } else if (k == "wrong_length") {
            m.mis.wrong_length = true;
            if (!v.empty()) m.mis.wrong_length_cmd = static_cast<int>(num(k, v, 255));
        } else if (k == "drop_after") {
            m.mis.drop_after = num(k, v);
        } else if (k == "deny") { // deny=<option>[:<code>],...
            for (auto& item : split(v, ',')) {
                auto parts = split(item, ':');
                // Each item is option[:code], and the code defaults to 29: deny=5,7:12 maps option
                // 5 to 29 and option 7 to 12.
                uint8_t code = parts.size() > 1 ? static_cast<uint8_t>(num(k, parts[1], 127)) : 29;
                m.mis.deny[static_cast<uint8_t>(num(k, parts[0], 63))] = code;
            }
        } else if (k == "bad_sum") {
            m.mis.bad_sum = true;
        } else if (k == "short_ack") {
            // A bare short_ack means 1 and a bare bad_upgrade_sum means ~0u; with a value, both
            // are read as counts.
            m.mis.short_ack = v.empty() ? 1 : num(k, v);
        } else if (k == "bad_upgrade_sum") {
            m.mis.bad_upgrade_sum = v.empty() ? ~0u : num(k, v);
        } else if (k == "prepare_status") {
            m.mis.prepare_status = static_cast<uint8_t>(num(k, v, 255));
        } else if (k == "no_load_reply") {
            m.mis.no_load_reply = true;
        } else if (k == "reboot_keeps_link") {
            m.mis.reboot_keeps_link = true;
        } else if (k == "reboot_ms") {
            m.reboot_ms = num(k, v, 600000);
        } else if (k == "loader_reenumerates") {
            m.loader_reenumerates = v.empty() ? 300u : num(k, v, 600000);
        } else if (k == "loader_serial") {
            m.loader_serial = hexnum(k, v);
        } else if (k == "flash_dir") {
            m.flash_dir = v;
        } else if (k == "fingerprint") { // fingerprint=<hex>,<hex>,... by subindex
            m.fingerprint.clear();
            for (auto& w : split(v, ',')) m.fingerprint.push_back(hexnum(k, w));
        } else if (k == "stream") {
            m.streams.push_back(parse_stream_source(v));
        } else if (k == "stream_deny") {
            m.mis.stream_deny = static_cast<uint8_t>(v.empty() ? 29 : num(k, v, 127));
        } else if (k == "short_sample") {
            m.mis.short_sample = true;
        } else if (k == "uei_data") {
            m.uei_data = true;
        } else if (k == "in_loader") {
            m.in_loader = true;
        } else if (k == "block_size") {
            m.block_size = static_cast<uint16_t>(num(k, v, 65535));
        } else if (k == "load_base") {
            m.load_base = num(k, v);
        } else if (k == "build_after_update") {
            m.build_after_update = num(k, v);
        } else if (k == "version_after_update") {
            unsigned a, b, c2;
            char tail;
            if (std::sscanf(v.c_str(), "%u.%u.%u%c", &a, &b, &c2, &tail) == 3)
                m.version_after_update = pack_version(a, b, c2);
            else
                m.version_after_update = num(k, v);
        } else if (faults::parse_key(k, v, m.once)) {
        } else if (power::parse_key(k, v, m.power)) {
        } else {
            // Reached only when faults::parse_key and power::parse_key both decline the key; when
            // one accepts it, it has already stored the value in m.once or m.power, so those
            // branches stay empty.
            bad("unknown key '" + k + "'");
        }
    }
    // Checked after the loop because serial may appear anywhere on the line.
    if (!have_serial) bad("serial=<hex> is required: " + line);
    if (m.name.size() > 32) bad("name longer than 32 bytes");

    if (m.role == Role::Bus) {
        // Without router=, the most recent router line is found by scanning from the end; if there
        // is none, parent stays 0 and the lookup below fails.
        if (m.parent == 0) {
            for (auto it = sofar.modules.rbegin(); it != sofar.modules.rend(); ++it)
                if (it->role == Role::Router) {
                    m.parent = it->serial;
                    break;
                }
        }
        const ModuleConfig* r = nullptr;
        for (auto& o : sofar.modules)
            if (o.role == Role::Router && o.serial == m.parent) r = &o;
        if (!r) bad("bus module without a router defined before it: " + line);
        if (m.transport != Transport::None)
            bad("bus modules are reached through their router, not a transport of their own");
        if (m.address == r->address) bad("bus module at the router's own address");
        // A bus module's router option defaults to its router's address, and its heartbeat is
        // forced off even if hb was given.
        if (!m.router_address) m.router_address = r->address;
        m.hb_ms = 0;
    } else if (m.transport == Transport::None) {
        bad("transport=tcp[:<port>]|serial is required: " + line);
    }
    // For module and router lines, the router option defaults to the module's own address.
    if (!m.router_address) m.router_address = m.address;
    for (auto& o : sofar.modules)
        if (o.serial == m.serial) bad("serial number used twice");
    return m;
}

// Appends to cfg.modules, so each line is checked against the modules already accepted. Errors are
// rethrown prefixed with the 1-based line number, and earlier modules stay in cfg.
void parse_config_text(const std::string& text, LabConfig& cfg) {
    std::istringstream in(text);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        ++n;
        auto first = line.find_first_not_of(" \t\r");
        // Blank lines and lines whose first non-blank character is '#' are skipped but still
        // counted in n.
        if (first == std::string::npos || line[first] == '#') continue;
        try {
            cfg.modules.push_back(parse_module_line(line, cfg));
        } catch (const std::runtime_error& e) {
            throw std::runtime_error("line " + std::to_string(n) + ": " + e.what());
        }
    }
}

} // namespace vmsim
