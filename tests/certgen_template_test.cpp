// Building blocks of certificate generation: substitution tags, the
// subject UID, validity times, names and extensions, with the names read
// back by OpenSSL and every builder's heap use checked.
#include <cstring>
#include <string>
#include <vector>

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include "tee/faults.h"
#include "test_support.h"
#include "x509/asn1gen.h"
#include "x509/da_cert_gencer.h"

namespace {

using vexir_test::Bytes;
using vexir_test::ConsoleCapture;
using vexir_test::heap_in_use;
using vexir_test::to_hex;

// Checks the parts a certificate is put together from: substituted attributes, the subject UID,
// validity times, and the node lists for names and extensions. The list builders return
// heap-allocated trees, which this helper turns into DER (empty on failure) for comparison with
// fixed hex or for OpenSSL to read. Each tree is then released with asn1_free or, for extensions,
// asn1_free_ext. Several tests note the heap use before building and expect the same figure
// afterwards, also when an injected fault makes a chosen allocation fail.
Bytes gen_sequence(const ta::asn1_gen_t *list) {
    Bytes out(4096);
    const int32_t n = ta::asn1_gen_sequence(out.data(), static_cast<uint32_t>(out.size()), list);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

// Fills a zeroed record and cuts each value at its field width. Shorter values are followed by
// zero bytes; a value as wide as its field has no terminator, which the UID tests rely on.
KeyInfo_t key_info(const std::string &service, const std::string &model,
                   const std::string &serial) {
    KeyInfo_t k;
    std::memset(&k, 0, sizeof(k));
    std::memcpy(k.serviceName, service.data(), std::min(service.size(), sizeof(k.serviceName)));
    std::memcpy(k.model, model.data(), std::min(model.size(), sizeof(k.model)));
    std::memcpy(k.serialno, serial.data(), std::min(serial.size(), sizeof(k.serialno)));
    return k;
}

// Tags outside the accepted five are refused with -2 and a console line, whether or not they name
// a TLV known elsewhere.
TEST(SetAttrSubst, AcceptsTheFiveSubstitutionTagsOnly) {
    const uint8_t bytes[] = {0x05, 0x00};
    for (TlvTag_t tag : {TLV_EXPONENT, TLV_HASH_ALGO, TLV_SUBJECT, TLV_KEYUSAGE, TLV_EXT_KEYUSAGE}) {
        SCOPED_TRACE(static_cast<int>(tag));
        EXPECT_EQ(ta::setAttrSubst(tag, bytes, 2), 0);
    }
    for (int tag : {0, static_cast<int>(TLV_ISSUER), 7, static_cast<int>(TLV_ATTRS), 254}) {
        SCOPED_TRACE(tag);
        ConsoleCapture console;
        EXPECT_EQ(ta::setAttrSubst(static_cast<TlvTag_t>(tag), bytes, 2), -2);
        EXPECT_TRUE(console.contains("[E]VEXIR setAttrSubst: unsupported attribute\n"));
    }
    // A negative size would be read as a huge length when generating.
    EXPECT_EQ(ta::setAttrSubst(TLV_SUBJECT, bytes, -1), -2);
    ta::initAttrSubst();
}

TEST(GenUid, AppendsServiceModelAndSerialToTheIssuerUid) {
    char out[ta::CERT_UID_BUF_LEN];
    const KeyInfo_t k = key_info("VEXIR", "M", "S");
    ConsoleCapture console;
    ASSERT_EQ(ta::gen_uid(out, sizeof(out), &k, "U1", 2), 0);
    // The issuer UID comes first with no separator, then service, model and serial joined by
    // colons: 2 + 9 = 11 characters, and the logged length leaves out the terminator.
    EXPECT_STREQ(out, "U1VEXIR:M:S");
    EXPECT_TRUE(console.contains(
        "[D]VEXIR Generating UID: issuer_uid = 'U1', issuer_uid_len=2, space available: 104\n"));
    EXPECT_TRUE(console.contains("[D]VEXIR UID generated, length=11\n"));

    // The issuer UID is taken by its length, not up to a terminator.
    ASSERT_EQ(ta::gen_uid(out, sizeof(out), &k, "U1-not-this", 2), 0);
    EXPECT_STREQ(out, "U1VEXIR:M:S");
}

TEST(GenUid, UsesTheWholeBufferButTheTerminator) {
    char out[ta::CERT_UID_BUF_LEN];
    // KeyInfo fields filled to their full width carry no terminator.
    const KeyInfo_t full = key_info(std::string(52, 's'), std::string(32, 'm'), std::string(32, 'n'));
    // 52 + 32 + 32 + 2 = 118 characters: never fits behind any issuer UID.
    EXPECT_EQ(ta::gen_uid(out, sizeof(out), &full, "U", 1), -2);

    const KeyInfo_t k = key_info(std::string(40, 's'), std::string(30, 'm'), std::string(29, 'n'));
    // 40 + 30 + 29 + 2 = 101, so a 2-character issuer UID gives 103.
    ASSERT_EQ(ta::gen_uid(out, sizeof(out), &k, "AB", 2), 0);
    EXPECT_EQ(std::strlen(out), 103u);
    EXPECT_EQ(std::string(out, 3), "ABs");

    ConsoleCapture console;
    // One more issuer character makes 104, which leaves no byte for the terminator. The logged 101
    // is what must follow the issuer UID, again without the terminator.
    EXPECT_EQ(ta::gen_uid(out, sizeof(out), &k, "ABC", 3), -2);
    EXPECT_EQ(console.lines(),
              (std::vector<std::string>{
                  "[D]VEXIR Generating UID: issuer_uid = 'ABC', issuer_uid_len=3, space available: 104\n",
                  "[D]VEXIR Additional space for UID required: 101\n",
                  "[E]VEXIR Not enough space to store UID\n"}));
}

TEST(GenUid, RefusesMissingOrOversizedIssuerUid) {
    // Deliberately smaller than the usual buffer, so that the nine-character issuer UID below is
    // longer than the whole output. That case is refused without a console line, whereas a missing
    // or empty issuer UID is logged.
    char out[8];
    const KeyInfo_t k = key_info("VEXIR", "M", "S");
    ConsoleCapture console;
    EXPECT_EQ(ta::gen_uid(out, sizeof(out), &k, nullptr, 2), -2);
    EXPECT_EQ(ta::gen_uid(out, sizeof(out), &k, "U1", 0), -2);
    EXPECT_EQ(console.lines(), (std::vector<std::string>{"[E]VEXIR Issuer UID must be specified\n",
                                                         "[E]VEXIR Issuer UID must be specified\n"}));
    console.clear();
    EXPECT_EQ(ta::gen_uid(out, sizeof(out), &k, "123456789", 9), -2);
    EXPECT_TRUE(console.lines().empty());
}

// Narrows the numbers without checking them, so impossible dates such as month 13 or hour 24 reach
// the code under test. Arguments must still fit the fields: 10000 fits the 16-bit year, and the
// rest must stay below 256.
ta::x509_parser_time at(unsigned year, unsigned mon, unsigned mday, unsigned hour, unsigned min,
                        unsigned sec) {
    ta::x509_parser_time t{};
    t.year = static_cast<uint16_t>(year);
    t.mon = static_cast<uint8_t>(mon);
    t.mday = static_cast<uint8_t>(mday);
    t.hour = static_cast<uint8_t>(hour);
    t.min = static_cast<uint8_t>(min);
    t.sec = static_cast<uint8_t>(sec);
    return t;
}

TEST(BuildUtcTime, WritesBothTimesOrRefusesOutOfRange) {
    const ta::x509_parser_time ok = at(2020, 6, 15, 8, 30, 0);
    struct Case {
        const char *what;
        ta::x509_parser_time t;
        // Capacity for the side under test, terminator included. Years 1950 to 2049 give 13
        // characters and need 14 bytes; other years take four digits, 15 characters and 16 bytes.
        int cap;
        int32_t status;
        const char *text;
    } cases[] = {
        {"leap day", at(2024, 2, 29, 12, 0, 0), 14, 0, "240229120000Z"},
        {"last century", at(1999, 12, 31, 23, 59, 59), 14, 0, "991231235959Z"},
        {"first UTCTime year", at(1950, 1, 1, 0, 0, 0), 14, 0, "500101000000Z"},
        {"last UTCTime year", at(2049, 12, 31, 23, 59, 59), 14, 0, "491231235959Z"},
        // A two-digit year would read back a century off.
        {"2055 as GeneralizedTime", at(2055, 6, 15, 8, 30, 0), 16, 0, "20550615083000Z"},
        {"1949 as GeneralizedTime", at(1949, 6, 15, 8, 30, 0), 16, 0, "19490615083000Z"},
        {"GeneralizedTime needs 16 bytes", at(2055, 6, 15, 8, 30, 0), 15, -2, nullptr},
        {"year above 9999", at(10000, 1, 1, 0, 0, 0), 16, -2, nullptr},
        {"capacity 13", ok, 13, -2, nullptr},
        {"month 13", at(2020, 13, 1, 0, 0, 0), 14, -2, nullptr},
        {"month 0", at(2020, 0, 1, 0, 0, 0), 14, -2, nullptr},
        {"day 0", at(2020, 1, 0, 0, 0, 0), 14, -2, nullptr},
        {"day 32", at(2020, 1, 32, 0, 0, 0), 14, -2, nullptr},
        {"hour 24", at(2020, 1, 1, 24, 0, 0), 14, -2, nullptr},
        {"minute 60", at(2020, 1, 1, 0, 60, 0), 14, -2, nullptr},
        {"second 60", at(2020, 1, 1, 0, 0, 60), 14, -2, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ta::x509_certificate cert{};
        cert.not_before = c.t;
        cert.not_after = ok;
        char nb[16];
        char na[16];
        // With no zero byte in the buffer beforehand, the text can match only if the builder
        // writes its own terminator.
        std::memset(nb, 'x', sizeof(nb));
        EXPECT_EQ(ta::build_utc_time(nb, c.cap, na, 16, &cert), c.status);
        if (c.text != nullptr) {
            EXPECT_STREQ(nb, c.text);
            EXPECT_STREQ(na, "200615083000Z");
        }
        // The same on the notAfter side; a bad field there leaves notBefore
        // written (capacities are checked before anything is).
        cert.not_before = ok;
        cert.not_after = c.t;
        // Zeroed this time, so an untouched buffer reads as an empty string in the check on
        // notBefore.
        std::memset(nb, 0, sizeof(nb));
        EXPECT_EQ(ta::build_utc_time(nb, 16, na, c.cap, &cert), c.status);
        // The check made up front is for 14 bytes on both sides. With 13 nothing is written, while
        // 15 passes it and the 2055 row fails only when notAfter needs 16, after notBefore is
        // already in place.
        EXPECT_STREQ(nb, c.cap >= 14 ? "200615083000Z" : "");
        if (c.text != nullptr) {
            EXPECT_STREQ(na, c.text);
        }
    }
}

// Builds a name whose attributes point into the caller's storage, so that vector must outlive the
// name and stay unchanged. The caller also has to keep the number of attributes within the attr
// array.
ta::x509_name name_of(const std::vector<std::pair<ta::x509_name_attr_type, std::string>> &attrs,
                      std::vector<std::string> *storage) {
    ta::x509_name n{};
    storage->clear();
    storage->reserve(attrs.size());
    for (const auto &a : attrs) storage->push_back(a.second);
    // Pointers are taken only after the last push_back, because growing the vector could move the
    // characters of short strings.
    for (size_t i = 0; i < attrs.size(); i++) {
        n.attr[i].type = attrs[i].first;
        n.attr[i].value = (*storage)[i].data();
        n.attr[i].value_size = (*storage)[i].size();
    }
    n.num_attr = attrs.size();
    return n;
}

TEST(BuildName, OneAttributePerSetInStoredOrderReadByOpenSsl) {
    std::vector<std::string> values;
    const ta::x509_name n = name_of({{ta::X509_NAME_ATTR_OU, "Unit"},
                                     {ta::X509_NAME_ATTR_C, "KR"},
                                     {ta::X509_NAME_ATTR_CN, "Device"},
                                     {ta::X509_NAME_ATTR_L, "Seoul"},
                                     {ta::X509_NAME_ATTR_UID, "U1VEXIR:M:S"}},
                                    &values);
    // Taken before the build and compared after asn1_free, so the call must release the list and
    // everything hanging from it.
    const size_t before = heap_in_use();
    ta::asn1_gen_t *list = ta::asn1_build_name(&n);
    ASSERT_NE(list, nullptr);
    const Bytes der = gen_sequence(list);
    ta::asn1_free(list);
    EXPECT_EQ(heap_in_use(), before);

    // d2i advances the pointer it is given, so it gets a separate cursor and not the buffer's own.
    const unsigned char *p = der.data();
    X509_NAME *name = d2i_X509_NAME(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(name, nullptr);
    ASSERT_EQ(X509_NAME_entry_count(name), 5);
    // The country is expected as a PrintableString and the other attributes as UTF8String, in the
    // order they were stored and not sorted by type.
    const struct {
        int nid;
        int type;
        const char *value;
    } want[] = {{NID_organizationalUnitName, V_ASN1_UTF8STRING, "Unit"},
                {NID_countryName, V_ASN1_PRINTABLESTRING, "KR"},
                {NID_commonName, V_ASN1_UTF8STRING, "Device"},
                {NID_localityName, V_ASN1_UTF8STRING, "Seoul"},
                {NID_userId, V_ASN1_UTF8STRING, "U1VEXIR:M:S"}};
    for (int i = 0; i < 5; i++) {
        SCOPED_TRACE(i);
        const X509_NAME_ENTRY *e = X509_NAME_get_entry(name, i);
        EXPECT_EQ(X509_NAME_ENTRY_set(e), i);  // each in a SET of its own
        EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)), want[i].nid);
        const ASN1_STRING *s = X509_NAME_ENTRY_get_data(e);
        EXPECT_EQ(ASN1_STRING_type(s), want[i].type);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(ASN1_STRING_get0_data(s)),
                              static_cast<size_t>(ASN1_STRING_length(s))),
                  want[i].value);
    }
    X509_NAME_free(name);
}

