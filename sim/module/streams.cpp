/*
 * Turns configured stream definitions into sample packets for one link. parse_stream_source reads
 * a colon-separated definition into a StreamSource, and stream_sample lays out the packets of one
 * sample. LinkStreams::handle answers command 0x5D get and set requests by starting or stopping
 * active entries, each pairing a module with the position of one of its configured sources. due
 * then emits every sample whose time has come and catches up after a late call.
 */
#include "sim/module/streams.h"

#include "sim/module/module.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>

namespace vmsim {

namespace {

[[noreturn]] void bad(const std::string& what) {
    throw std::runtime_error("stream: " + what);
}

// Base 0 accepts decimal, 0x hex and leading-zero octal, and trailing characters fail the used
// check. The range error from bad() is a runtime_error and passes through, while stoull's
// invalid_argument and out_of_range, both logic_error, become "not a number".
uint32_t field(const std::string& v, uint64_t max) {
    try {
        std::size_t used = 0;
        unsigned long long n = std::stoull(v, &used, 0);
        if (used != v.size() || n > max) bad("value out of range: " + v);
        return static_cast<uint32_t>(n);
    } catch (const std::logic_error&) {
        bad("not a number: " + v);
    }
}

// Types 1 and 5 carry one value byte, 2 and 6 carry two, and all others carry four.
unsigned value_width(uint8_t type) {
    switch (type) {
    case 1:
    case 5:
        return 1;
    case 2:
    case 6:
        return 2;
    default:
        return 4;
    }
}

void put_be(std::vector<uint8_t>& d, uint64_t v, unsigned bytes) {
    // Writes the low bytes of v, most significant first: v 0x1234 with bytes 2 gives 0x12, 0x34.
    for (unsigned i = bytes; i-- > 0;) d.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

bool matches(uint8_t wanted, uint8_t have) {
    return wanted == kStreamWildcard || wanted == have;
}

} // namespace

StreamSource parse_stream_source(const std::string& value) {
    std::vector<std::string> parts;
    std::string cur;
    std::istringstream in(value);
    while (std::getline(in, cur, ':')) parts.push_back(cur);
    if (parts.size() < 4 || parts.size() > 9)
        bad("expected CMD:OPT:IDX:TYPE[:PERIOD_MS[:COUNT[:FIRST[:STEP[:SUBINDEX]]]]]: " + value);
    StreamSource s;
    // Command tops out at 254; 0xFF is kStreamWildcard in enable and disable selectors.
    s.command = static_cast<uint8_t>(field(parts[0], 254));
    s.option = static_cast<uint8_t>(field(parts[1], 63));
    s.index = static_cast<uint8_t>(field(parts[2], 31));
    s.type = static_cast<uint8_t>(field(parts[3], 7));
    if (s.type == 0) bad("sample type must be 1 to 7: " + value);
    if (parts.size() > 4) s.period_ms = field(parts[4], 3600000);
    // Checked after the optional field, so only an explicit 0 fails; the default is 100.
    if (s.period_ms == 0) bad("period must be at least 1 ms: " + value);
    if (parts.size() > 5) s.count = field(parts[5], 0xFFFFFFFFu);
    if (parts.size() > 6) s.first = field(parts[6], 0xFFFFFFFFu);
    if (parts.size() > 7) s.step = field(parts[7], 0xFFFFFFFFu);
    if (parts.size() > 8) s.subindex = static_cast<uint8_t>(field(parts[8], 255));
    return s;
}

std::vector<Packet> stream_sample(uint8_t address, const StreamSource& s, uint64_t timestamp_us, uint32_t value,
                                  bool short_sample) {
    std::vector<uint8_t> d{s.command, s.option, static_cast<uint8_t>(0x40 | s.index), s.type};
    if (s.type == 4) {
        // A value too long for one packet: the timestamp and the value's upper half,
        // then its lower half, chained by the sequence byte.
        put_be(d, timestamp_us, 8);
        put_be(d, value, 4);
        // Sequence 0x80 marks that another packet follows; the second packet carries the bitwise
        // complement of value and sequence 1.
        d.push_back(0x80);
        std::vector<uint8_t> tail{s.command, s.option, static_cast<uint8_t>(0x40 | s.index), s.type};
        put_be(tail, ~value, 4);
        tail.push_back(0x01);
        return {Packet{address, std::move(d)}, Packet{address, std::move(tail)}};
    }
    // Types 5 to 7 put the subindex before the timestamp.
    if (s.type >= 5) d.push_back(s.subindex);
    put_be(d, timestamp_us, 8);
    unsigned width = value_width(s.type);
    put_be(d, value, width);
    // Removes the value's last byte before the sequence byte is appended.
    if (short_sample) d.pop_back();
    d.push_back(0); // sequence byte: a single-packet sample
    return {Packet{address, std::move(d)}};
}

std::vector<Packet> LinkStreams::handle(SimModule& m, const Packet& p, Clock::time_point now) {
    const auto& d = p.data;
    if (d.size() < 3) return {};
    const uint8_t code = d[1] & 0x3F;
    const bool get = d[1] & 0x40, set = d[1] & 0x80;
    const uint8_t idx = d[2] & 0x1F;
    if (get == set) return {};
    // The answer option is the code for a read, and the code with both top bits set for a write.
    const uint8_t ropt = get ? code : static_cast<uint8_t>(code | 0xC0);
    auto answer = [&](std::vector<uint8_t> data) { return std::vector<Packet>{Packet{m.address(), std::move(data)}}; };
    auto error = [&](uint8_t e) {
        log_.log(m.serial(), "stream-error %s %u %u", get ? "get" : "set", code, e);
        return answer({kCmdStream, ropt, static_cast<uint8_t>(0x80 | idx), e});
    };

    // A configured deny answers every stream request with that error.
    if (m.config().mis.stream_deny) return error(*m.config().mis.stream_deny);
    if (idx != 0) return error(err::IndexRange);
    if (get) {
        if (code != 1) return error(err::InvalidOption);
        // Reports 1 if any stream is active on this link, for any module.
        return answer({kCmdStream, ropt, idx, static_cast<uint8_t>(streaming() ? 1 : 0)});
    }
    if (code != 1 && code != 2) return error(err::InvalidOption);
    if (d.size() != 7) return error(err::Size);
    // The four bytes after the header select module, command, option and index in that order; 0xFF
    // in the last three matches any value.
    const uint32_t v = (uint32_t{d[3]} << 24) | (uint32_t{d[4]} << 16) | (uint32_t{d[5]} << 8) | d[6];
    const uint8_t module = static_cast<uint8_t>(v >> 24), command = static_cast<uint8_t>(v >> 16),
                  option = static_cast<uint8_t>(v >> 8), index = static_cast<uint8_t>(v);
    // Only the addressed module's own streams may be selected.
    if (module != m.address()) return error(err::Param);

    const auto& sources = m.config().streams;
    unsigned n = 0;
    if (code == 1) {
        for (std::size_t i = 0; i < sources.size(); ++i) {
            const auto& s = sources[i];
            if (!matches(command, s.command) || !matches(option, s.option) || !matches(index, s.index)) continue;
            bool running = std::any_of(active_.begin(), active_.end(),
                                       [&](const Active& a) { return a.module == &m && a.source == i; });
            if (!running) {
                // Starts with next set to now, so the first sample is due at the next call of due;
                // a source that is already running is left alone and not counted.
                active_.push_back(Active{&m, i, now, 0});
                ++n;
            }
        }
        log_.log(m.serial(), "stream-enable %u %u %u started=%u", command, option, index, n);
    } else {
        auto gone = std::remove_if(active_.begin(), active_.end(), [&](const Active& a) {
            const auto& s = sources[a.source];
            return a.module == &m && matches(command, s.command) && matches(option, s.option) &&
                   matches(index, s.index);
        });
        // Counts every removed entry; all of them belong to this module.
        n = static_cast<unsigned>(active_.end() - gone);
        active_.erase(gone, active_.end());
        log_.log(m.serial(), "stream-disable %u %u %u stopped=%u", command, option, index, n);
    }
    return answer({kCmdStream, ropt, idx});
}

std::vector<std::pair<SimModule*, Packet>> LinkStreams::due(Clock::time_point now) {
    std::vector<std::pair<SimModule*, Packet>> out;
    for (auto& a : active_) {
        const auto& s = a.module->config().streams[a.source];
        // Catches up: a call 350 ms past next with a 100 ms period emits four samples at once,
        // each with its own scheduled timestamp.
        while (a.next <= now && (s.count == 0 || a.sent < s.count)) {
            auto since = a.next - a.module->started();
            // The timestamp is the scheduled time in microseconds since the module started,
            // clamped at zero.
            uint64_t us =
                since.count() < 0
                    ? 0
                    : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since).count());
            // Example: first 1 and step 1 give 1, 2, 3; the product wraps in 32 bits.
            uint32_t value = s.first + a.sent * s.step;
            for (auto& p : stream_sample(a.module->address(), s, us, value, a.module->config().mis.short_sample))
                out.emplace_back(a.module, std::move(p));
            ++a.sent;
            a.next += std::chrono::milliseconds(s.period_ms);
        }
    }
    // A stream that sent its configured count is finished.
    active_.erase(std::remove_if(active_.begin(), active_.end(),
                                 [](const Active& a) {
                                     unsigned c = a.module->config().streams[a.source].count;
                                     return c != 0 && a.sent >= c;
                                 }),
                  active_.end());
    return out;
}

std::optional<LinkStreams::Clock::time_point> LinkStreams::next_deadline() const {
    std::optional<Clock::time_point> t;
    for (const auto& a : active_)
        if (!t || a.next < *t) t = a.next;
    return t;
}

} // namespace vmsim
