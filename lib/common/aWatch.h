#pragma once
// Short busy watches. Right after a request its reply is microseconds away,
// and looking for it again and again, yielding the processor on every turn,
// is cheaper than sleeping and being woken. That holds only while a processor
// is to spare. Among programs that keep every processor busy, one yield hands
// the processor to one of them for a whole time slice, and a thread that
// watches loses the head start the scheduler gives a thread waking from
// sleep, so each hand-over waits for a slice to end. A run of yields that each
// took that long switches watching off in the whole process for a while; the
// watchers then sleep and are woken like any other thread, and watching is
// tried again afterwards.

// Whether watching is on at the moment.
bool aWatch_Allowed();

// Yields the processor once. False when the yield showed the processors to
// be oversubscribed: watching is then off, and the caller stops its watch.
bool aWatch_Yield();
