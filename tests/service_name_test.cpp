// Permitted service names and their storage paths.
#include <string>

#include <gtest/gtest.h>

#include "common/ServiceName.h"

// Checks which service names are accepted and which storage path a name leads to. Seven characters
// pass and eight do not, and a dot, space, slash or byte above 0x7F is refused. A refused name
// also gets a null path, while an accepted one gets either a table entry or a path built in a
// shared buffer.
TEST(ServiceName, Acceptance) {
    struct Case {
        std::string name;
        int valid;
    };
    const Case cases[] = {
        {"VEXIR", 1}, {"SD", 1},       {"a-b_c1", 1},    {"", 1},
        {"abcdefg", 1}, {"abcdefgh", 0}, {"a.b", 0},      {"a b", 0},
        {"a/b", 0},   {"ab\x80", 0},   {"\xff", 0},      {"Zz09_-", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("name '" + c.name + "'");
        EXPECT_EQ(ta::serviceNameValid(c.name.c_str()), c.valid);
    }
}

TEST(ServiceName, ReadsAtMostEightBytes) {
    // No terminator at all: the check must stop after 8 bytes.
    const char unterminated[8] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'};
    EXPECT_EQ(ta::serviceNameValid(unterminated), 0);
}

TEST(ServiceName, Paths) {
    struct Case {
        const char *name;
        const char *path;
    };
    // A table path need not follow the name, as DRK shows with dev_root. Built paths use the
    // lowercased name as both directory and file stem.
    const Case cases[] = {
        {"ZORV", "/efs/prov_data/zorv/zorv.dat"},
        {"VEXIR", "/efs/prov_data/vexir/vexir.dat"},
        {"SD", "/efs/prov_data/sd/sd.dat"},
        {"DRK", "/efs/prov_data/dev_root/dev_root.dat"},
        {"SK", "/efs/prov_data/sk/sk.dat"},
        // Outside the table (the comparison is case-sensitive): built.
        {"drk", "/efs/prov_data/drk/drk.dat"},
        {"Sd", "/efs/prov_data/sd/sd.dat"},
        {"", "/efs/prov_data//.dat"},
        {"AbC-9_z", "/efs/prov_data/abc-9_z/abc-9_z.dat"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const char *p = ta::serviceNameGetPath(c.name);
        ASSERT_NE(p, nullptr);
        EXPECT_STREQ(p, c.path);
    }
    EXPECT_EQ(ta::serviceNameGetPath("abcdefgh"), nullptr);
    EXPECT_EQ(ta::serviceNameGetPath("a.b"), nullptr);
}

TEST(ServiceName, BuiltPathIsReusedBuffer) {
    const char *first = ta::serviceNameGetPath("one");
    ASSERT_NE(first, nullptr);
    // Copy the text now, because the second call overwrites the bytes that first points to.
    const std::string firstCopy = first;
    const char *second = ta::serviceNameGetPath("two");
    EXPECT_EQ(firstCopy, "/efs/prov_data/one/one.dat");
    // This compares addresses, not text: both calls return one buffer.
    EXPECT_EQ(first, second);
    EXPECT_STREQ(first, "/efs/prov_data/two/two.dat");
}
