#pragma once
// The server record and what its parts (start and stop, broker, sync worker,
// stream filter, packet pools, discovery) share. Internal to the server.

#include <czmq.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "lib/common/aLinkManagerInternal.h"
#include "lib/common/aPacket.h"
#include "lib/share/aServer.h"
#include "lib/common/linkSpec.h"
#include "lib/common/packetfifo.h"

#define aSERVER_CHECK 0x5E7E

// The text a discovery beacon begins with (sent without a terminating zero).
#define aSERVER_BEACON_FILTER "Velmarine2-Discovery"
#define aSERVER_BEACON_FILTER_LENGTH 20
#define aSERVER_BEACON_PORT 8585
#define aSERVER_BEACON_INTERVAL_MS 100
#define aSERVER_PUBLISH_MS 2000

// Server commands from the sync worker to the broker. A command travels as an
// empty frame and then the three command bytes, so that no reply packet
// (always one frame of at least two bytes) can pass for one; the reply packets
// it announces follow in the same message, one frame each.
#define SERVER_CMD_DROPPED_PACKET 0
#define SERVER_CMD_INCOMING_PACKETS 1
#define aSERVER_CMD_LENGTH 3

// The value of a broker pipe signal that forgets the waiting clients.
#define aSERVER_SIGNAL_FLUSH 5

// Stream batches are sent once they hold more than this many bytes.
#define aSERVER_BATCH_SIZE 4096
#define aSERVER_BATCH_FLUSH 4065

enum aServerDiscoveryKind { kDiscoveryNone = 0, kDiscoveryMulticast = 1, kDiscoveryBeacon = 2 };

struct aServerPools;
struct aServerLocalFrontend;
struct aServerLocalClient;

// The identity under which the broker serves a client of its own process.
#define aSERVER_LOCAL_IDENTITY_SIZE 260

struct aServer {
    uint16_t check = 0;
    aLinkRef direct = 0;
    aLinkRecord* link = nullptr; // the direct link's record; outlives the server
    uint32_t serialNumber = 0;
    linkType type = INVALID_LINK_TYPE;
    bool localOnly = true;
    uint32_t interfaceAddress = 0; // network order
    std::atomic<uint8_t> moduleAddress{0};
    std::atomic<uint8_t> model{0};
    uint32_t advertisedAddress = 0; // network order
    uint16_t frontendPort = 0;

    zsock_t* frontend = nullptr; // ROUTER; broker only
    // The sync pair, both ways within this process. Requests go from the
    // broker to the sync worker one packet each, through a packet queue that
    // the worker waits on with the link engine's watching wait. Server
    // commands with their replies come back as messages through a queue whose
    // descriptor the broker waits on with its sockets. Neither needs a message
    // socket: a hand-over through one costs several system calls more on each
    // side, on the way of every request.
    aPacketFifoId requests = 0;
    std::mutex resultsLock;
    std::deque<zmsg_t*> results; // oldest first
    int resultsFd = -1;          // news descriptor, readable while results may be waiting
    // The side door for clients of this process (shared with them, so that it
    // outlives a server they are still connected to).
    std::shared_ptr<aServerLocalFrontend> local;
    zsock_t* streamBroker = nullptr; // broker only
    zsock_t* streamFilter = nullptr; // stream filter (direct link's reader thread) only

    zactor_t* broker = nullptr;
    zactor_t* syncActor = nullptr;
    zactor_t* discovery = nullptr;
    aServerDiscoveryKind discoveryKind = kDiscoveryNone;

    // Broker only.
    bool publishing = false;
    int64_t publishTime = 0;
    uint16_t expectedReplies = 0;
    aServerPools* pools = nullptr;

    // Stream filter only.
    uint8_t batch[aSERVER_BATCH_SIZE] = {};
    size_t batchUsed = 0;

    // Set before the workers are stopped, so that long waits end early.
    std::atomic<bool> stopping{false};
};

// Wire form of packets in frames: [address, size, data...], 2 to 30 bytes,
// the size byte agreeing with the frame's length.
bool aServer_FrameToPacket(const zframe_t* frame, aPacket* packet);
zframe_t* aServer_PacketToFrame(const aPacket* packet);

// What the broker does with a client's packet that the pools did not take:
// drop it (route forcing, which clients may not do to a shared module), pass it
// on without waiting for a reply (anything else addressed to cmdFORCEROUTE),
// or pass it on and queue the client for the reply.
enum aServerClientRoute { aSERVER_ROUTE_DROP, aSERVER_ROUTE_NO_REPLY, aSERVER_ROUTE_REPLY };
aServerClientRoute aServer_RouteClientPacket(const aPacket* packet);
// A client's request to enable a stream: from then on it gets stream batches.
bool aServer_IsStreamEnable(const aPacket* packet);

// A full byte-string chunk that announces another one after it: the middle
// pieces of a multi-packet write, and of a multi-packet reply.
bool aServer_IsContinuedChunk(const aPacket* packet);

