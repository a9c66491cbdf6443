// Waiting on a few message sockets at once for the server's broker and sync
// worker.
//
// The messaging library's own poll asks every socket for its events before
// and after it sleeps, and each such question is a system call even when the
// socket has nothing; on a machine where a system call takes microseconds that
// was a large share of every request's way through the server. A socket's
// notification descriptor only fires for news that arrived after the socket
// last looked at its commands, so a socket needs asking only when its
// descriptor fired, or when it was used since it was last asked (a send may
// take in the news the descriptor would have reported).

#include <cerrno>
#include <chrono>
#include <thread>

#include "lib/unix/aEvent.h"
#include "lib/share/aServerInternal.h"
#include "lib/base/aWait.h"

namespace {

using Clock = std::chrono::steady_clock;

} // namespace

int aServerWaiter::add(void* socket) {
    if (socket == nullptr) return -1;
    void* handle = zsock_resolve(socket);
    int fd = -1;
    size_t size = sizeof fd;
    if (handle == nullptr || zmq_getsockopt(handle, ZMQ_FD, &fd, &size) != 0) return -1;
    const int index = addDescriptor(fd);
    if (index >= 0) sockets_[index] = handle;
    return index;
}

int aServerWaiter::addDescriptor(int fd) {
    if (count_ == kMaxSockets || fd < 0) return -1;
    sockets_[count_] = nullptr;
    fds_[count_] = fd;
    maybe_[count_] = true;
    return count_++;
}

void aServerWaiter::touch(int index) {
    if (index >= 0 && index < count_) maybe_[index] = true;
}

// Asks the sockets that may have news, starting after the one that answered
// last so that a busy socket cannot starve the others.
int aServerWaiter::ask() {
    for (int k = 0; k < count_; ++k) {
        const int i = (next_ + k) % count_;
        if (!maybe_[i]) continue;
        if (sockets_[i] == nullptr) {
            // A plain descriptor fires for as long as it is readable, so it
            // is reported once and then left to the poll.
            maybe_[i] = false;
            next_ = (i + 1) % count_;
            return i;
        }
        int events = 0;
        size_t size = sizeof events;
        int rc = 0;
        do // an interrupted question is asked again
            rc = zmq_getsockopt(sockets_[i], ZMQ_EVENTS, &events, &size);
        while (rc != 0 && zmq_errno() == EINTR);
        if (rc != 0 && zmq_errno() == ETERM) return kTerminated;
        if (rc != 0) events = 0; // a socket that cannot say is asked again after its descriptor fires
        if ((events & ZMQ_POLLIN) != 0) {
            next_ = (i + 1) % count_;
            return i;
        }
        maybe_[i] = false;
    }
    return kNothing;
}

// Marks the sockets whose descriptors fired. The poll's result: above 0 when
// some fired, 0 after the time-out, below 0 when interrupted.
int aServerWaiter::pollDescriptors(int timeoutMs) {
    uint8_t ready[kMaxSockets] = {};
    const int rc = aEvent_Wait(fds_, count_, timeoutMs, ready);
    for (int i = 0; rc > 0 && i < count_; ++i)
        if (ready[i] != 0) maybe_[i] = true;
    return rc;
}

int aServerWaiter::wait(int timeoutMs, aWaitFor watch) {
    return waitWatching(timeoutMs, aWait_Profile(watch));
}

int aServerWaiter::wait(int timeoutMs, uint32_t usWatch) {
    return waitWatching(timeoutMs, aWaitProfile{std::chrono::microseconds(usWatch), false});
}

int aServerWaiter::waitWatching(int timeoutMs, const aWaitProfile& watch) {
    const bool afterEvent = lastWasEvent_;
    lastWasEvent_ = false;
    int which = ask();
    if (which != kNothing) {
        lastWasEvent_ = which >= 0;
        return which;
    }

    // Right after an event the next one is often close behind (a reply after
    // a request, the next request after a reply), and watching for it is
    // cheaper than being woken: on a guest where system calls are slow, being
    // woken through a descriptor costs several of them and a thread switch.
    // Every turn yields the processor, so the threads that bring the news are
    // never held off; the watch is bounded, and an idle server never watches.
    if (afterEvent && aWait_Watch(watch, Clock::now(), Clock::time_point::max(), [&] {
            if (pollDescriptors(0) <= 0) return false;
            which = ask();
            return which != kNothing;
        })) {
        lastWasEvent_ = which >= 0;
        return which;
    }

    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Rounded up, so that the last poll does not end a moment early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return kNothing;
        const int rc = pollDescriptors(static_cast<int>(left));
        if (rc == 0) return kNothing;
        // An interrupted poll is only a reason to look again.
        which = ask();
        if (which != kNothing) {
            lastWasEvent_ = which >= 0;
            return which;
        }
    }
}
