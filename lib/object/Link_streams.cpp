// Link: stream subscriptions. The stream filter takes every stream packet out of
// the engine link's receive path on the reader thread, caches the last value of
// each subscribed key for getUEI and queues callbacks for the worker thread.

#include <chrono>

#include "lib/object/Link.h"
#include "lib/object/LinkImpl.h"

namespace Corvane {
namespace Velmarine {

namespace {

// Command byte of the stream-control UEI, used both to change streaming and to ask whether it is
// on.
constexpr uint8_t kCmdStream = 0x5D;
constexpr uint8_t kStreamOptionEnable = 1;
constexpr uint8_t kStreamOptionDisable = 2;
constexpr uint8_t kW = Link::kStreamWildcard;

// Data size of a single-packet sample, by sample type (0: not a sample).
constexpr uint8_t kSampleSize[8] = {0, 14, 15, 17, 0, 15, 16, 18};

// Byte types carry a one-byte value and short types a two-byte value; every other type is read as
// four bytes.
uint8_t sValueWidth(uint8_t type) {
    switch (type) {
    case Link::STREAM_PACKET_BYTE:
    case Link::STREAM_PACKET_BYTE_SUBINDEX:
        return 1;
    case Link::STREAM_PACKET_SHORT:
    case Link::STREAM_PACKET_SHORT_SUBINDEX:
        return 2;
    default:
        return 4;
    }
}

// A wildcard asked for matches any element value; anything else must match exactly.
bool sElementMatches(uint8_t wanted, uint8_t have) {
    return wanted == kW || wanted == have;
}

// The key with the elements selected by mask (bit 0 index, bit 1 option,
// bit 2 command, bit 3 subindex) replaced by the wildcard.
uint64_t sWildcardForm(uint64_t key, unsigned mask) {
    // The module is never replaced. With mask 8, a key for module 4, command 10, option 1, index 2
    // and subindex 0 becomes the same key with a wildcard subindex, which is the form
    // registerStreamCallback stores.
    const uint8_t m = Link::getStreamKeyElement(key, Link::STREAM_KEY_MODULE);
    uint8_t c = Link::getStreamKeyElement(key, Link::STREAM_KEY_CMD);
    uint8_t o = Link::getStreamKeyElement(key, Link::STREAM_KEY_OPTION);
    uint8_t i = Link::getStreamKeyElement(key, Link::STREAM_KEY_INDEX);
    uint8_t s = Link::getStreamKeyElement(key, Link::STREAM_KEY_SUBINDEX);
    if (mask & 1) i = kW;
    if (mask & 2) o = kW;
    if (mask & 4) c = kW;
    if (mask & 8) s = kW;
    return Link::createStreamKey(m, c, o, i, s);
}

// Runs on the engine's reader thread for every received packet.
uint8_t sStreamFilter(const aPacket* packet, void* ref) {
    // Non-stream packets are left alone by returning 0; every stream packet returns 1, whether or
    // not any entry wants it.
    if (!Link::isStreamPacket(packet)) return 0;
    auto* d = static_cast<Link::impl*>(ref);
    // Types without a subindex are keyed with subindex 0.
    const uint8_t subindex = Link::isSubindexType(packet) ? packet->data[4] : 0;
    const uint64_t key = Link::createStreamKey(packet->address, packet->data[0], packet->data[1] & ueiOPTION_MASK,
                                               packet->data[2] & ueiSPECIFIER_INDEX_MASK, subindex);
    LinkStreamState& s = d->streams;
    // Held while callbacks are queued and values cached, so it orders this thread against every
    // reader and writer of the entry map.
    std::lock_guard<std::mutex> lock(s.mutex);

    uint32_t value = 0;
    auto exact = s.entries.find(key);
    if (exact != s.entries.end()) {
        // A callback is queued even for a multi-packet or unparsable stream packet, but value and
        // fresh change only when a single-packet sample can be decoded.
        s.queueAsyncCallback(exact->second, packet);
        if (Link::getStreamSample(packet, nullptr, &value, nullptr) == aErrNone) {
            exact->second.value = value;
            exact->second.fresh = true;
        }
    }
    bool wildMatched = false;
    // The masks 1 to 15 are every non-empty choice of the four elements that can be wildcarded, so
    // each registration covering this packet is found by exact lookup and gets its own callback.
    for (unsigned mask = 1; mask <= 15; ++mask) {
        auto it = s.entries.find(sWildcardForm(key, mask));
        if (it == s.entries.end()) continue;
        wildMatched = true;
        s.queueAsyncCallback(it->second, packet);
    }
    // A concrete-key entry is added only when a wildcard registration covers the packet and no
    // exact entry exists, so getStreamValue can read values whose subscription used wildcards. The
    // new entry has no callback set.
    if (exact == s.entries.end() && wildMatched &&
        Link::getStreamSample(packet, nullptr, &value, nullptr) == aErrNone) {
        StreamEntry e;
        e.key = key;
        e.fresh = true;
        e.value = value;
        s.entries.emplace(key, std::move(e));
    }
    return 1;
}

// Matches stream packets for a key when draining: the module must be equal, command, option and
// index may be wildcards, and the subindex is not compared.
uint8_t sStreamPacketOf(const aPacket* packet, void* ref) {
    if (!Link::isStreamPacket(packet)) return 0;
    const uint64_t want = *static_cast<const uint64_t*>(ref);
    return packet->address == Link::getStreamKeyElement(want, Link::STREAM_KEY_MODULE) &&
                   sElementMatches(Link::getStreamKeyElement(want, Link::STREAM_KEY_CMD), packet->data[0]) &&
                   sElementMatches(Link::getStreamKeyElement(want, Link::STREAM_KEY_OPTION),
                                   packet->data[1] & ueiOPTION_MASK) &&
                   sElementMatches(Link::getStreamKeyElement(want, Link::STREAM_KEY_INDEX),
                                   packet->data[2] & ueiSPECIFIER_INDEX_MASK)
               ? 1
               : 0;
}

// Asks the module to start or stop streaming the values of key and awaits
// its acknowledgement; an error acknowledgement gives its code.
aErr sStreamRequest(Link& link, uint8_t module, uint64_t key, bool enable) {
    // The key travels as a 32-bit int, so its subindex bits above bit 31 are dropped and only
    // module, command, option and index reach the module.
    uei request{};
    request.module = module;
    request.command = kCmdStream;
    request.option = static_cast<uint8_t>((enable ? kStreamOptionEnable : kStreamOptionDisable) | ueiOPTION_SET);
    request.specifier = ueiSPECIFIER_REQUEST;
    request.type = ueiTypeInt;
    request.value.intVal = static_cast<uint32_t>(key);
    aErr err = link.sendUEI(request);
    if (err != aErrNone) return err;
    // The acknowledgement is awaited with the get bit added to the option that was sent.
    request.option |= ueiOPTION_GET;
    request.specifier = 0;
    err = link.receiveUEI(module, kCmdStream, request.option, 0, &request);
    if (err == aErrNone && (request.specifier & ueiSPECIFIER_ERROR)) err = static_cast<aErr>(request.value.byteVal);
    return err;
}

} // namespace

// ---- callback queue and worker ----

LinkStreamState::~LinkStreamState() {
    // Stops the worker first, so no callback can still run once the queue and entries are
    // destroyed.
    stopWorker();
}

// Runs on the reader thread under the map lock. The packet is copied so the queued item owns it;
// the worker destroys the copy after the callback. When the queue is full, the copy is destroyed
// and that sample's callback is lost.
void LinkStreamState::queueAsyncCallback(const StreamEntry& entry, const aPacket* packet) {
    if (!entry.callback) return;
    asyncPacket item;
    item.callback = entry.callback;
    item.reference = entry.reference;
    item.packet = aPacket_Copy(packet);
    if (!item.packet) return;
    if (!queue.push(item)) aPacket_Destroy(&item.packet);
}

// Takes the queue and the stop flag as arguments rather than reaching through this. The shared_ptr
// keeps the flag alive for a detached worker after stopWorker resets its own copy. When the queue
// is empty, it polls every millisecond.
void LinkStreamState::asyncWork(LocklessQueue_SPSC<asyncPacket, kStreamQueueSlots>* queue,
                                std::shared_ptr<std::atomic<bool>> stop) {
    asyncPacket item;
    while (!stop->load(std::memory_order_acquire)) {
        // The signal is checked before every item: a worker told to stop from
        // inside a callback must not take another item from the queue.
        while (!stop->load(std::memory_order_acquire) && queue->pop(item)) {
            item.callback(item.packet, item.reference);
            aPacket_Destroy(&item.packet);
            // Resetting the item leaves no pointer to a destroyed packet in it.
            item = asyncPacket{};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void LinkStreamState::startWorker() {
    // A worker that already runs is kept, so repeated installs start only one.
    if (worker.joinable()) return;
    stop = std::make_shared<std::atomic<bool>>(false);
    worker = std::thread(asyncWork, &queue, stop);
}

void LinkStreamState::stopWorker() {
    if (!worker.joinable()) return;
    stop->store(true, std::memory_order_release);
    // A thread cannot join itself: std::thread::join would throw, so a stop requested from inside
    // a callback detaches the worker, which then leaves its loop on the stop flag.
    if (worker.get_id() == std::this_thread::get_id())
        worker.detach();
    else
        worker.join();
    stop.reset();
    // Frees packets that were queued but will never be delivered.
    dropQueued();
}

void LinkStreamState::dropQueued() {
    asyncPacket item;
    while (queue.pop(item)) aPacket_Destroy(&item.packet);
}

// ---- filter installation ----

aErr Link::impl::installStreamFilter(bool install) {
    // With no engine link, neither install nor removal is attempted.
    if (linkId == 0) return aErrConnection;
    if (install) {
        aErr err = aLink_InstallUserPacketFilter(linkId, sStreamFilter, this);
        // The worker starts only after the filter is in place.
        if (err == aErrNone) streams.startWorker();
        return err;
    }
    aErr err = aLink_InstallUserPacketFilter(linkId, nullptr, nullptr);
    if (err == aErrNone) {
        {
            std::lock_guard<std::mutex> lock(streams.mutex);
            // Removing the filter drops every registration and cached value, not only the one
            // being turned off.
            streams.entries.clear();
        }
        streams.stopWorker();
    }
    return err;
}

aErr Link::impl::restoreStreams() {
    // A rebuilt engine link has no packet filter, and the module (or the
    // server in front of it) knows nothing of what the old connection asked
    // for: without this the subscriptions would stay in place but never
    // receive another sample.
    std::vector<uint64_t> subscribed;
    {
        std::lock_guard<std::mutex> lock(streams.mutex);
        for (const auto& [key, entry] : streams.entries)
            if (entry.subscribed) subscribed.push_back(key);
    }
    // With no subscribed entries, neither the filter nor the worker is brought back.
    if (subscribed.empty()) return aErrNone;
    aErr result = installStreamFilter(true);
    if (result != aErrNone) return result;
    for (uint64_t key : subscribed) {
        const aErr err = sStreamRequest(*owner, Link::getStreamKeyElement(key, Link::STREAM_KEY_MODULE), key, true);
        // The first error is kept, but every remaining key is still requested.
        if (result == aErrNone) result = err;
    }
    return result;
}

// ---- keys and packets ----

uint64_t Link::createStreamKey(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex) {
    // Packs subindex into bits 32 to 39, module 24 to 31, command 16 to 23, option 8 to 15 and
    // index 0 to 7: module 4, command 0x10, option 1, index 2 and subindex 3 give 0x0304100102.
    return (uint64_t{subindex} << 32) | (uint64_t{module} << 24) | (uint64_t{command} << 16) | (uint64_t{option} << 8) |
           uint64_t{index};
}

// Reverses createStreamKey one byte at a time; an element outside the enum gives 0.
uint8_t Link::getStreamKeyElement(uint64_t key, STREAM_KEY element) {
    switch (element) {
    case STREAM_KEY_MODULE:
        return static_cast<uint8_t>(key >> 24);
    case STREAM_KEY_CMD:
        return static_cast<uint8_t>(key >> 16);
    case STREAM_KEY_OPTION:
        return static_cast<uint8_t>(key >> 8);
    case STREAM_KEY_INDEX:
        return static_cast<uint8_t>(key);
    case STREAM_KEY_SUBINDEX:
        return static_cast<uint8_t>(key >> 32);
    }
    return 0;
}

bool Link::isStreamPacket(const aPacket* packet) {
    return aVALIDPACKET(packet) && aUEI_isStreamPacket(packet);
}

Link::STREAM_PACKET Link::getStreamPacketType(const aPacket* packet) {
    if (!isStreamPacket(packet)) return STREAM_PACKET_NONE;
    // A non-zero final data byte marks a packet that is one part of a multi-packet value, whatever
    // its type byte says.
    if (packet->data[packet->dataSize - 1] != 0) return STREAM_PACKET_MULTI;
    const uint8_t type = packet->data[3];
    // Type bytes outside 1 to STREAM_PACKET_INT_SUBINDEX are not sample types.
    if (type == 0 || type > STREAM_PACKET_INT_SUBINDEX) return STREAM_PACKET_NONE;
    return static_cast<STREAM_PACKET>(type);
}

bool Link::isStreamSample(const aPacket* packet) {
    const STREAM_PACKET type = getStreamPacketType(packet);
    // A single-packet sample must be exactly the size listed for its type.
    return type != STREAM_PACKET_NONE && type != STREAM_PACKET_MULTI && packet->dataSize == kSampleSize[type];
}

bool Link::isSubindexType(const aPacket* packet) {
    const STREAM_PACKET type = getStreamPacketType(packet);
    // Relies on the subindex types being numbered contiguously from STREAM_PACKET_BYTE_SUBINDEX to
    // STREAM_PACKET_INT_SUBINDEX.
    return type >= STREAM_PACKET_BYTE_SUBINDEX && type <= STREAM_PACKET_INT_SUBINDEX;
}

// From byte 4 come an optional subindex byte, an eight-byte big-endian timestamp, then a
// big-endian value of one, two or four bytes: a short value with bytes 0x01, 0x2C gives 300.
// Multi-packet data gives aErrSize and an unknown type aErrUnknown; each out-pointer may be null.
aErr Link::getStreamSample(const aPacket* packet, uint64_t* timestamp, uint32_t* value, uint8_t* subindex) {
    if (!isStreamPacket(packet)) return aErrPacket;
    const STREAM_PACKET type = getStreamPacketType(packet);
    if (type == STREAM_PACKET_MULTI) return aErrSize;
    if (type == STREAM_PACKET_NONE) return aErrUnknown;
    if (!isStreamSample(packet)) return aErrPacket;
    const uint8_t* p = packet->data + 4;
    const bool sub = type >= STREAM_PACKET_BYTE_SUBINDEX;
    if (subindex) *subindex = sub ? *p : 0;
    if (sub) ++p;
    uint64_t ts = 0;
    for (int i = 0; i < 8; ++i) ts = (ts << 8) | *p++;
    uint32_t v = 0;
    for (uint8_t i = 0; i < sValueWidth(type); ++i) v = (v << 8) | *p++;
    if (timestamp) *timestamp = ts;
    if (value) *value = v;
    return aErrNone;
}

void Link::getTimestampParts(uint64_t timestamp, uint32_t* high, uint32_t* low) {
    if (high) *high = static_cast<uint32_t>(timestamp >> 32);
    if (low) *low = static_cast<uint32_t>(timestamp);
}

// ---- subscriptions ----

aErr Link::registerStreamCallback(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable,
                                  streamCallback callback, void* reference) {
    // Odd and wildcard module addresses are refused. The stored key always has a wildcard
    // subindex, so one registration covers every subindex.
    if ((module & 1) || module == kW) return aErrParam;
    const uint64_t key = createStreamKey(module, command, option, index, kW);
    LinkStreamState& s = m_impl->streams;
    // Passes false to filterActiveStreamKeys because the map lock is already held here. It erases
    // the registration and every cached concrete key under the same module, command, option and
    // index, and reports whether the map is left empty.
    auto removeMatching = [&] {
        std::lock_guard<std::mutex> lock(s.mutex);
        for (uint64_t k : filterActiveStreamKeys(module, command, option, index, kW, false)) s.entries.erase(k);
        return s.entries.empty();
    };

    bool empty;
    if (enable) {
        std::lock_guard<std::mutex> lock(s.mutex);
        // Registering an existing key again replaces its callback and reference.
        StreamEntry& e = s.entries[key];
        e.key = key;
        e.subscribed = true;
        e.callback = std::move(callback);
        e.reference = reference;
        empty = false;
    } else {
        empty = removeMatching();
    }

    // The map lock is never held here: the filter takes it under the engine's
    // filter lock, which installing takes too.
    aErr err = m_impl->installStreamFilter(!empty);
    // The module is asked to stream only once the filter is in place, so the first samples cannot
    // land in the ordinary receive queue.
    if (err == aErrNone) err = sStreamRequest(*this, module, key, enable);
    if (err == aErrNone && !enable && empty) {
        // Without the filter, samples the module sent before it took the request
        // would sit in the receive queue and pass for replies to later reads.
        uint64_t stale = createStreamKey(module, command, option, index, kW);
        aLink_DrainPackets(m_impl->linkId, sStreamPacketOf, &stale);
    }
    // After any failure the matching entries are removed, so a failed enable leaves no
    // registration behind. The filter is removed only when the map is then empty, a link exists
    // and a worker is running.
    if (err != aErrNone && removeMatching() && m_impl->linkId != 0 && s.hasWorker())
        m_impl->installStreamFilter(false); // nothing left to filter for
    return err;
}

aErr Link::enableStream(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable) {
    // Subscribes without a callback; samples still refresh the cached values read by
    // getStreamValue.
    return registerStreamCallback(module, command, option, index, enable, nullptr, nullptr);
}

aErr Link::isLinkStreaming(uint8_t module, uint8_t* streaming) {
    if (!streaming) return aErrParam;
    uei request{};
    request.module = module;
    request.command = kCmdStream;
    request.option = kStreamOptionEnable | ueiOPTION_GET;
    request.specifier = ueiSPECIFIER_REQUEST;
    request.type = ueiTypeVoid;
    if (aErr err = sendUEI(request)) return err;
    // The reply is matched on the enable option without the get bit.
    request.option = kStreamOptionEnable;
    request.specifier = 0;
    if (aErr err = receiveUEI(module, kCmdStream, request.option, 0, &request)) return err;
    if (request.specifier & ueiSPECIFIER_ERROR) return static_cast<aErr>(request.value.byteVal);
    *streaming = request.value.byteVal;
    return aErrNone;
}

aErr Link::getStreamValue(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex,
                          uei* value) {
    // The key must match exactly, subindex included. The last value is written out even when
    // stale, and a successful read clears fresh, so a second read before the next sample returns
    // aErrStreamStale.
    LinkStreamState& s = m_impl->streams;
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.entries.find(createStreamKey(module, command, option, index, subindex));
    if (it == s.entries.end()) return aErrNotFound;
    if (value) value->value.intVal = it->second.value;
    if (!it->second.fresh) return aErrStreamStale;
    it->second.fresh = false;
    return aErrNone;
}

std::vector<uint64_t> Link::filterActiveStreamKeys(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                                   uint8_t subindex, bool lock) {
    LinkStreamState& s = m_impl->streams;
    // Callers that already hold the map lock pass false, since locking the std::mutex a second
    // time from the same thread would deadlock.
    std::unique_lock<std::mutex> guard(s.mutex, std::defer_lock);
    if (lock) guard.lock();
    std::vector<uint64_t> keys;
    for (const auto& [key, entry] : s.entries) {
        // A wildcard argument matches any value of that element.
        if (sElementMatches(module, getStreamKeyElement(key, STREAM_KEY_MODULE)) &&
            sElementMatches(command, getStreamKeyElement(key, STREAM_KEY_CMD)) &&
            sElementMatches(option, getStreamKeyElement(key, STREAM_KEY_OPTION)) &&
            sElementMatches(index, getStreamKeyElement(key, STREAM_KEY_INDEX)) &&
            sElementMatches(subindex, getStreamKeyElement(key, STREAM_KEY_SUBINDEX)))
            keys.push_back(key);
    }
    return keys;
}

aErr Link::getStreamStatus(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex,
                           StreamStatusEntry* entries, std::size_t capacity, std::size_t* count) {
    if (!isConnected()) return aErrConnection;
    if (!entries || !count || capacity == 0) return aErrParam;
    *count = 0;
    LinkStreamState& s = m_impl->streams;
    std::lock_guard<std::mutex> lock(s.mutex);
    for (uint64_t key : filterActiveStreamKeys(module, command, option, index, subindex, false)) {
        // Wildcard registrations are subscriptions, not values.
        bool wildcard = false;
        for (int e = STREAM_KEY_MODULE; e <= STREAM_KEY_SUBINDEX; ++e)
            wildcard = wildcard || getStreamKeyElement(key, static_cast<STREAM_KEY>(e)) == kW;
        if (wildcard) continue;
        // When more value keys match than fit, the first capacity entries are written, count
        // equals capacity and aErrSize is returned.
        if (*count == capacity) return aErrSize;
        entries[*count] = StreamStatusEntry{key, s.entries.at(key).value};
        ++*count;
    }
    return aErrNone;
}

} // namespace Velmarine
} // namespace Corvane