TEST(BuildName, ExactEncodingAndValueCutAtZeroByte) {
    std::vector<std::string> values;
    // The explicit 7 keeps the zero byte inside the string; the encoding still stops at it and
    // holds just "Dev". The country SET takes 13 octets and the common name SET 14, which gives
    // the outer length 27, or 1b.
    const ta::x509_name n = name_of(
        {{ta::X509_NAME_ATTR_C, "KR"}, {ta::X509_NAME_ATTR_CN, std::string("Dev\0ice", 7)}}, &values);
    ta::asn1_gen_t *list = ta::asn1_build_name(&n);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(to_hex(gen_sequence(list)),
              "301b"
              "310b300906035504061302" "4b52"
              "310c300a06035504030c03" "446576");
    ta::asn1_free(list);
}

TEST(BuildName, RefusesUnsupportedAttributeTypes) {
    for (ta::x509_name_attr_type t : {ta::X509_NAME_ATTR_O, ta::X509_NAME_ATTR_ST,
                                      ta::X509_NAME_ATTR_DC, ta::X509_NAME_ATTR_NOT_USED}) {
        SCOPED_TRACE(static_cast<int>(t));
        std::vector<std::string> values;
        // The unsupported type sits between two good ones: the attribute built before it has to be
        // released again, and the exact list of two console lines shows that nothing further is
        // reported after it.
        const ta::x509_name n =
            name_of({{ta::X509_NAME_ATTR_CN, "Device"}, {t, "Org"}, {ta::X509_NAME_ATTR_C, "KR"}},
                    &values);
        const size_t before = heap_in_use();
        ConsoleCapture console;
        EXPECT_EQ(ta::asn1_build_name(&n), nullptr);
        EXPECT_EQ(heap_in_use(), before);
        const std::string id = std::to_string(static_cast<int>(t));
        EXPECT_EQ(console.lines(),
                  (std::vector<std::string>{"[D]VEXIR Unknown attribute with id " + id + "\n",
                                            "[E]VEXIR Error while generation of attribute with id " +
                                                id + "\n"}));
    }
}

