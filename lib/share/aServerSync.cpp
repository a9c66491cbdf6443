// The server's sync worker: carries out one client request at a time on the
// direct link and sends back whatever the module answers next, announced by
// a server command that tells the broker how many reply packets follow.

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "lib/base/aDefs.h"
#include "lib/share/aServerInternal.h"
#include "lib/base/aWait.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPollMs = 1000;
constexpr auto kReplyWait = std::chrono::milliseconds(2000);
// The reply wait is cut into slices so that a stopping server is not held up.
constexpr uint32_t kWaitSliceMs = 100;

uint8_t sAnyPacket(const aPacket*, void*) {
    return 1;
}

// A server command, with the reply packets it announces appended as one
// frame each: the broker takes them all in one go.
void sSendCommand(aServer* s, uint8_t command, uint16_t value, const std::vector<aPacket*>& replies = {}) {
    const uint8_t bytes[aSERVER_CMD_LENGTH] = {command, static_cast<uint8_t>(value >> 8),
                                               static_cast<uint8_t>(value & 0xFF)};
    zmsg_t* msg = zmsg_new();
    zmsg_addmem(msg, nullptr, 0);
    zmsg_addmem(msg, bytes, sizeof bytes);
    for (const aPacket* reply : replies) {
        uint8_t wire[aPACKET_MAX_WIRE];
        wire[0] = reply->address;
        wire[1] = reply->dataSize;
        std::memcpy(wire + 2, reply->data, reply->dataSize);
        zmsg_addmem(msg, wire, reply->dataSize + 2u);
    }
    aServer_PostResult(s, &msg);
}

// The next packet in the queue, watched for without sleeping: a look at an
// empty queue takes no lock and no system call, and each turn yields the
// processor to the threads that fill it. Null when nothing came.
aPacket* sWatch(aPacketFifoId fifo, aWaitFor what) {
    aPacket* packet = aPacketFifo_Get(fifo);
    if (packet == nullptr) aWait_Watch(what, [&] { return (packet = aPacketFifo_Get(fifo)) != nullptr; });
    return packet;
}

// The next packet the module sends, whatever it is; null after the wait.
aPacket* sAwaitReply(aServer* s) {
    if (aPacket* packet = sWatch(s->link->inFifo, aWAIT_SERVER_REPLY)) return packet;
    const auto deadline = Clock::now() + kReplyWait;
    while (!s->stopping) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return nullptr;
        const uint32_t slice = left < kWaitSliceMs ? static_cast<uint32_t>(left) : kWaitSliceMs;
        if (aPacket* packet =
                aPacketFifo_AwaitFirstWatching(s->link->inFifo, sAnyPacket, nullptr, slice, aWAIT_SERVER_QUEUE))
            return packet;
    }
    return nullptr;
}

void sCarryOut(aServer* s, const aPacket& request) {
    // Route forcing and the middle pieces of a byte-string write get no answer.
    const bool replyRequired = request.address != cmdFORCEROUTE && !aServer_IsContinuedChunk(&request);
    if (replyRequired) {
        // Whatever is queued now was sent before this request (a reply that
        // came after its requester was given up on): it answers nobody waiting.
        aPacketFifo_DrainPackets(s->link->inFifo, sAnyPacket, nullptr);
    }
    if (aPacketFifo_Put(s->link->outFifo, &request) != aErrNone) {
        // Only a request someone waits for is reported: a report for any other
        // would take the reply of the client waiting next.
        if (replyRequired) sSendCommand(s, SERVER_CMD_DROPPED_PACKET, 0);
        return;
    }
    if (!replyRequired) return;

    std::vector<aPacket*> replies;
    for (aPacket* reply = sAwaitReply(s); reply != nullptr;) {
        replies.push_back(reply);
        reply = aServer_IsContinuedChunk(reply) ? sAwaitReply(s) : nullptr;
    }
    if (replies.empty()) {
        sSendCommand(s, SERVER_CMD_DROPPED_PACKET, 0);
        return;
    }
    sSendCommand(s, SERVER_CMD_INCOMING_PACKETS, static_cast<uint16_t>(replies.size()), replies);
    for (aPacket*& reply : replies) aPacket_Destroy(&reply);
}

// Whether the actor's pipe holds a message (the order to end), without waiting.
bool sPipeHasMessage(zsock_t* pipe) {
    int events = 0;
    size_t size = sizeof events;
    const int rc = zmq_getsockopt(zsock_resolve(pipe), ZMQ_EVENTS, &events, &size);
    return rc != 0 ? zmq_errno() == ETERM : (events & ZMQ_POLLIN) != 0;
}

} // namespace

void aServer_SyncActor(zsock_t* pipe, void* ref) {
    auto* s = static_cast<aServer*>(ref);
    zsock_signal(pipe, 0);
    // The server closes the request queue before it ends the worker, which
    // wakes it at once; the pipe is looked at whenever the queue stays quiet.
    bool busy = false;
    while (!s->stopping) {
        // Right after a request the next one is often on its way already.
        aPacket* request = busy ? sWatch(s->requests, aWAIT_SERVER_REQUEST) : nullptr;
        if (request == nullptr)
            request = aPacketFifo_AwaitFirstWatching(s->requests, sAnyPacket, nullptr, kPollMs, aWAIT_SERVER_QUEUE);
        busy = request != nullptr;
        if (request != nullptr) {
            sCarryOut(s, *request);
            aPacket_Destroy(&request);
        } else if (s->stopping || sPipeHasMessage(pipe)) {
            break;
        }
    }
}
