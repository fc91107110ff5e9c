// The loader's checks of a TA image's property record and UUID section.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tee/loader.h"
#include "tee_ta_property.h"

extern "C" {
// The linker defines __start_ and __stop_ symbols for a section whose name is a valid C
// identifier. They are declared as arrays because only their addresses matter, and the stop symbol
// is one past the last byte.
extern const uint8_t __start_TA_property[];
extern const uint8_t __stop_TA_property[];
extern const uint8_t __start_UUID[];
extern const uint8_t __stop_UUID[];
}

namespace {

using Bytes = std::vector<uint8_t>;

// Returns a copy, so a test can damage it without touching the linked image.
Bytes linked_record() { return Bytes(__start_TA_property, __stop_TA_property); }
Bytes linked_uuid() { return Bytes(__start_UUID, __stop_UUID); }

TEST(Loader, LinkedImageIsAccepted) {
    Bytes rec = linked_record();
    Bytes uuid = linked_uuid();
    // The table below edits bytes by fixed offset, so these sizes must hold for its rows to hit
    // the intended fields.
    ASSERT_EQ(rec.size(), 112u);
    ASSERT_EQ(uuid.size(), 16u);
    std::string why;
    EXPECT_TRUE(tee::check_ta_image(rec.data(), rec.size(), uuid.data(), uuid.size(), &why))
        << why;
}

// One edit to a valid image and the verdict expected. `apply` is a plain function pointer, so the
// lambdas in the table cannot capture anything. `reason` is not looked at in accepted rows.
struct Mutation {
    const char *name;
    void (*apply)(Bytes &rec, Bytes &uuid);
    bool accepted;
    const char *reason;  // part of the one-line reason
};

// Writes no terminator. The caller keeps `off + len` within the record.
void fill_text(Bytes &rec, size_t off, size_t len) { std::memset(rec.data() + off, 'x', len); }

// Texts sit at offsets 28 and 48 (20 bytes each) and 84 (17 bytes); the boolean bytes are 16, 17,
// 18 and 101. Filling 28 to 47 leaves the version without a terminator and is refused, while 19
// letters and a zero at 47 just fit. Changing byte 3 in both UUIDs keeps them equal, yet the image
// is refused: agreement alone is not enough.
const Mutation kMutations[] = {
    {"record one byte short", [](Bytes &r, Bytes &) { r.pop_back(); }, false, "111 bytes"},
    {"record one byte long", [](Bytes &r, Bytes &) { r.push_back(0); }, false, "113 bytes"},
    {"empty record", [](Bytes &r, Bytes &) { r.clear(); }, false, "0 bytes"},
    {"uuid section short", [](Bytes &, Bytes &u) { u.pop_back(); }, false, "UUID section"},
    {"uuid section long", [](Bytes &, Bytes &u) { u.push_back(0x46); }, false, "UUID section"},
    {"record uuid differs", [](Bytes &r, Bytes &) { r[15] = 0x47; }, false, "property record"},
    {"record uuid timeLow differs", [](Bytes &r, Bytes &) { r[0] = 1; }, false,
     "property record"},
    {"uuid section differs", [](Bytes &, Bytes &u) { u[15] = 0x45; }, false, "UUID section"},
    {"both uuids another TA's",
     [](Bytes &r, Bytes &u) { r[3] = u[3] = 9; }, false, "UUID"},
    {"singleInstance 2", [](Bytes &r, Bytes &) { r[16] = 2; }, false, "singleInstance"},
    {"multiSession 0xff", [](Bytes &r, Bytes &) { r[17] = 0xFF; }, false, "multiSession"},
    {"instanceKeepAlive 2", [](Bytes &r, Bytes &) { r[18] = 2; }, false, "instanceKeepAlive"},
    {"bFIPS_Mode_Enable 3", [](Bytes &r, Bytes &) { r[101] = 3; }, false, "bFIPS"},
    {"booleans all 1", [](Bytes &r, Bytes &) { r[16] = r[17] = r[18] = r[101] = 1; }, true, ""},
    {"version unterminated", [](Bytes &r, Bytes &) { fill_text(r, 28, 20); }, false, "version"},
    {"version ends in last byte",
     [](Bytes &r, Bytes &) { fill_text(r, 28, 19); r[47] = 0; }, true, ""},
    {"description unterminated", [](Bytes &r, Bytes &) { fill_text(r, 48, 20); }, false,
     "description"},
    {"ta_authority unterminated", [](Bytes &r, Bytes &) { fill_text(r, 84, 17); }, false,
     "ta_authority"},
    {"ta_authority ends in last byte",
     [](Bytes &r, Bytes &) { fill_text(r, 84, 16); r[100] = 0; }, true, ""},
};

TEST(Loader, MalformedImagesAreRefusedWithAReason) {
    for (const Mutation &m : kMutations) {
        SCOPED_TRACE(m.name);
        // Fresh copies for each row, so edits do not add up.
        Bytes rec = linked_record();
        Bytes uuid = linked_uuid();
        m.apply(rec, uuid);
        std::string why;
        const bool ok = tee::check_ta_image(rec.data(), rec.size(), uuid.data(), uuid.size(), &why);
        EXPECT_EQ(ok, m.accepted) << why;
        if (!m.accepted) {
            EXPECT_NE(why.find(m.reason), std::string::npos) << why;
            // The reason must fit in one line of output, hence no newline anywhere in it.
            EXPECT_EQ(why.find('\n'), std::string::npos) << "one line";
        }
    }
}

TEST(Loader, NullPointersAreRefused) {
    Bytes uuid = linked_uuid();
    Bytes rec = linked_record();
    std::string why;
    // The lengths are the correct ones, so only the null pointer can cause the refusal.
    EXPECT_FALSE(tee::check_ta_image(nullptr, 112, uuid.data(), 16, &why));
    EXPECT_FALSE(tee::check_ta_image(rec.data(), 112, nullptr, 16, &why));
    // The reason pointer may be null as well; the image is still refused and the text is dropped.
    EXPECT_FALSE(tee::check_ta_image(rec.data(), 112, nullptr, 16, nullptr));
}

}  // namespace
