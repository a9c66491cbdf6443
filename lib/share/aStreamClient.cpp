// The network client stream: bytes of whole packets to and from a shared
// network server over a message socket.
//
// The link engine reads a stream on its reader thread and writes it on its
// writer thread, while a message socket is not safe to use from two threads at
// once. Both threads therefore use the one connection to the server under a
// short lock, and neither holds it while waiting: the reader sleeps in aEvent_Wait()
// on the socket's notification descriptor and on a wake-up descriptor of its
// own. Relaying through a worker thread and a pair of local sockets instead
// would cost two more thread hand-offs on every request and every reply, which
// is a large share of a request's way through a server. A client of a server
// in this very process skips the socket and uses the server's side door, a
// pair of queues in memory that both threads may use without the lock.

#include "lib/share/aStreamClient.h"

#include <czmq.h>

#include <atomic>
#include <csignal>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <new>
#include <thread>

#include "lib/base/aDefs.h"
#include "lib/share/aServer.h"
#include "lib/share/aServerInternal.h"
#include "lib/base/aWait.h"
#include "lib/unix/aAddress.h"
#include "lib/unix/aEvent.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint16_t kClientCheck = 0xC1E7;
constexpr auto kReadWait = std::chrono::milliseconds(1000);
constexpr int kSendAttempts = 100;
constexpr auto kSendRetryPause = std::chrono::milliseconds(1);

struct ClientStream {
    uint16_t check = 0;
    std::mutex lock;           // guards every use of the server socket
    zsock_t* server = nullptr; // DEALER connected to the frontend
    // Or, for a server of this very process, its side door (thread-safe).
    std::shared_ptr<aServerLocalClient> local;
    int socketFd = -1; // the socket's (or the side door's) notification descriptor
    int wakeFd = -1;   // news descriptor: the writer saw a frame for the reader
    // Reader thread only.
    zframe_t* current = nullptr; // the frame being read byte by byte
    size_t position = 0;
    size_t size = 0;
    // Time of the last write, in clock ticks (written by the writer thread).
    std::atomic<int64_t> lastWrite{0};
};

bool sValid(const ClientStream* s) {
    return s != nullptr && s->check == kClientCheck && (s->server != nullptr || s->local != nullptr);
}

int64_t sNow() {
    return Clock::now().time_since_epoch().count();
}

// czmq catches Ctrl+C for itself once any socket exists. Hand the interrupt
// on to whatever the application (or the default action) does with it.
void sPassOnInterrupt() {
    if (!zsys_interrupted) return;
    zsys_interrupted = 0;
    zsys_handler_reset();
    raise(SIGINT);
    zsys_catch_interrupts();
}

// Whether a frame can be received now. Asking also makes the socket take in
// what its I/O side has signalled, so the notification descriptor is only
// meaningful after this answered false. Call with the lock held.
bool sReadable(ClientStream* s) {
    return (zsock_events(s->server) & ZMQ_POLLIN) != 0;
}

void sWakeReader(ClientStream* s) {
    aEvent_Signal(s->wakeFd);
}

void sRelease(ClientStream* s) {
    zsock_destroy(&s->server);
    aServerLocal_Detach(&s->local);
    aEvent_Close(&s->wakeFd);
    zframe_destroy(&s->current);
    s->check = 0;
    delete s;
}

// Takes the next frame when one is waiting: 1 taken, 0 none, -1 failure.
int sTakeFrame(ClientStream* s) {
    if (s->local) {
        std::vector<uint8_t> frame;
        if (!aServerLocal_Receive(s->local.get(), &frame)) return 0;
        s->current = zframe_new(frame.data(), frame.size());
        return s->current != nullptr ? 1 : -1;
    }
    std::lock_guard<std::mutex> hold(s->lock);
    if (!sReadable(s)) return 0;
    s->current = zframe_recv(s->server);
    return s->current != nullptr ? 1 : -1;
}

// Waits until the socket's or the wake-up descriptor fires: 1 fired, 0 the
// deadline passed, -1 a descriptor is no longer valid, -2 the poll failed.
// Right after a write the reply is imminent: it first watches them without
// sleeping, yielding the processor on every turn (aWait.h); the watch takes
// no lock, so the writer is never held up by it.
int sAwaitDescriptors(ClientStream* s, Clock::time_point deadline) {
    for (;;) {
        const bool watch = aWait_Turn(aWAIT_CLIENT_REPLY, Clock::time_point(Clock::duration(s->lastWrite.load())));
        int timeout = 0;
        if (!watch) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return 0;
            timeout = static_cast<int>(left);
        }
        const int fds[2] = {s->socketFd, s->wakeFd};
        uint8_t ready[2] = {};
        const int rc = aEvent_Wait(fds, 2, timeout, ready);
        if (rc == -2) return -2;
        if (rc > 0 && ((ready[0] | ready[1]) & aEVENT_INVALID) != 0) return -1;
        // The side door's descriptor stays readable until its news is taken.
        if (rc > 0 && s->local && (ready[0] & aEVENT_READABLE) != 0) aEvent_Clear(s->socketFd);
        if (rc > 0 && (ready[1] & aEVENT_READABLE) != 0) aEvent_Clear(s->wakeFd);
        if (rc > 0) return 1;
        if (rc == 0 && !watch) return 0;
    }
}

