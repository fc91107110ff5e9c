/*
 * Boots the TEE for each test, passes commands to it and records its console, with hex and file
 * helpers alongside. SetUp opens the one session that invoke uses and TearDown closes. A request
 * travels in a single buffer that also receives the answer.
 */
#include "test_support.h"

#include <fstream>
#include <stdexcept>

#include <vexir/abi.h>

namespace vexir_test {

ConsoleCapture::ConsoleCapture() {
    // The sink holds a pointer to this object, so the destructor must replace it before lines_
    // goes away.
    tee::set_console_sink([this](std::string_view s) { lines_.emplace_back(s); });
}

ConsoleCapture::~ConsoleCapture() { tee::set_console_discard(); }

bool ConsoleCapture::contains(const std::string &line) const {
    for (const auto &l : lines_)
        if (l == line) return true;
    return false;
}

int ConsoleCapture::find_prefix(const std::string &prefix) const {
    // rfind with position 0 tests only the start of the line; an empty prefix matches the first
    // line.
    for (size_t i = 0; i < lines_.size(); ++i)
        if (lines_[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
    return -1;
}

std::string ConsoleCapture::joined() const {
    std::string all;
    for (const auto &l : lines_) all += l;
    return all;
}

void TeeTest::SetUp() {
    std::string err;
    auto r = tee::boot(state_.path(), &err);
    // A failed assertion returns from SetUp here, so no session is opened on a failed boot.
    ASSERT_EQ(r.result, TEE_SUCCESS) << err;
    ASSERT_EQ(tee::open_session(&session_).result, TEE_SUCCESS);
}

void TeeTest::TearDown() {
    tee::close_session(session_);
    tee::shutdown();
}

Reply TeeTest::invoke(uint32_t command, const Bytes &request, size_t capacity) {
    Reply r;
    // A request longer than capacity still fits: with capacity 100 and 300 bytes, the buffer has
    // 300 but the call is told 100.
    Bytes buf(std::max(capacity, request.size()), 0);
    std::copy(request.begin(), request.end(), buf.begin());
    size_t size = request.size();
    r.call = tee::invoke(session_, command, buf.data(), capacity, &size);
    r.status = static_cast<int32_t>(r.call.result);
    r.size = size;
    // The reported size may exceed the buffer; r.size keeps it, while the answer is cut to the
    // bytes that exist.
    buf.resize(std::min(size, buf.size()));
    r.answer = buf;
    return r;
}

Bytes TeeTest::wrap(const Bytes &plain, const Bytes &tid) {
    Bytes out;
    auto r = tee::wrap_for_tid(plain, tid, &out);
    EXPECT_EQ(r.result, TEE_SUCCESS);
    return out;
}

Bytes from_hex(const std::string &hex) {
    Bytes out;
    // The pending high digit, -1 when none: "4f" stores 4, then pushes 4 << 4 | 15 = 0x4F.
    int hi = -1;
    for (char c : hex) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else continue;  // blanks and separators are allowed
        if (hi < 0) hi = v;
        else { out.push_back(static_cast<uint8_t>(hi << 4 | v)); hi = -1; }
    }
    if (hi >= 0) throw std::invalid_argument("odd number of hex digits");
    return out;
}

std::string to_hex(const uint8_t *data, size_t len) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(len * 2);
    for (size_t i = 0; i < len; ++i) {
        s.push_back(digits[data[i] >> 4]);
        s.push_back(digits[data[i] & 15]);
    }
    return s;
}

void write_file(const std::string &path, const Bytes &data) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(data.data()),
              static_cast<std::streamsize>(data.size()));
    // Catches a failed open too, since the stream stays failed through write.
    if (!out) throw std::runtime_error("cannot write " + path);
}

Bytes ta_tid() {
    const uint8_t uuid[16] = VEXIR_TA_UUID_BYTES;
    return Bytes(uuid, uuid + 16);
}

}  // namespace vexir_test
