// The framing between the TEE Client API layer a provider process links
// (teec_remote.cpp) and the process that runs the emulated device for it
// (device_host.cpp): each message is a 32-bit little-endian length and
// that many bytes, made of 32-bit little-endian fields and byte strings.
// Both ends are built from one tree, so the format carries no version.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vexir_wire {

using Bytes = std::vector<uint8_t>;

enum Op : uint32_t { kOpenSession = 1, kInvoke = 2, kCloseSession = 3 };

// Largest message either side accepts: a request or answer of the TA's
// block, with its fields.
constexpr size_t kMaxMessage = 64 * 1024;

inline void put32(Bytes &b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void put_bytes(Bytes &b, const uint8_t *p, size_t n) {
    put32(b, static_cast<uint32_t>(n));
    if (n != 0) b.insert(b.end(), p, p + n);
}

// A reader that fails (and stays failed) at the first field past the end.
class Reader {
public:
    explicit Reader(const Bytes &b) : p_(b.data()), n_(b.size()) {}
    uint32_t u32() {
        if (!ok_ || n_ < 4) return fail();
        const uint32_t v = static_cast<uint32_t>(p_[0]) | static_cast<uint32_t>(p_[1]) << 8 |
                           static_cast<uint32_t>(p_[2]) << 16 | static_cast<uint32_t>(p_[3]) << 24;
        p_ += 4, n_ -= 4;
        return v;
    }
    Bytes bytes() {
        const uint32_t len = u32();
        if (!ok_ || n_ < len) return fail(), Bytes();
        Bytes out(p_, p_ + len);
        p_ += len, n_ -= len;
        return out;
    }
    bool ok() const { return ok_; }
    bool done() const { return ok_ && n_ == 0; }

private:
    uint32_t fail() {
        ok_ = false;
        return 0;
    }
    const uint8_t *p_;
    size_t n_;
    bool ok_ = true;
};

// Whole messages over a stream socket; false when the peer is gone or the
// message is malformed. Sending never raises SIGPIPE.
bool send_message(int fd, const Bytes &payload);
bool recv_message(int fd, Bytes *payload);

}  // namespace vexir_wire
