// Serial ports through the POSIX terminal interface.
#include "lib/unix/aSerialPort.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <new>

#include "lib/unix/aAccess.h"
#include "lib/unix/unix_errno.h"

namespace {
// valid() accepts a handle only while its tag holds this value; aSerialPort_Close clears it before
// freeing.
constexpr uint16_t kSerialPortTag = 0x5E1A;
}

// Created only by aSerialPort_Open and freed only by aSerialPort_Close, which closes fd and may
// first write saved back.
struct aSerialPort {
    uint16_t tag;
    int fd;
    struct termios saved; // as found at open, for aSerialPort_Close
};

namespace {

bool valid(const aSerialPort* port) {
    return port && port->tag == kSerialPortTag;
}

// Maps a rate in bit/s to its terminal speed constant; any unlisted rate, such as 300 or 1000000,
// gives B0, which asks the terminal to hang up.
speed_t speedFor(uint32_t rate) {
    switch (rate) {
    case 2400:
        return B2400;
    case 4800:
        return B4800;
    case 9600:
        return B9600;
    case 19200:
        return B19200;
    case 38400:
        return B38400;
    case 57600:
        return B57600;
    case 115200:
        return B115200;
    case 230400:
        return B230400;
    default:
        return B0;
    }
}

} // namespace

aErr aSerialPort_Open(const char* path, bool blocking, aSerialPort** pPort) {
    if (!pPort) return aErrParam;
    *pPort = nullptr;
    if (!path) return aErrParam;
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        const int error = errno;
        // Only refusals are noted. EBUSY is among them yet still maps to aErrIO through
        // aUnix_PathError, while EACCES and EPERM give aErrPermission.
        if (error == EACCES || error == EPERM || error == EBUSY) aAccess_Note(aAccessSerial, path, error, 0);
        return aUnix_PathError(error);
    }
    // Opened non-blocking so that a modem line without carrier cannot hold the open.
    if (blocking) {
        // Clears O_NONBLOCK alone and keeps every other status flag.
        int flags = fcntl(fd, F_GETFL);
        if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
            close(fd);
            return aErrIO;
        }
    }
    auto* port = new (std::nothrow) aSerialPort{};
    if (!port) {
        close(fd);
        return aErrResource;
    }
    // Saved before anything changes the port, so Configure and Close both work from the settings
    // found at open; a node that is not a terminal fails here with aErrIO.
    if (tcgetattr(fd, &port->saved) != 0) {
        close(fd);
        delete port;
        return aErrIO;
    }
    port->tag = kSerialPortTag;
    port->fd = fd;
    *pPort = port;
    return aErrNone;
}

aErr aSerialPort_Configure(aSerialPort* port, const aSerialPortSettings* settings) {
    if (!valid(port) || !settings) return aErrParam;
    // Starts from the settings saved at open, not from those a previous call applied, so in adjust
    // mode the untouched fields are always the open-time ones.
    struct termios t = port->saved;
    // Any dataBits other than 7 means 8; any stopBits other than 2 means 1.
    const tcflag_t size = settings->dataBits == 7 ? CS7 : CS8;
    const tcflag_t parity = settings->parity ? PARENB : 0;
    const tcflag_t stop = settings->stopBits == 2 ? CSTOPB : 0;
    // Input flags are replaced in both modes, so no input translation or software flow control
    // survives; IGNPAR drops bytes with parity or framing errors.
    t.c_iflag = (settings->ignoreBreak ? IGNBRK : 0) | (settings->parity ? IGNPAR : 0);
    t.c_oflag = 0;
    t.c_lflag = 0;
    if (settings->adjust) {
        // CRTSCTS stays cleared, so hardware flow control ends off.
        t.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
        t.c_cflag |= size | parity | stop | CREAD | CLOCAL;
    } else {
        // CLOCAL makes the port ignore the modem control lines, so no carrier is needed.
        t.c_cflag = CREAD | CLOCAL | parity | size | stop;
        // A read returns at once with whatever is waiting.
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = 0;
    }
    const speed_t speed = speedFor(settings->rate);
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    return tcsetattr(port->fd, TCSANOW, &t) == 0 ? aErrNone : aErrIO;
}

aErr aSerialPort_Flush(aSerialPort* port) {
    if (!valid(port)) return aErrParam;
    return tcflush(port->fd, TCIOFLUSH) == 0 ? aErrNone : aErrIO;
}

aErr aSerialPort_Drain(aSerialPort* port) {
    if (!valid(port)) return aErrParam;
    return tcdrain(port->fd) == 0 ? aErrNone : aErrIO;
}

int aSerialPort_Descriptor(const aSerialPort* port) {
    return valid(port) ? port->fd : -1;
}

aErr aSerialPort_Read(aSerialPort* port, uint8_t* buffer, size_t size, size_t* pRead) {
    if (pRead) *pRead = 0;
    if (!valid(port) || !buffer || !pRead) return aErrParam;
    ssize_t n = read(port->fd, buffer, size);
    if (n > 0) {
        *pRead = size_t(n);
        return aErrNone;
    }
    // n == 0 is what a read gives when nothing is waiting and VMIN and VTIME are 0; like EAGAIN on
    // a non-blocking port, it means try later.
    if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return aErrNotReady;
    return aErrIO;
}

aErr aSerialPort_Write(aSerialPort* port, const uint8_t* data, size_t length, size_t* pWritten) {
    if (pWritten) *pWritten = 0;
    if (!valid(port) || !data || !pWritten) return aErrParam;
    ssize_t n = write(port->fd, data, length);
    if (n > 0) {
        *pWritten = size_t(n);
        return aErrNone;
    }
    if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return aErrNotReady;
    return aErrIO;
}

unsigned aSerialPort_Wait(aSerialPort* port, int ms) {
    if (!valid(port)) return 0;
    struct pollfd p {
        port->fd, POLLIN, 0
    };
    // A timeout and a failed poll both return 0.
    if (poll(&p, 1, ms) <= 0) return 0;
    unsigned seen = 0;
    if (p.revents & POLLIN) seen |= aSERIAL_READABLE;
    // POLLNVAL is reported as a hang-up too.
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) seen |= aSERIAL_HUNGUP;
    return seen;
}

void aSerialPort_Close(aSerialPort** pPort, bool restore) {
    if (!pPort || !valid(*pPort)) return;
    aSerialPort* port = *pPort;
    port->tag = 0;
    // tcsetattr's answer is not checked; the port closes either way.
    if (restore) tcsetattr(port->fd, TCSANOW, &port->saved);
    close(port->fd);
    delete port;
    *pPort = nullptr;
}
