#pragma once
// The serial line of a simulated boot ROM: bytes take their time on the wire in
// both directions, and the port may sit behind a USB serial adapter.
//
// A pseudo-terminal hands the host's bytes over at once and its drain returns at
// once, like a USB serial adapter that takes everything into its transmit buffer.
// What makes the line real is that the ROM sees each byte only one character time
// after the one before (RxLine), and that its own bytes leave one character time
// apart (Transmitter). An adapter also holds what the ROM sends until its latency
// timer ticks, or until a USB packet's worth has gathered (adapterLatency).
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace uartsim {

using Clock = std::chrono::steady_clock;

// Ten bit times per character: start bit, eight data bits, stop bit.
inline Clock::duration charTime(unsigned rate) {
    if (rate == 0) return Clock::duration::zero();
    return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(10'000'000'000ull / rate));
}

// Bytes an FTDI-style adapter sends to the host at once, without waiting for its timer.
inline constexpr size_t kAdapterPacket = 62;

// What the host sent, as the ROM's UART receives it: one character time apart.
template <typename Extra = int> class RxLine {
public:
    struct Item {
        Clock::time_point due;
        uint8_t byte;
        Extra extra;
    };
    void push(const uint8_t* bytes, size_t n, Clock::duration perChar, Extra extra = {}) {
        for (size_t i = 0; i < n; ++i) {
            clock_ = std::max(Clock::now(), clock_) + perChar;
            queue_.push_back({clock_, bytes[i], extra});
        }
    }
    bool ready(Clock::time_point now) const { return !queue_.empty() && queue_.front().due <= now; }
    bool empty() const { return queue_.empty(); }
    const Item& front() const { return queue_.front(); }
    void pop() { queue_.pop_front(); }
    // How long the caller may sleep before the next byte is due (at most `most`).
    Clock::duration wait(Clock::duration most) const {
        if (queue_.empty()) return most;
        return std::clamp<Clock::duration>(queue_.front().due - Clock::now(), Clock::duration::zero(), most);
    }

private:
    std::deque<Item> queue_;
    Clock::time_point clock_{};
};

// Sends what the ROM says, one character time apart when pacing, on a thread of
// its own so the ROM keeps receiving meanwhile.
class Transmitter {
public:
    Transmitter(int fd, const std::atomic<int>& stop, Clock::duration adapterLatency = Clock::duration::zero())
        : fd_(fd), stop_flag_(stop), latency_(adapterLatency), epoch_(Clock::now()), thread_([this] { run(); }) {}
    ~Transmitter() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    Transmitter(const Transmitter&) = delete;
    Transmitter& operator=(const Transmitter&) = delete;

    void send(const std::string& bytes, Clock::duration perChar) {
        if (bytes.empty()) return;
        std::lock_guard<std::mutex> lock(mutex_);
        size_t first = 0;
        const Clock::time_point now = Clock::now();
        if (perChar == Clock::duration::zero() && latency_ == Clock::duration::zero() && queue_.empty() && !writing_ &&
            clock_ <= now) {
            // An unpaced answer leaves at once from the caller's thread: waking the
            // sending thread first adds a second wait for a processor, which on a
            // busy machine can outlast the host's whole reply window.
            while (first < bytes.size()) {
                ssize_t n = ::write(fd_, bytes.data() + first, bytes.size() - first);
                if (n <= 0) break;
                first += size_t(n);
            }
            if (first == bytes.size()) return;
        }
        Clock::time_point t = std::max(now, clock_);
        for (size_t i = first; i < bytes.size(); ++i) {
            t += perChar;
            queue_.push_back({t, bytes[i]});
        }
        clock_ = t;
        cv_.notify_all();
    }

    // Nothing more starts on the line before t (the ROM is busy until then).
    void holdUntil(Clock::time_point t) {
        std::lock_guard<std::mutex> lock(mutex_);
        clock_ = std::max(clock_, t);
    }

    // True once every queued byte has been handed to the terminal.
    bool idle() {
        std::lock_guard<std::mutex> lock(mutex_);
        return queue_.empty() && !writing_;
    }

private:
    struct Item {
        Clock::time_point due;
        char byte;
    };

    // The adapter's next timer tick at or after t.
    Clock::time_point tickAfter(Clock::time_point t) const {
        const auto ticks = (t - epoch_ + latency_ - Clock::duration(1)) / latency_;
        return epoch_ + ticks * latency_;
    }

    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stop_) {
            if (queue_.empty()) {
                cv_.wait(lock);
                continue;
            }
            Clock::time_point now = Clock::now();
            if (queue_.front().due > now) {
                cv_.wait_until(lock, queue_.front().due);
                continue;
            }
            if (latency_ > Clock::duration::zero()) {
                size_t due = 0;
                while (due < queue_.size() && due < kAdapterPacket && queue_[due].due <= now) ++due;
                const Clock::time_point release = tickAfter(queue_.front().due);
                if (due < kAdapterPacket && now < release) {
                    cv_.wait_until(lock, release);
                    continue;
                }
            }
            std::string burst;
            while (!queue_.empty() && queue_.front().due <= now) {
                burst += queue_.front().byte;
                queue_.pop_front();
            }
            writing_ = true;
            lock.unlock();
            writeAll(burst);
            lock.lock();
            writing_ = false;
        }
    }

    void writeAll(const std::string& data) {
        size_t done = 0;
        while (done < data.size() && !stop_flag_) {
            ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
            if (n > 0) {
                done += size_t(n);
            } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                pollfd p{fd_, POLLOUT, 0};
                ::poll(&p, 1, 20);
            } else {
                return;
            }
        }
    }

    int fd_;
    const std::atomic<int>& stop_flag_;
    Clock::duration latency_;
    Clock::time_point epoch_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Item> queue_;
    Clock::time_point clock_{};
    bool stop_ = false;
    bool writing_ = false;
    std::thread thread_;
};

} // namespace uartsim
