// The fixture of the provisioning command tests: a booted OS with the SD
// fixture key at hand, no fault armed, and commands that must each leave
// the secure heap as they found it.
#pragma once

#include <cstdint>

#include <gtest/gtest.h>

#include "pki_test_helpers.h"
#include "tee/faults.h"
#include "test_support.h"

namespace pki_test {

class KeySetTest : public vexir_test::TeeTest {
protected:
    void SetUp() override {
        TeeTest::SetUp();
        sdKey_ = fixture_key("sd");
        priv_ = pkcs1_private(sdKey_.get());
        prepare();
        tee::faults::disarm();
    }
    void TearDown() override {
        tee::faults::disarm();
        TeeTest::TearDown();
    }
    // What a test class adds to the set-up, before the fault counters start.
    virtual void prepare() {}

    vexir_test::Reply call(uint32_t cmd, const Bytes &req) {
        const size_t before = heap_in_use();
        vexir_test::Reply r = invoke(cmd, req);
        EXPECT_EQ(heap_in_use(), before) << "secure heap changed by command 0x" << std::hex << cmd;
        return r;
    }

    Pkey sdKey_;
    Bytes priv_;
};

}  // namespace pki_test
