#include "wire.h"

#include <sys/socket.h>

#include <cerrno>

namespace vexir_wire {
namespace {

bool send_all(int fd, const uint8_t *p, size_t n) {
    while (n > 0) {
        const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        p += k, n -= static_cast<size_t>(k);
    }
    return true;
}

bool recv_all(int fd, uint8_t *p, size_t n) {
    while (n > 0) {
        const ssize_t k = ::recv(fd, p, n, 0);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        p += k, n -= static_cast<size_t>(k);
    }
    return true;
}

}  // namespace

bool send_message(int fd, const Bytes &payload) {
    if (payload.size() > kMaxMessage) return false;
    Bytes head;
    put32(head, static_cast<uint32_t>(payload.size()));
    return send_all(fd, head.data(), head.size()) && send_all(fd, payload.data(), payload.size());
}

bool recv_message(int fd, Bytes *payload) {
    uint8_t head[4];
    if (!recv_all(fd, head, sizeof head)) return false;
    const uint32_t len = static_cast<uint32_t>(head[0]) | static_cast<uint32_t>(head[1]) << 8 |
                         static_cast<uint32_t>(head[2]) << 16 | static_cast<uint32_t>(head[3]) << 24;
    if (len > kMaxMessage) return false;
    payload->assign(len, 0);
    return recv_all(fd, payload->data(), len);
}

}  // namespace vexir_wire
