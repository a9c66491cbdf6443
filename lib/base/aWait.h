#pragma once
// Waiting for news that is usually microseconds away: a reply right after a
// request, the next request right after a reply. Sleeping and being woken
// costs about as much again as the news takes to come, so a waiter first
// watches for it for a short while, yielding the processor on every turn so
// that the threads that bring it are never held off, and only then sleeps in
// whatever way its source wakes it (a condition variable, a poll). Callers
// name what they wait for; how long each watch lasts, when it ends early and
// when watching is off altogether is decided here alone (aWait.cpp).

#ifdef __cplusplus
#include <chrono>
#include <type_traits>

extern "C" {
#endif

// What a thread waits for; each names one watch.
typedef enum {
    // A caller: its reply in a link's received queue.
    aWAIT_LINK_REPLY,
    // A link's reader (the reply) and writer (the caller's next request),
    // counted from the link's last write.
    aWAIT_LINK_TRAFFIC,
    // The server's sync worker: the module's reply to a request, before its
    // watching wait on the received queue.
    aWAIT_SERVER_REPLY,
    // The sync worker, after a request: the next request, before its
    // watching wait on the request queue.
    aWAIT_SERVER_REQUEST,
    // The sync worker's watching waits on either queue.
    aWAIT_SERVER_QUEUE,
    // The server's broker, after a message: the next message.
    aWAIT_SERVER_EVENT,
    // A client stream, counted from its last write: the server's reply.
    aWAIT_CLIENT_REPLY,
} aWaitFor;

#ifdef __cplusplus
}

using aWaitClock = std::chrono::steady_clock;

// How one kind of watch behaves.
struct aWaitProfile {
    // How long the watch lasts, from its start.
    std::chrono::nanoseconds watch;
    // Whether a turn whose yield let other threads run and that brought
    // nothing new ends the watch: the news is then not that close, and
    // watching on would take turns with the very threads that bring it.
    bool endAtGiveWay;
};

aWaitProfile aWait_Profile(aWaitFor what);

// What one look of a watch saw: nothing, something that was not what the
// waiter wants (which keeps a watch going even past a give-way), or the news.
enum class aWaitSeen { kNothing, kOther, kFound };

// One watch: a run of turns, each a yield, bounded in time.
class aWaitWatch {
public:
    // A watch that began at `since` (a write, a request: the moment the news
    // became due), ending at `cap` at the latest.
    aWaitWatch(const aWaitProfile& profile, aWaitClock::time_point since,
               aWaitClock::time_point cap = aWaitClock::time_point::max());

    // Takes one turn: false, without yielding, once the watch is over or
    // watching is off; false after the yield when it showed the processors
    // oversubscribed; otherwise true after yielding once.
    bool turn();
    // After a turn whose look saw nothing: whether the watch ends there.
    bool endsAfterNothing() const { return endAtGiveWay_ && gaveWay_; }

private:
    aWaitClock::time_point until_;
    bool endAtGiveWay_;
    bool gaveWay_ = false;
};

// Whether watching is on at the moment (off for a while after a run of
// yields showed every processor busy).
bool aWait_Allowed();

// One turn of the watch `what` that began at `since`: true after yielding
// once, false (at once or after the yield) when the watch is over. For loops
// that look in their own way between turns.
bool aWait_Turn(aWaitFor what, aWaitClock::time_point since);

// Watches for the news after a first look found nothing: turn, look, until
// the look finds it (true) or the watch is over (false). `look` returns bool
// (found or not) or aWaitSeen.
template <class Look>
bool aWait_Watch(const aWaitProfile& profile, aWaitClock::time_point since, aWaitClock::time_point cap, Look&& look) {
    aWaitWatch watch(profile, since, cap);
    while (watch.turn()) {
        aWaitSeen seen;
        if constexpr (std::is_same_v<decltype(look()), bool>)
            seen = look() ? aWaitSeen::kFound : aWaitSeen::kNothing;
        else
            seen = look();
        if (seen == aWaitSeen::kFound) return true;
        if (seen == aWaitSeen::kNothing && watch.endsAfterNothing()) return false;
    }
    return false;
}

template <class Look> bool aWait_Watch(aWaitFor what, aWaitClock::time_point since, Look&& look) {
    return aWait_Watch(aWait_Profile(what), since, aWaitClock::time_point::max(), look);
}

template <class Look> bool aWait_Watch(aWaitFor what, Look&& look) {
    return aWait_Watch(what, aWaitClock::now(), look);
}

#endif
