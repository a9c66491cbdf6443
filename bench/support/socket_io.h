#pragma once
// Whole-buffer reads and writes on a blocking descriptor, and the minimal module
// that answers on a connection, for the benchmarks' peers and raw round trips.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace bench_io {

// False when the peer closed or an error ended the read before n bytes.
inline bool readExactly(int fd, uint8_t* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t k = read(fd, buf + got, n - got);
        if (k <= 0) return false;
        got += static_cast<size_t>(k);
    }
    return true;
}

inline bool writeAll(int fd, const uint8_t* buf, size_t n) {
    size_t off = 0;
    while (off < n) {
        ssize_t k = write(fd, buf + off, n - off);
        if (k <= 0) return false;
        off += static_cast<size_t>(k);
    }
    return true;
}

// Serves one connection as a minimal module until the host closes it: a sync
// query (address 0xAD) is answered with an empty packet from address 2, every
// other packet goes to answer(fd, head, data), head being its address and size
// bytes.
template <typename Answer> void serveModule(int fd, Answer answer) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    uint8_t head[2];
    uint8_t data[256];
    while (readExactly(fd, head, 2) && readExactly(fd, data, head[1])) {
        if (head[0] == 0xAD) {
            const uint8_t empty[2] = {0x02, 0x00};
            writeAll(fd, empty, 2);
        } else {
            answer(fd, head, data);
        }
    }
}

} // namespace bench_io