TEST(BuildName, ReleasesEverythingWhenAnAllocationFails) {
    std::vector<std::string> values;
    const ta::x509_name n = name_of({{ta::X509_NAME_ATTR_CN, "Device"},
                                     {ta::X509_NAME_ATTR_C, "KR"},
                                     {ta::X509_NAME_ATTR_UID, "U1"}},
                                    &values);
    // 1 list + 3 blocks per attribute.
    for (unsigned nth = 1; nth <= 10; nth++) {
        SCOPED_TRACE(nth);
        const size_t before = heap_in_use();
        // Makes the nth heap allocation fail. Three attributes need 1 + 3 * 3 = 10 blocks, so the
        // loop reaches each of them once.
        tee::faults::arm(tee::faults::Kind::HeapAlloc, nth);
        ta::asn1_gen_t *list = ta::asn1_build_name(&n);
        const bool fired = tee::faults::fired();
        // Disarmed before any check runs, so that a fault which has not fired cannot hit a later
        // allocation.
        tee::faults::disarm();
        EXPECT_EQ(list == nullptr, fired);
        // Also runs with a null list whenever the fault fired, so asn1_free has to accept null.
        ta::asn1_free(list);
        EXPECT_EQ(heap_in_use(), before);
    }
}

TEST(BuildExtension, KeyUsageAndCriticalFlag) {
    uint8_t ku_bits[] = {0xF0};
    // Four unused bits leave the upper half of F0 as the flags, encoded as 03 02 04 f0.
    ta::asn1_string_t ku = {1, ku_bits, 4};
    const ta::asn1_gen_t ku_node = {ta::ASN1_TYPE_BITSTRING, &ku};
    const uint8_t eku[] = {0x30, 0x0A, 0x06, 0x08, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x02};
    struct Case {
        const char *what;
        bool raw;
        int crit;
        const char *der;
    } cases[] = {
        {"keyUsage from the template", false, 0, "300b0603551d0f0404030204f0"},
        {"critical keyUsage", false, 1, "300e0603551d0f0101ff0404030204f0"},
        {"raw extKeyUsage", true, 0, "30130603551d25040c300a06082b06010505070302"},
        {"critical raw extKeyUsage", true, 1, "30160603551d250101ff040c300a06082b06010505070302"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const size_t before = heap_in_use();
        // The raw builder takes a value that is already DER and only wraps it, while the other one
        // encodes a node first. Both results are released the same way.
        ta::asn1_gen_t *ext = c.raw ? ta::asn1_build_ext_raw(&ta::extKeyUsage, eku, sizeof(eku), c.crit)
                                    : ta::asn1_build_ext(&ta::keyUsage, &ku_node, c.crit);
        ASSERT_NE(ext, nullptr);
        EXPECT_EQ(to_hex(gen_sequence(ext)), c.der);
        ta::asn1_free_ext(ext);
        EXPECT_EQ(heap_in_use(), before);
    }
}

TEST(BuildExtension, ReleasesEverythingWhenAnAllocationFails) {
    const uint8_t value[] = {0x03, 0x02, 0x04, 0xF0};
    // Each of the first three allocations is made to fail in turn; every time the result must be
    // null and the blocks obtained earlier must be given back.
    for (unsigned nth = 1; nth <= 3; nth++) {
        SCOPED_TRACE(nth);
        const size_t before = heap_in_use();
        tee::faults::arm(tee::faults::Kind::HeapAlloc, nth);
        ta::asn1_gen_t *ext = ta::asn1_build_ext_raw(&ta::keyUsage, value, sizeof(value), 1);
        tee::faults::disarm();
        EXPECT_EQ(ext, nullptr);
        EXPECT_EQ(heap_in_use(), before);
    }
}

}  // namespace
