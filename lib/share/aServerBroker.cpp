// The server's broker: takes client packets from the frontend, hands them to
// the sync worker one by one, and returns each reply to the client that is
// waiting for it. It also copies stream batches to every client that enabled
// a stream, and answers discovery beacons.
//
// Replies are matched to requests by order alone: the sync worker carries out
// one request at a time, and the broker keeps the identities of the clients
// waiting for replies in the order their requests went out.

#include <deque>
#include <vector>

#include "lib/unix/aEvent.h"
#include "lib/base/aDefs.h"
#include "lib/share/aServerInternal.h"

namespace {

constexpr int kPollMs = 1000;
constexpr uint8_t kStreamCommand = 0x5D;
constexpr uint8_t kStreamEnable = 0x81;
constexpr uint8_t kStreamEnableLength = 7;

class Broker {
public:
    explicit Broker(aServer* server) : s_(server) {}
    ~Broker() {
        for (zframe_t* f : streaming_) zframe_destroy(&f);
        flushWaiting();
    }

    void fromFrontend();
    void fromLocalClients();
    void fromSyncWorker();
    void result(zmsg_t** msg);
    void fromStreamFilter();
    void flushWaiting() {
        for (zframe_t* f : waiting_) zframe_destroy(&f);
        waiting_.clear();
    }

private:
    void fromClient(zframe_t* identity, zframe_t* data);
    void send(zframe_t* identity, zframe_t* frame);
    bool toSyncWorker(const aPacket& packet);
    bool toSyncWorker(const aPacket* packets, size_t n);
    void serverCommand(zframe_t* command);
    void reply(zframe_t** frame);
    void noteStreamEnable(zframe_t* identity, const aPacket& packet);

    aServer* s_;
    std::vector<zframe_t*> streaming_; // never shrinks
    std::deque<zframe_t*> waiting_;    // clients waiting for replies, oldest first
};

bool Broker::toSyncWorker(const aPacket& packet) {
    return toSyncWorker(&packet, 1);
}

// Passes the packets on in order, all or none: a request queue that overflows
// empties itself, which would leave clients waiting for replies to requests
// that never reached the module. Only the broker adds to the queue, so the
// room seen here can only grow before the packets are in.
bool Broker::toSyncWorker(const aPacket* packets, size_t n) {
    if (aPacketFifo_GetLength(s_->requests) + n > aPACKET_FIFO_CAPACITY) {
        aDebug_Printf(aDEBUG_SERVER, "server broker: request not passed on\n");
        return false;
    }
    for (size_t i = 0; i < n; ++i)
        if (aPacketFifo_Put(s_->requests, &packets[i]) != aErrNone) return false;
    return true;
}

void Broker::noteStreamEnable(zframe_t* identity, const aPacket& packet) {
    if (!aServer_IsStreamEnable(&packet)) return;
    for (zframe_t* known : streaming_)
        if (zframe_eq(known, identity)) return;
    streaming_.push_back(zframe_dup(identity));
}

} // namespace

bool aServer_IsStreamEnable(const aPacket* packet) {
    return packet != nullptr && packet->dataSize == kStreamEnableLength && packet->data[0] == kStreamCommand &&
           packet->data[1] == kStreamEnable;
}

aServerClientRoute aServer_RouteClientPacket(const aPacket* packet) {
    if (packet == nullptr) return aSERVER_ROUTE_DROP;
    if (packet->address != cmdFORCEROUTE) return aSERVER_ROUTE_REPLY;
    // Clients may not force the routing of a module others share.
    return packet->dataSize == 1 ? aSERVER_ROUTE_DROP : aSERVER_ROUTE_NO_REPLY;
}

