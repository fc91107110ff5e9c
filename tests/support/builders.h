// Test inputs: byte helpers, the test root certificate, request and
// key-blob containers made with the TA's own writer, ZEM items, KeyInfo and
// time records; and the secure heap's usage. Header-only and free of gtest,
// so the benchmarks can use it too.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <vexir/abi.h>

#include "common/TLV.h"
#include "crypto/sec_alloc.h"

namespace vexir_test {

using Bytes = std::vector<uint8_t>;

inline Bytes cat(const std::vector<Bytes> &parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The whole file; false when it cannot be read.
inline bool try_read_file(const std::string &path, Bytes *out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    Bytes data(std::istreambuf_iterator<char>(in), {});
    if (in.bad()) return false;
    *out = std::move(data);
    return true;
}

inline Bytes read_file(const std::string &path) {
    Bytes data;
    if (!try_read_file(path, &data)) throw std::runtime_error("cannot read " + path);
    return data;
}


// `n` bytes that differ from their neighbours: seed, seed + step, ...
inline Bytes pattern(size_t n, uint8_t seed = 1, uint8_t step = 7) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * step);
    return b;
}

// The test PKI's root certificate, the one the test build compiles in.
inline Bytes root_der() {
    return read_file(std::string(VEXIR_TEST_DATA_DIR) + "/pki/rur_root_test.der");
}

struct TlvItem {
    TlvTag_t tag;
    Bytes value;
};

// A container built with the TA's own writer. The writer pads values to
// 4-byte addresses, so the buffer starts on one (operator new aligns it),
// as the client lays requests out.
inline Bytes tlv(const std::vector<TlvItem> &items) {
    Bytes buf(VEXIR_MAX_ANSWER_LEN, 0);
    const auto cap = static_cast<uint32_t>(buf.size());
    if (ta::tlvInit(buf.data(), cap) != 0) throw std::runtime_error("tlvInit");
    for (const TlvItem &it : items)
        if (ta::tlvAdd(buf.data(), cap, it.tag, it.value.empty() ? nullptr : it.value.data(),
                       static_cast<uint32_t>(it.value.size())) != 0)
            throw std::runtime_error("tlvAdd " + std::to_string(it.tag));
    buf.resize(static_cast<size_t>(ta::tlvSize(buf.data(), cap)));
    return buf;
}

// One item of a ZEM key blob: tag, 16-bit little-endian length, value.
// Sized once and filled in place: GCC 12 at -O3 takes the zero-byte tail
// move of a growing insert() into a 3-byte vector for an out-of-bounds
// memcpy (-Warray-bounds, a false positive) and fails the Release build.
inline Bytes zem_item(uint8_t tag, const Bytes &value) {
    Bytes item(3 + value.size());
    item[0] = tag;
    item[1] = static_cast<uint8_t>(value.size() & 0xFF);
    item[2] = static_cast<uint8_t>(value.size() >> 8);
    std::copy(value.begin(), value.end(), item.begin() + 3);
    return item;
}

// A little-endian store for the wire records, whatever the host's order.
inline void put_le32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// A KeyInfo record in host byte order, as the operations see it once the
// handler has decoded it.
inline KeyInfo_t key_info_record(const char *service = "VEXIR", uint32_t keyLen = 0,
                                 uint32_t crt = 0) {
    KeyInfo_t ki;
    std::memset(&ki, 0, sizeof(ki));
    std::strncpy(reinterpret_cast<char *>(ki.serviceName), service, sizeof(ki.serviceName) - 1);
    ki.keyLen = keyLen;
    ki.crt = crt;
    return ki;
}

// The same record as the bytes of a TLV_KEY_INFO value (little-endian).
inline Bytes key_info(const char *service = "VEXIR", uint32_t keyLen = 0, uint32_t crt = 0) {
    Bytes b(sizeof(KeyInfo_t), 0);
    std::strncpy(reinterpret_cast<char *>(b.data()), service, sizeof(KeyInfo_t::serviceName) - 1);
    put_le32(b.data() + offsetof(KeyInfo_t, keyLen), keyLen);
    put_le32(b.data() + offsetof(KeyInfo_t, crt), crt);
    return b;
}

// The 36-byte broken-down time of TLV_TIMESTAMP (tm_mon 1..12 as it stands).
inline Bytes timestamp(int year, int mon, int mday, int hour, int min, int sec) {
    const int32_t fields[9] = {sec, min, hour, mday, mon, year - 1900, 0, 0, 0};
    Bytes out(sizeof fields);
    for (size_t i = 0; i < 9; ++i) put_le32(out.data() + 4 * i, static_cast<uint32_t>(fields[i]));
    return out;
}

inline ta::sec_heap_stats heap_stats() {
    ta::sec_heap_stats s{};
    ta::sec_get_stats(&s);
    return s;
}

inline size_t heap_in_use() { return heap_stats().bytes_in_use; }

}  // namespace vexir_test
