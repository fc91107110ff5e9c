// Fixtures shared by the tests: a capture of the TA's console, and a booted
// emulated OS with one open session on a private state directory
// (temp_dir.h). The TA's inputs (containers, key records) come from
// builders.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "builders.h"
#include "temp_dir.h"
#include "tee/emulator.h"

namespace vexir_test {

// Collects the TA's console records while alive; restores discarding after.
class ConsoleCapture {
public:
    ConsoleCapture();
    ~ConsoleCapture();
    const std::vector<std::string> &lines() const { return lines_; }
    bool contains(const std::string &line) const;  // exact record match
    // The first record that starts with `prefix`, or -1.
    int find_prefix(const std::string &prefix) const;
    bool has_prefix(const std::string &prefix) const {
        return find_prefix(prefix) >= 0;
    }
    std::string joined() const;
    void clear() { lines_.clear(); }

private:
    std::vector<std::string> lines_;
};

// What one command returned.
struct Reply {
    int32_t status = 0;     // the TA's status (signed)
    tee::CallResult call;   // the OS's view of the call
    Bytes answer;           // the answer when status is 0; else the buffer as left
    size_t size = 0;        // the parameter size after the call
};

// Boots the OS on a private state dir and opens a session. Each test
// program runs its tests in separate processes, so every test sees a
// freshly loaded TA.
class TeeTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Sends `request` in a buffer of `capacity` bytes (the largest answer
    // by default) and returns what came back.
    Reply invoke(uint32_t command, const Bytes &request,
                 size_t capacity = 8192);
    Bytes wrap(const Bytes &plain, const Bytes &tid);

    TempDir state_;
    uint32_t session_ = 0;
};

Bytes from_hex(const std::string &hex);
std::string to_hex(const uint8_t *data, size_t len);
inline std::string to_hex(const Bytes &b) { return to_hex(b.data(), b.size()); }
void write_file(const std::string &path, const Bytes &data);

// The TA's own UUID as a TID.
Bytes ta_tid();

}  // namespace vexir_test