namespace {

void Broker::fromFrontend() {
    zmsg_t* msg = zmsg_recv(s_->frontend);
    if (msg == nullptr) return;
    zframe_t* identity = zmsg_pop(msg);
    zframe_t* data = zmsg_pop(msg);
    // A peer's identity never has the length of a local client's; one that
    // did could not be told from it.
    const bool whole = zmsg_size(msg) == 0 && (identity == nullptr || !aServerLocal_IsLocal(identity));
    zmsg_destroy(&msg);
    if (!whole) zframe_destroy(&data);
    fromClient(identity, data);
}

void Broker::fromLocalClients() {
    for (const aServerLocalRequest& request : aServerLocal_TakeRequests(s_->local.get()))
        fromClient(request.identity, request.frame);
}

// A client's packet frame, both frames the broker's to keep or release.
void Broker::fromClient(zframe_t* identity, zframe_t* data) {
    aPacket packet;
    const bool ok = identity != nullptr && data != nullptr && aServer_FrameToPacket(data, &packet);
    zframe_destroy(&data);
    if (!ok) {
        zframe_destroy(&identity);
        return;
    }

    noteStreamEnable(identity, packet);

    std::vector<aPacket> set;
    if (aServerPools_Offer(s_->pools, identity, &packet, &set)) {
        // A completed set goes out as one burst with one reply for all of it.
        if (!set.empty() && toSyncWorker(set.data(), set.size()))
            waiting_.push_back(identity);
        else
            zframe_destroy(&identity);
        return;
    }

    const aServerClientRoute route = aServer_RouteClientPacket(&packet);
    if (route == aSERVER_ROUTE_DROP) {
        zframe_destroy(&identity);
        return;
    }
    // A client is waited for only once its request is on its way, so a
    // request that could not be passed on cannot take someone else's reply.
    if (toSyncWorker(packet) && route == aSERVER_ROUTE_REPLY)
        waiting_.push_back(identity);
    else
        zframe_destroy(&identity);
}

void Broker::serverCommand(zframe_t* command) {
    if (waiting_.empty()) return;
    const bool known = command != nullptr && zframe_size(command) == aSERVER_CMD_LENGTH;
    const uint8_t* c = known ? zframe_data(command) : nullptr;
    if (known && c[0] == SERVER_CMD_DROPPED_PACKET) {
        zframe_t* identity = waiting_.front();
        waiting_.pop_front();
        zframe_destroy(&identity);
    } else if (known && c[0] == SERVER_CMD_INCOMING_PACKETS) {
        const uint16_t n = static_cast<uint16_t>(c[1] << 8 | c[2]);
        s_->expectedReplies = n;
        zframe_t* identity = waiting_.front();
        if (n == 0) {
            waiting_.pop_front();
            zframe_destroy(&identity);
        } else {
            for (uint16_t i = 1; i < n; ++i) waiting_.push_front(zframe_dup(identity));
        }
    }
    // Any other command number changes nothing.
}

// A frame for one client, through the frontend or the side door.
void Broker::send(zframe_t* identity, zframe_t* frame) {
    if (aServerLocal_IsLocal(identity)) {
        aServerLocal_Deliver(s_->local.get(), identity, zframe_data(frame), zframe_size(frame));
        return;
    }
    zmsg_t* msg = zmsg_new();
    zmsg_addmem(msg, zframe_data(identity), zframe_size(identity));
    zmsg_addmem(msg, zframe_data(frame), zframe_size(frame));
    zmsg_send(&msg, s_->frontend);
    zmsg_destroy(&msg);
}

void Broker::reply(zframe_t** frame) {
    if (waiting_.empty()) {
        zframe_destroy(frame);
        return;
    }
    zframe_t* identity = waiting_.front();
    waiting_.pop_front();
    send(identity, *frame);
    zframe_destroy(&identity);
    zframe_destroy(frame);
    if (s_->expectedReplies > 0) --s_->expectedReplies;
}

// The results the sync worker has posted.
void Broker::fromSyncWorker() {
    // Readable while results may be waiting: taken in before the results are,
    // so a result posted meanwhile makes it readable again.
    aEvent_Clear(s_->resultsFd);
    for (zmsg_t* msg : aServer_TakeResults(s_)) result(&msg);
}

// A result of the sync worker: a server command (an empty frame, then the
// command) and the reply packets it announces, one per frame; or reply packets
// alone. Announcement and replies travel in one message, so the broker is
// woken once per request, not once per frame.
void Broker::result(zmsg_t** msg) {
    zframe_t* first = zmsg_pop(*msg);
    if (first != nullptr && zframe_size(first) == 0) {
        zframe_destroy(&first);
        zframe_t* command = zmsg_pop(*msg);
        serverCommand(command);
        zframe_destroy(&command);
    } else if (first != nullptr) {
        reply(&first);
    }
    while (zframe_t* frame = zmsg_pop(*msg)) reply(&frame);
    zmsg_destroy(msg);
}

void Broker::fromStreamFilter() {
    zframe_t* batch = zframe_recv(s_->streamBroker);
    if (batch == nullptr) return;
    for (zframe_t* identity : streaming_) send(identity, batch);
    zframe_destroy(&batch);
}

// A pipe message: the flush signal, or the order to end.
bool sIsFlushSignal(zmsg_t* msg) {
    zframe_t* f = msg != nullptr && zmsg_size(msg) == 1 ? zmsg_first(msg) : nullptr;
    return f != nullptr && zframe_size(f) == 8 && zframe_data(f)[0] == aSERVER_SIGNAL_FLUSH;
}

} // namespace

void aServer_BrokerActor(zsock_t* pipe, void* ref) {
    auto* s = static_cast<aServer*>(ref);
    zsock_signal(pipe, 0);
    // Ctrl+C is the application's business; the server stops when destroyed.
    aServerWaiter waiter;
    const int fromPipe = waiter.add(pipe);
    const int fromSync = waiter.addDescriptor(s->resultsFd);
    const int fromFront = waiter.add(s->frontend);
    const int fromStream = waiter.add(s->streamBroker);
    const int fromLocal = waiter.addDescriptor(aServerLocal_ServerFd(s->local.get()));
    const int fromBeacon =
        s->discoveryKind == kDiscoveryBeacon && s->discovery != nullptr ? waiter.add(s->discovery) : -1;
    if (fromPipe < 0 || fromSync < 0 || fromFront < 0 || fromStream < 0 || fromLocal < 0) return;
    Broker broker(s);
    for (;;) {
        const int which = waiter.wait(kPollMs, aWAIT_SERVER_EVENT);
        if (which == aServerWaiter::kTerminated) break;
        if (which == fromPipe) {
            zmsg_t* msg = zmsg_recv(pipe);
            const bool flush = sIsFlushSignal(msg);
            zmsg_destroy(&msg);
            if (!flush) break;
            broker.flushWaiting();
        } else if (which == fromFront) {
            broker.fromFrontend();
        } else if (which == fromLocal) {
            broker.fromLocalClients();
        } else if (which == fromSync) {
            broker.fromSyncWorker();
            waiter.touch(fromFront);
        } else if (which == fromStream) {
            broker.fromStreamFilter();
            waiter.touch(fromFront);
        } else if (which >= 0 && which == fromBeacon) {
            aServer_HandleBeacon(s);
        }
        const bool wasPublishing = s->publishing;
        aServer_CheckPublishing(s);
        if (wasPublishing) waiter.touch(fromBeacon);
    }
}