aErr sGet(uint8_t* byte, void* ref) {
    auto* s = static_cast<ClientStream*>(ref);
    if (!sValid(s)) return aErrIO;
    const auto deadline = Clock::now() + kReadWait;
    while (s->current == nullptr) {
        sPassOnInterrupt();
        const int taken = sTakeFrame(s);
        if (taken < 0) return aErrIO;
        if (taken > 0) {
            s->position = 0;
            s->size = zframe_size(s->current);
            if (s->size == 0) {
                // Servers send no empty frames; one would otherwise block the stream.
                zframe_destroy(&s->current);
                return aErrNotReady;
            }
            break;
        }
        const int fired = sAwaitDescriptors(s, deadline);
        if (fired == -2) return aErrUnknown;
        if (fired < 0) return aErrIO;
        if (fired == 0) return aErrNotReady;
    }
    if (s->position >= s->size) return aErrIndexRange;
    *byte = zframe_data(s->current)[s->position++];
    if (s->position >= s->size) zframe_destroy(&s->current);
    return aErrNone;
}

aErr sPut(const uint8_t*, void*) {
    // Frames carry whole packets: single bytes have no place on this stream.
    return aErrUnimplemented;
}

// Sends the bytes as one frame without blocking; the lock is held only for
// each attempt. When sending took in a notification meant for the reader, the
// reader, which may be asleep on the descriptor that will not fire again for
// it, is woken.
bool sSendFrame(ClientStream* s, const uint8_t* data, size_t length) {
    for (int attempt = 0; attempt < kSendAttempts; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(kSendRetryPause);
        if (s->local) {
            if (aServerLocal_Send(s->local.get(), data, length)) return true;
            continue;
        }
        std::lock_guard<std::mutex> hold(s->lock);
        const int rc = zmq_send(zsock_resolve(s->server), data, length, ZMQ_DONTWAIT);
        if (sReadable(s)) sWakeReader(s);
        if (rc >= 0) return true;
    }
    return false;
}

aErr sWrite(const uint8_t* data, size_t length, void* ref) {
    auto* s = static_cast<ClientStream*>(ref);
    if (!sValid(s)) return aErrNone;
    s->lastWrite = sNow();
    if (!sSendFrame(s, data, length)) aDebug_Printf(aDEBUG_CLIENT, "client stream: write of %zu bytes lost\n", length);
    // A lost frame shows as a missing reply, which the caller waits for anyway.
    return aErrNone;
}

aErr sDelete(void* ref) {
    auto* s = static_cast<ClientStream*>(ref);
    if (!sValid(s)) return aErrIO;
    sRelease(s);
    return aErrNone;
}

aErr sConnect(ClientStream* s, uint32_t address, uint16_t port) {
    // A server of this very process is reached through its side door: the
    // broker serves it like any client, and each frame costs a few system
    // calls less on both sides than through a message socket.
    s->local = aServer_ConnectLocal(address, port);
    if (s->local) {
        s->socketFd = aServerLocal_ClientFd(s->local.get());
        return aErrNone;
    }
    s->server = zsock_new(ZMQ_DEALER);
    if (s->server == nullptr) return aErrMemory;
    char text[16] = {};
    aAddress_FormatIPv4(address, text, sizeof text);
    return zsock_connect(s->server, "tcp://%s:%d", text, static_cast<int>(port)) == 0 ? aErrNone : aErrConnection;
}

} // namespace

extern "C" aErr aStream_CreateClient(uint32_t address, uint16_t port, aStream** pStream) {
    if (pStream == nullptr) return aErrParam;
    *pStream = nullptr;
    auto* s = new (std::nothrow) ClientStream;
    if (s == nullptr) return aErrMemory;
    s->check = kClientCheck;

    aErr err = sConnect(s, address, port);
    if (err == aErrNone) {
        if (s->server != nullptr) s->socketFd = zsock_fd(s->server);
        s->wakeFd = aEvent_Create();
        if (s->socketFd < 0 || s->wakeFd < 0) err = aErrMemory;
    }
    aStream* stream = nullptr;
    if (err == aErrNone) {
        stream = aStream_Create(sGet, sPut, sWrite, sDelete, s);
        if (stream == nullptr) err = aErrResource;
    }
    if (err != aErrNone) {
        aDebug_Printf(aDEBUG_CLIENT, "aStream_CreateClient failed: %d\n", err);
        sRelease(s);
        return err;
    }
    *pStream = stream;
    return aErrNone;
}