// The 128-byte specifier discovery hands out for this server.
void aServer_AdvertisedSpec(const aServer* server, linkSpec* spec);

// Clients of this process reach the broker through queues in memory.
// Server side: the frontend of such clients, its descriptor (readable while
// requests may be waiting), the requests waiting (identity and packet frame,
// both the caller's), and a frame sent to one of its clients.
struct aServerLocalRequest {
    zframe_t* identity;
    zframe_t* frame;
};
std::shared_ptr<aServerLocalFrontend> aServerLocal_Create();
// The server is going: its clients' frames go nowhere from now on.
void aServerLocal_Close(aServerLocalFrontend* frontend);
int aServerLocal_ServerFd(const aServerLocalFrontend* frontend);
std::vector<aServerLocalRequest> aServerLocal_TakeRequests(aServerLocalFrontend* frontend);
bool aServerLocal_IsLocal(zframe_t* identity);
void aServerLocal_Deliver(aServerLocalFrontend* frontend, zframe_t* identity, const uint8_t* data, size_t n);
// Client side: a client of the running server of this process whose frontend
// listens at address:port (null when there is none), its descriptor (readable
// while frames may be waiting), sending a frame (false when the server is
// gone or not taking more) and taking the next frame (false when none).
std::shared_ptr<aServerLocalClient> aServer_ConnectLocal(uint32_t address, uint16_t port);
std::shared_ptr<aServerLocalClient> aServerLocal_Attach(const std::shared_ptr<aServerLocalFrontend>& frontend);
void aServerLocal_Detach(std::shared_ptr<aServerLocalClient>* client);
int aServerLocal_ClientFd(const aServerLocalClient* client);
bool aServerLocal_Send(aServerLocalClient* client, const uint8_t* data, size_t n);
bool aServerLocal_Receive(aServerLocalClient* client, std::vector<uint8_t>* frame);

// Hands a server command message (with the replies it announces) to the
// broker; takes the message.
void aServer_PostResult(aServer* server, zmsg_t** message);
// Takes every result waiting, oldest first (broker thread).
std::deque<zmsg_t*> aServer_TakeResults(aServer* server);

// Waits for the first of a few message sockets to have a message to receive,
// with fewer system calls than the messaging library's poll, or for a plain
// descriptor to become readable. Used by one thread only. After sending on one
// of the sockets, touch it: a send may take in the news its descriptor would
// otherwise have reported.
class aServerWaiter {
public:
    static constexpr int kNothing = -1;    // the time ran out
    static constexpr int kTerminated = -2; // the messaging context is ending

    // The socket's index, or -1 when it cannot be added.
    int add(void* socket);
    // A descriptor that stays readable until its news is taken (an eventfd):
    // its index, reported whenever it is readable; -1 when it cannot be added.
    int addDescriptor(int fd);
    void touch(int index);
    // The index of a socket with a message, kNothing or kTerminated. Right
    // after an event it watches for the next one as a waiter of the given
    // kind does (aWait.h) before it sleeps.
    int wait(int timeoutMs, aWaitFor watch);
    // The same with a watch of up to usWatch microseconds.
    int wait(int timeoutMs, uint32_t usWatch);

private:
    static constexpr int kMaxSockets = 8;
    int ask();
    int pollDescriptors(int timeoutMs);
    int waitWatching(int timeoutMs, const aWaitProfile& watch);

    void* sockets_[kMaxSockets] = {}; // null for a plain descriptor
    int fds_[kMaxSockets] = {};
    bool maybe_[kMaxSockets] = {};
    int count_ = 0;
    int next_ = 0;
    bool lastWasEvent_ = false;
};

// Actor bodies.
void aServer_BrokerActor(zsock_t* pipe, void* server);
void aServer_SyncActor(zsock_t* pipe, void* server);
void aServer_MulticastActor(zsock_t* pipe, void* server);

// Discovery input a server answers: a multicast datagram that is exactly the
// 4-byte magic value, and a beacon that begins with the searchers' discovery text.
bool aServer_IsDiscoveryRequest(const uint8_t* bytes, size_t size);
bool aServer_IsDiscoveryBeacon(const uint8_t* bytes, size_t size);

// Sets up the beacon actor on the interface; false when it cannot.
bool aServer_StartBeacon(aServer* server, const char* interfaceText);
// Handles one message from the beacon actor (broker thread).
void aServer_HandleBeacon(aServer* server);
// Ends a publication that has run its time (broker thread).
void aServer_CheckPublishing(aServer* server);

// The stream filter installed on the direct link.
uint8_t aServer_StreamFilter(const aPacket* packet, void* server);

// Packet pools of multi-packet byte-string writes, one per client (broker only).
aServerPools* aServerPools_Create();
void aServerPools_Destroy(aServerPools** pools);
// Offers a client's packet to the pools. True when the pools took it; when it
// completed a set, *complete receives the set's packets in order.
bool aServerPools_Offer(aServerPools* pools, zframe_t* identity, const aPacket* packet, std::vector<aPacket>* complete);
