// The certificate parser and the checks that run on a parsed record: a
// refusal names the check that failed; every pointer the record holds must
// lie inside the input; names, UID, expiry, and the signature checked with
// the certificate's own key (so that the RSA key reader and engine meet
// fuzzer-made keys and signatures).
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "crypto/rsa/rsa.h"
#include "fuzz_common.h"
#include "tee/testing.h"
#include "x509/asn1rsa.h"
#include "x509/da_cert_parcer.h"
#include "x509/x509v3.h"

namespace {

[[noreturn]] void fail(const char *what) {
    fprintf(stderr, "vexir-fuzz: x509: %s\n", what);
    abort();
}

// The input's bounds, hi being one past the last byte. A null pointer passes only with size 0.
struct Range {
    const uint8_t *lo, *hi;
    void check(const void *p, size_t n, const char *what) const {
        if (p == nullptr) {
            if (n != 0) fail(what);
            return;
        }
        const uint8_t *q = static_cast<const uint8_t *>(p);
        // The size is compared with what is left rather than added to the pointer, so a huge n
        // cannot wrap. In a 100-byte input, a pointer at offset 90 may have 10 bytes, not 11.
        if (q < lo || q > hi || n > static_cast<size_t>(hi - q)) fail(what);
    }
};

// A wide identifier's content lies in the input, and its text, written from
// that content, is terminated inside every buffer.
void check_oid(const Range &in, const ta::asn1_oid &oid) {
    if (oid.len > ta::ASN1_MAX_OID_LEN) fail("too many arcs");
    // Without wide content there is no pointer to check, and the text step is left out as well.
    if (oid.wide == nullptr) return;
    in.check(oid.wide, oid.wide_len, "wide identifier outside input");
    // Capacity 1 has room for the terminator alone. Each buffer is exactly that large and filled
    // with 'x', so a zero found in it was written by the call.
    for (size_t cap : {size_t{1}, size_t{6}, size_t{40}, size_t{256}}) {
        std::vector<char> text(cap, 'x');
        ta::asn1_oid_to_str(&oid, text.data(), cap);
        if (memchr(text.data(), 0, cap) == nullptr) fail("identifier text left open");
    }
}

void check_name(const Range &in, const ta::x509_name &name) {
    // Must come before the loop, which uses the count as its bound for indexing attr.
    if (name.num_attr > ta::X509_MAX_NAME_ATTRIBUTES) fail("too many name attributes");
    for (size_t i = 0; i < name.num_attr; ++i)
        in.check(name.attr[i].value, name.attr[i].value_size, "name attribute outside input");
    in.check(name.email, name.email_len, "email outside input");
    in.check(name.alt_email, name.alt_email_len, "alt email outside input");
    in.check(name.dns, name.dns_len, "dns outside input");
    in.check(name.uri, name.uri_len, "uri outside input");
    in.check(name.ip, name.ip_len, "ip outside input");
    check_oid(in, name.rid);
    for (size_t cap : {size_t{1}, size_t{16}, size_t{300}}) {
        std::vector<char> text(cap, 'x');
        ta::x509_name_string(&name, text.data(), cap);
        if (memchr(text.data(), 0, cap) == nullptr) fail("name text left open");
    }
}

// Has to pass before run_checks, whose calls follow the pointers checked here.
void check_record(const Range &in, const ta::x509_certificate &c) {
    in.check(c.cert_start, c.cert_len, "certificate outside input");
    in.check(c.tbs_cert_start, c.tbs_cert_len, "TBSCertificate outside input");
    in.check(c.public_key, c.public_key_len, "public key outside input");
    in.check(c.sign_value, c.sign_value_len, "signature outside input");
    // A null end counts as length 0. An end before the start gives a negative difference, which
    // becomes a huge size_t and fails the check.
    in.check(c.not_before.start, c.not_before.end ? c.not_before.end - c.not_before.start : 0,
             "notBefore outside input");
    in.check(c.not_after.start, c.not_after.end ? c.not_after.end - c.not_after.start : 0,
             "notAfter outside input");
    // The cast likewise turns a negative length into a huge size, which is refused.
    in.check(c.exts.subjectKeyIdentifier.data,
             static_cast<size_t>(c.exts.subjectKeyIdentifier.length), "SKI outside input");
    in.check(c.exts.authorityKeyIdentifier.data,
             static_cast<size_t>(c.exts.authorityKeyIdentifier.length), "AKI outside input");
    in.check(c.exts.authorityInformationAccess.data,
             static_cast<size_t>(c.exts.authorityInformationAccess.length), "AIA outside input");
    in.check(c.exts.CRLDistributionPoints.data,
             static_cast<size_t>(c.exts.CRLDistributionPoints.length), "CRLDP outside input");
    check_name(in, c.issuer);
    check_name(in, c.subject);
    for (const ta::x509_algorithm_identifier *a : {&c.signature, &c.public_key_alg, &c.signature_alg}) {
        check_oid(in, a->oid);
        check_oid(in, a->oid_custom_1);
    }
}

// Most results are dropped: these calls only have to return without a crash or a bad memory
// access. The UID copy is the one whose output is inspected.
void run_checks(const uint8_t *data, size_t size, ta::x509_certificate &c) {
    (void)ta::x509_certificate_self_signed(&c);
    ta::x509_certificate *chain = &c;
    (void)ta::x509_certificate_get_by_subject(chain, &c.issuer);
    (void)ta::getCertSignHash(&c);

    // A refusal for lack of room is fine; a success must have put a zero within cap. The 0xEE
    // filling ensures that the zero came from the copy.
    for (uint32_t cap : {1u, 2u, 9u, 64u}) {
        std::vector<uint8_t> uid(cap, 0xEE);
        if (ta::getCertUid(&c, uid.data(), cap) == 0 && memchr(uid.data(), 0, cap) == nullptr)
            fail("UID copied without its terminating zero");
    }

    // Three clocks: one far back, one far ahead, one taken from the input.
    int32_t clocks[3][9] = {{0, 0, 0, 1, 1, 70, 0, 0, 0}, {59, 59, 23, 31, 12, 8099, 0, 0, 0}, {}};
    // An input shorter than the 36 bytes of nine int32_t leaves the rest zero: 10 bytes fill two
    // fields and half of the third.
    memcpy(clocks[2], data, size < sizeof clocks[2] ? size : sizeof clocks[2]);
    for (auto &clock : clocks) {
        // A heap copy of exactly the clock's size, so that a read past its end can be caught. The
        // second call below announces only the minimum length for the same bytes.
        std::vector<uint8_t> t(reinterpret_cast<uint8_t *>(clock),
                               reinterpret_cast<uint8_t *>(clock) + sizeof clock);
        (void)ta::asn1_check_cert_expiration_time(&c, t.data(), static_cast<uint32_t>(t.size()));
        (void)ta::asn1_check_cert_expiration_time(&c, t.data(), ta::CERT_LOCAL_TIME_MIN_LEN);
    }

    // The certificate's own key, as a self-signed root would be checked.
    ta::RSA *rsa = ta::RSA_new();
    if (rsa == nullptr) return;
    // The signature checks need a key that parsed. RSA_free below runs either way, so a half-read
    // key is released too.
    if (ta::rsa_public_key_parse(c.public_key, c.public_key_len, rsa) == ta::RSA_PARSE_OK) {
        (void)ta::verify_cert_signature_rsa(&c, rsa);
        (void)ta::checkRSACertificate(data, static_cast<uint32_t>(size), rsa);
    }
    ta::RSA_free(rsa);
}

// The content of the [3] element of the TBSCertificate, found by a walk of
// its own; false when the input has none.
bool find_extensions(const uint8_t *data, size_t size, ta::asn1_cursor *content) {
    ta::asn1_cursor in{data, size}, cert{}, tbs{}, field{};
    ta::asn1_hdr hdr{};
    if (!ta::asn1_read(&in, ta::ASN1_CLASS_UNIVERSAL, ta::ASN1_TAG_SEQUENCE, &cert) ||
        !ta::asn1_read(&cert, ta::ASN1_CLASS_UNIVERSAL, ta::ASN1_TAG_SEQUENCE, &tbs)) {
        return false;
    }
    while (ta::asn1_read_any(&tbs, &hdr, &field)) {
        if (hdr.class_ == ta::ASN1_CLASS_CONTEXT_SPECIFIC && hdr.tag == 3) {
            *content = field;
            return true;
        }
    }
    return false;
}

// The octets of an identifier's content without the 0x80 octets that pad
// a sub-identifier at its start: equal for two spellings of one identifier.
std::string minimal_octets(const ta::asn1_cursor &raw) {
    std::string out;
    bool at_start = true;
    for (size_t i = 0; i < raw.left; i++) {
        const uint8_t o = raw.pos[i];
        if (at_start && o == 0x80) continue;
        out.push_back(static_cast<char>(o));
        at_start = (o & 0x80) == 0;
    }
    return out;
}

// SEQUENCE over `body`, of at most 64 KiB.
std::vector<uint8_t> sequence(const std::vector<uint8_t> &body) {
    std::vector<uint8_t> out = {0x30, 0x82, static_cast<uint8_t>(body.size() >> 8),
                                static_cast<uint8_t>(body.size())};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// The refusal of repeated extensions, against a model: a list is refused
// when an extension repeats the identifier of one before it, and
// otherwise exactly when one of its extensions alone would be, which is
// checked in pieces of at most 16, too short to repeat or to reach the
// parser's index of long lists.
void check_repeats(const ta::asn1_cursor &content) {
    ta::x509_certificate scratch;
    memset(&scratch, 0, sizeof scratch);
    const bool accepted = ta::x509_parse_extensions(&scratch, content.pos, content.left) == 0;
    ta::asn1_cursor rest = content, list{};
    if (!ta::asn1_read(&rest, ta::ASN1_CLASS_UNIVERSAL, ta::ASN1_TAG_SEQUENCE, &list) ||
        !ta::asn1_cursor_empty(&rest) || list.left > 0xFFFF) {
        return;
    }
    std::vector<ta::asn1_cursor> elements;
    std::unordered_set<std::string> seen;
    bool repeat = false;
    while (!ta::asn1_cursor_empty(&list) && !repeat) {
        ta::asn1_cursor next = list, ext{}, raw{};
        bool padded = false;
        if (!ta::asn1_read(&next, ta::ASN1_CLASS_UNIVERSAL, ta::ASN1_TAG_SEQUENCE, &ext) ||
            !ta::asn1_read_oid(&ext, &raw) || !ta::asn1_oid_content_check(raw.pos, raw.left, &padded)) {
            break;
        }
        repeat = !seen.insert(minimal_octets(raw)).second;
        if (!repeat) elements.push_back({list.pos, list.left - next.left});
        list = next;
    }
    if (repeat) {
        if (accepted) fail("a list with a repeated extension accepted");
        return;
    }
    bool each_alone = ta::asn1_cursor_empty(&list);
    for (size_t i = 0; i < elements.size() && each_alone; i += 16) {
        std::vector<uint8_t> body;
        for (size_t k = i; k < elements.size() && k < i + 16; k++)
            body.insert(body.end(), elements[k].pos, elements[k].pos + elements[k].left);
        const std::vector<uint8_t> piece = sequence(body);
        memset(&scratch, 0, sizeof scratch);
        each_alone = ta::x509_parse_extensions(&scratch, piece.data(), piece.size()) == 0;
    }
    if (accepted != each_alone) fail("a list without repeats decided otherwise than its pieces");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    vexir_fuzz::boot_once();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    tee::testing::TaContext ta;
    vexir_fuzz::HeapBalance balance("the certificate parser");
    ta::x509_certificate cert;
    memset(&cert, 0xA5, sizeof cert);
    ta::x509_parse_reason_t why = ta::X509_PARSE_REASON_COUNT;
    const ta::x509_parser_error_t r = ta::x509_certificate_parse_reason(data, size, &cert, &why);
    // Every refusal names the check that failed; a success none.
    if ((r == ta::X509_PARSE_OK) != (why == ta::X509_PARSE_REASON_NONE)) fail("refusal reason and status disagree");
    if (strcmp(ta::x509_parse_reason_name(why), "unknown") == 0) fail("refusal reason out of range");
    if (r == ta::X509_PARSE_OK) {
        const Range in{data, data + size};
        check_record(in, cert);
        if (cert.cert_start != data || cert.cert_len > size) fail("certificate extent");
        run_checks(data, size, cert);
    }
    (void)ta::x509_parser_error_name(r);
    ta::asn1_cursor extensions{};
    if (find_extensions(data, size, &extensions)) check_repeats(extensions);
    ta::x509_certificate_reset(&cert);
    return 0;
}
