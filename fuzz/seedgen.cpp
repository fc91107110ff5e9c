// Writes the seed corpora of the fuzz targets from real material (the test
// PKI's chain and ZEM key set, fixture keys, system CA certificates) and a
// few hand-made certificates for the parser's structure rules.
//
//   fuzz_seedgen MATERIAL_DIR CORPUS_DIR
//
// MATERIAL_DIR (made by fuzz/make-corpus) holds sm0.der sm1.der sd.der
// sd_key.der (the SD key, PKCS#1) zem.blob drk.der vx.der vx_key.der
// root.der, keys/*.der (RSAPrivateKey), pub/*.der (RSAPublicKey),
// ec/*.point + ec/*.der (secp256k1 point and ECPrivateKey), certs/*.der and
// pem/* (Base64 text). Only the standard library is used.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <vexir/abi.h>

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

// A file that cannot be opened ends the program with status 1, so a corpus is not quietly built
// without it.
Bytes slurp(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "seedgen: cannot read %s\n", p.c_str());
        std::exit(1);
    }
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Set once by main, before the first emit, which builds its paths from it.
fs::path g_out;

// Creates the target's directory on demand. An existing file of that name is replaced, so names
// must be unique within a target.
void emit(const std::string &target, const std::string &name, const Bytes &data) {
    fs::create_directories(g_out / target);
    std::ofstream out(g_out / target / name, std::ios::binary);
    out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Joins the parts in the order given. An empty part adds nothing, which ext uses to leave out an
// optional field.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes &p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// A TLV container laid out for a 4-byte-aligned address.
Bytes container(std::initializer_list<std::pair<uint8_t, Bytes>> items) {
    // The length field is a placeholder until the items are in place and the total is known.
    Bytes c{TLV_START_BYTE, 0, 0};
    for (const auto &[tag, value] : items) {
        // The item's length counts the value without the padding and has 16 bits, so a value must
        // stay below 65536 bytes.
        c.push_back(tag);
        c.push_back(static_cast<uint8_t>(value.size()));
        c.push_back(static_cast<uint8_t>(value.size() >> 8));
        while (c.size() % 4) c.push_back(0);
        c.insert(c.end(), value.begin(), value.end());
    }
    // Padding counts towards the body. A single item holding 'x' has its header at 3, two zero
    // bytes, its value at 8 and 9 bytes in all, so the body is 6. With no items, just the
    // three-byte header with length 0 remains.
    const size_t body = c.size() - 3;
    c[1] = static_cast<uint8_t>(body);
    c[2] = static_cast<uint8_t>(body >> 8);
    return c;
}

// A record of the invoke target's structured form (see fuzz_invoke.cpp).
constexpr uint8_t kWrap = 0x80, kNest = 0x40;
// Same header as a container item but without padding, so records follow each other directly and
// the reader needs no alignment.
Bytes rec(uint8_t tag, const Bytes &value) {
    Bytes r{tag, static_cast<uint8_t>(value.size()), static_cast<uint8_t>(value.size() >> 8)};
    r.insert(r.end(), value.begin(), value.end());
    return r;
}

// Command byte and mode of the invoke target.
Bytes head(uint32_t cmd, uint8_t mode) { return {static_cast<uint8_t>(cmd - 0xBE), mode}; }

// The wire records are little-endian, whatever the host.
void put_le(uint8_t *p, uint32_t v, int n) {
    // Writes the n low bytes, lowest first: 2025 = 0x07E9 with n = 2 gives E9 07.
    for (int i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Places the fields by offsetof, so the seed follows the layout of KeyInfo_t. The buffer starts as
// zeros and each string copy stops one byte short of its array, so every string stays terminated.
Bytes key_info(const char *service, uint32_t keyLen, uint32_t crt) {
    Bytes b(sizeof(KeyInfo_t), 0);
    std::strncpy(reinterpret_cast<char *>(b.data() + offsetof(KeyInfo_t, serviceName)), service,
                 sizeof(KeyInfo_t::serviceName) - 1);
    std::strncpy(reinterpret_cast<char *>(b.data() + offsetof(KeyInfo_t, serialno)), "R58M12345AB",
                 sizeof(KeyInfo_t::serialno) - 1);
    std::strncpy(reinterpret_cast<char *>(b.data() + offsetof(KeyInfo_t, model)), "VX-1000",
                 sizeof(KeyInfo_t::model) - 1);
    put_le(b.data() + offsetof(KeyInfo_t, year), 2025, 2);
    b[offsetof(KeyInfo_t, mon)] = 6;
    b[offsetof(KeyInfo_t, mday)] = 1;
    put_le(b.data() + offsetof(KeyInfo_t, keyLen), keyLen, 4);
    put_le(b.data() + offsetof(KeyInfo_t, crt), crt, 4);
    return b;
}

// Nine 32-bit fields in the order of struct tm, at 12:00:00. The year counts from 1900, so 2026 is
// stored as 126, but the month is stored as passed, without the minus one of struct tm.
Bytes timestamp(int year, int mon, int mday) {
    const int32_t f[9] = {0, 0, 12, mday, mon, year - 1900, 0, 0, 0};
    Bytes out(sizeof f);
    for (size_t i = 0; i < 9; ++i) put_le(out.data() + 4 * i, static_cast<uint32_t>(f[i]), 4);
    return out;
}

Bytes tid() { return VEXIR_TA_UUID_BYTES; }

// --- hand-made certificates: one DER element, then a certificate whose
// parts after the public key, identifiers or extensions are given.
Bytes der(uint8_t id, const Bytes &content) {
    Bytes out{id};
    const size_t n = content.size();
    // Below 128 the length is a single byte. From there on 0x82 announces two bytes, high byte
    // first: 300 gives 82 01 2C. Content must stay below 65536 bytes.
    if (n < 0x80) {
        out.push_back(static_cast<uint8_t>(n));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<uint8_t>(n >> 8));
        out.push_back(static_cast<uint8_t>(n));
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// Reads digit pairs, so "550403" gives 55 04 03. An odd last digit is dropped, and a pair that
// does not start with a hex digit makes std::stoi throw.
Bytes hex(const char *h) {
    Bytes out;
    for (; h[0] && h[1]; h += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(h, 2), nullptr, 16)));
    return out;
}

// An X.509 extension: identifier, critical flag, and the value wrapped in an OCTET STRING. DER
// leaves out a flag equal to its default, so the BOOLEAN appears only when critical is true.
Bytes ext(const char *oid, bool critical, const char *value) {
    return der(0x30, cat({der(0x06, hex(oid)), critical ? hex("0101ff") : Bytes{}, der(0x04, hex(value))}));
}

// The defaults give an ordinary certificate shape, and each crafted seed changes one part of it.
// The signature is filler, so these seeds exercise the parser's structure rules and not a
// successful signature check.
struct CraftedCert {
    const char *sig_oid = "2a864886f70d01010b";
    const char *key_oid = "2a864886f70d010101";
    const char *cn_oid = "550403";
    Bytes after_key;

    Bytes build() const {
        // Used both inside the TBSCertificate and after it, so a changed sig_oid appears in both
        // places and the two still agree.
        const Bytes alg = der(0x30, cat({der(0x06, hex(sig_oid)), hex("0500")}));
        // One name serves as issuer and subject, so the certificate looks self-issued.
        const Bytes name = der(0x30, der(0x31, der(0x30, cat({der(0x06, hex(cn_oid)), der(0x0C, {'s', 'e', 'e', 'd'})}))));
        const Bytes validity = der(0x30, cat({der(0x17, {'2', '0', '0', '1', '0', '1', '0', '0', '0', '0', '0', '0', 'Z'}),
                                              der(0x17, {'3', '0', '0', '1', '0', '1', '0', '0', '0', '0', '0', '0', 'Z'})}));
        // The BIT STRING starts with 00 for no unused bits, followed by an RSA key with modulus 11
        // and exponent 3.
        const Bytes spki = der(0x30, cat({der(0x30, cat({der(0x06, hex(key_oid)), hex("0500")})),
                                          der(0x03, hex("00300602010b020103"))}));
        // The leading bytes are the version, [0] holding 2 for v3, which extensions require, and
        // serial number 1. after_key comes last, where unique identifiers and extensions belong.
        const Bytes tbs = der(0x30, cat({hex("a003020102020101"), alg, name, validity, name, spki, after_key}));
        return der(0x30, cat({tbs, alg, der(0x03, hex("000102030405"))}));
    }
};

// A missing directory gives an empty list, which makes the material read through here optional.
// Sorting is needed because directory_iterator promises no order.
std::vector<fs::path> files(const fs::path &dir, const std::string &ext) {
    std::vector<fs::path> out;
    if (!fs::exists(dir)) return out;
    for (const auto &e : fs::directory_iterator(dir))
        if (e.path().extension() == ext) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: fuzz_seedgen MATERIAL_DIR CORPUS_DIR\n");
        return 2;
    }
    const fs::path m = argv[1];
    g_out = argv[2];

    const Bytes sm0 = slurp(m / "sm0.der"), sm1 = slurp(m / "sm1.der"), sd = slurp(m / "sd.der");
    const Bytes sdKey = slurp(m / "sd_key.der"), zem = slurp(m / "zem.blob");
    const Bytes drk = slurp(m / "drk.der"), vx = slurp(m / "vx.der"), vxKey = slurp(m / "vx_key.der");
    const Bytes root = slurp(m / "root.der");

    const Bytes generated = container({{TLV_PRIV_SD, sdKey}});
    const Bytes provisioned = container(
        {{TLV_CERT_SM0, sm0}, {TLV_CERT_SM1, sm1}, {TLV_CERT_SD, sd}, {TLV_PRIV_SD, sdKey}});
    const Bytes certAttrs = container({{TLV_CERT_SM0, sm0}, {TLV_CERT_SM1, sm1}, {TLV_CERT_SD, sd}});
    const Bytes pcr(20, 0x11);

    // Nested records: the same blobs in the invoke target's record form.
    const Bytes genRecs = rec(TLV_PRIV_SD, sdKey);
    const Bytes provRecs = cat({rec(TLV_CERT_SM0, sm0), rec(TLV_CERT_SM1, sm1),
                                rec(TLV_CERT_SD, sd), rec(TLV_PRIV_SD, sdKey)});
    const Bytes chainRecs = cat({rec(TLV_CERT_SM0, sm0), rec(TLV_CERT_SM1, sm1), rec(TLV_CERT_SD, sd)});
    const Bytes signRecs = rec(TLV_SIGN_DATA_BLOB, {'a', 't', 't', 'e', 's', 't'});

    // --- invoke: one request per command, as the tests send them ---
    emit("invoke", "read_pcr_empty", head(CMD_READ_PCR, 0));
    emit("invoke", "read_pcr_20", cat({head(CMD_READ_PCR, 0), pcr}));
    emit("invoke", "read_pcr_wrapped", cat({head(CMD_READ_PCR, 2), pcr}));
    emit("invoke", "read_pcr_wrapped_keyset", cat({head(CMD_READ_PCR, 2), generated}));
    emit("invoke", "read_pcr_small_capacity", cat({head(CMD_READ_PCR, 2 | 8), pcr}));
    emit("invoke", "extend_fresh",
         cat({head(CMD_EXTEND_PCR, 1), rec(TLV_WRAPPED_PCR, {}),
              rec(TLV_EXTEND_PCR_DATA, {'a', 'b', 'c'}), rec(TLV_TID, tid())}));
    emit("invoke", "extend_wrapped",
         cat({head(CMD_EXTEND_PCR, 1), rec(kWrap | TLV_WRAPPED_PCR, pcr),
              rec(TLV_EXTEND_PCR_DATA, Bytes(100, 0x42)), rec(TLV_TID, tid())}));
    emit("invoke", "extend_foreign",
         cat({head(CMD_EXTEND_PCR, 1 | 0x10), rec(kWrap | TLV_WRAPPED_PCR, pcr),
              rec(TLV_EXTEND_PCR_DATA, {}), rec(TLV_TID, tid())}));
    emit("invoke", "oem_flag", head(CMD_GET_OEM_FLAG, 0));
    emit("invoke", "unknown", cat({head(0xC6, 0), container({})}));
    for (uint32_t cmd : {CMD_GET_SD_CERT, CMD_GET_SM0_CERT, CMD_GET_SM1_CERT})
        emit("invoke", "get_cert_" + std::to_string(cmd),
             cat({head(cmd, 1), rec(kWrap | kNest | TLV_WRAPPED_KEY, provRecs)}));
    emit("invoke", "get_cert_generated",
         cat({head(CMD_GET_SD_CERT, 1), rec(kWrap | kNest | TLV_WRAPPED_KEY, genRecs)}));
    for (uint32_t cmd : {CMD_GET_VX_CERT, CMD_GET_DRK_CERT})
        emit("invoke", "get_zem_" + std::to_string(cmd),
             cat({head(cmd, 1), rec(kWrap | TLV_WRAPPED_KEY, zem)}));
    emit("invoke", "get_zem_exact_capacity",
         cat({head(CMD_GET_VX_CERT, 1 | 4), rec(kWrap | TLV_WRAPPED_KEY, zem)}));
    emit("invoke", "verify_vx_valid",
         cat({head(CMD_VERIFY_VX_CERT, 1), rec(kWrap | kNest | TLV_WRAPPED_KEY, provRecs),
              rec(TLV_TIMESTAMP, timestamp(2026, 1, 1))}));
    emit("invoke", "verify_vx_expired",
         cat({head(CMD_VERIFY_VX_CERT, 1), rec(kWrap | kNest | TLV_WRAPPED_KEY, provRecs),
              rec(TLV_TIMESTAMP, timestamp(2040, 1, 1))}));
    emit("invoke", "verify_service_valid",
         cat({head(CMD_VERIFY_SERVICE_KEY, 1), rec(kWrap | TLV_WRAPPED_KEY, zem),
              rec(TLV_TIMESTAMP, timestamp(2026, 1, 1))}));
    emit("invoke", "sign_sd",
         cat({head(CMD_SIGN_DATA, 1), rec(TLV_KEY_INFO, key_info("VEXIR", 0, CERT_SD)),
              rec(kWrap | kNest | TLV_WRAPPED_KEY, provRecs), rec(TLV_TID, tid()),
              rec(kNest | TLV_ATTRS, signRecs)}));
    emit("invoke", "sign_vx",
         cat({head(CMD_SIGN_DATA, 1), rec(TLV_KEY_INFO, key_info("VEXIR", 0, CERT_VX)),
              rec(kWrap | TLV_WRAPPED_KEY, zem), rec(TLV_TID, tid()),
              rec(kNest | TLV_ATTRS, signRecs)}));
    emit("invoke", "store_certs",
         cat({head(CMD_STORE_OTA_CERTS, 1), rec(TLV_KEY_INFO, key_info("VEXIR", 0, 0)),
              rec(kWrap | kNest | TLV_WRAPPED_KEY, genRecs), rec(TLV_TID, tid()),
              rec(kNest | TLV_ATTRS, chainRecs)}));
    emit("invoke", "store_certs_again",
         cat({head(CMD_STORE_OTA_CERTS, 1), rec(TLV_KEY_INFO, key_info("SD", 2048, 0)),
              rec(kWrap | kNest | TLV_WRAPPED_KEY, provRecs), rec(TLV_TID, tid()),
              rec(kNest | TLV_ATTRS, chainRecs)}));
    emit("invoke", "gen_key",
         cat({head(CMD_GEN_SD_KEY, 1), rec(TLV_KEY_INFO, key_info("VEXIR", 2048, 0)),
              rec(TLV_TID, tid())}));
    emit("invoke", "gen_key_bad_service",
         cat({head(CMD_GEN_SD_KEY, 1), rec(TLV_KEY_INFO, key_info("no name", 2048, 0)),
              rec(TLV_TID, tid())}));

    // --- tlv: requests and blobs in their container form ---
    emit("tlv", "provisioned_blob", provisioned);
    emit("tlv", "generated_blob", generated);
    emit("tlv", "cert_attrs", certAttrs);
    emit("tlv", "extend_request",
         container({{TLV_WRAPPED_PCR, {}}, {TLV_EXTEND_PCR_DATA, {'a', 'b', 'c'}}, {TLV_TID, tid()}}));
    emit("tlv", "sign_request",
         container({{TLV_KEY_INFO, key_info("VEXIR", 0, CERT_SD)}, {TLV_TID, tid()},
                    {TLV_ATTRS, container({{TLV_SIGN_DATA_BLOB, {'x'}}})}}));
    emit("tlv", "empty", container({}));

    // --- zem: ZEM blobs and VEXIR blobs ---
    emit("zem", "zem_blob", zem);
    emit("zem", "provisioned_blob", provisioned);
    emit("zem", "generated_blob", generated);

    // --- certificates: x509 and der ---
    std::vector<std::pair<std::string, Bytes>> certs = {
        {"sm0", sm0}, {"sm1", sm1}, {"sd", sd}, {"drk", drk}, {"vx", vx}, {"root", root}};
    for (const fs::path &p : files(m / "certs", ".der")) certs.emplace_back(p.stem(), slurp(p));
    for (const auto &[name, der] : certs) {
        emit("x509", name, der);
        emit("der", "cert_" + name, der);
    }

    // Identifiers posing as known ones (an arc 2^32 above the known arc, or
    // a known identifier with an arc after it), fields out of order after
    // the key, repeated extensions.
    {
        const char *const caTrue = "30030101ff";
        CraftedCert c;
        c.after_key = der(0xA3, der(0x30, ext("551d9080808013", false, caTrue)));
        emit("x509", "crafted_bc_arc_wide", c.build());
        c = CraftedCert();
        c.sig_oid = "2a864886f70d0101908080800b";
        emit("x509", "crafted_sha256rsa_arc_wide", c.build());
        c = CraftedCert();
        c.key_oid = "2a864886f70d01019080808001";
        emit("x509", "crafted_rsa_arc_wide", c.build());
        c = CraftedCert();
        c.cn_oid = "55049080808003";
        emit("x509", "crafted_cn_arc_wide", c.build());
        c = CraftedCert();
        c.after_key = der(0xA3, der(0x30, ext("551d1301", true, caTrue)));
        emit("x509", "crafted_bc_longer_critical", c.build());
        c = CraftedCert();
        c.after_key = cat({hex("a4020500"), der(0xA3, der(0x30, ext("551d1301", true, caTrue)))});
        emit("x509", "crafted_tag4_after_key", c.build());
        c = CraftedCert();
        c.after_key = cat({hex("820100810100"), der(0xA3, der(0x30, {}))});
        emit("x509", "crafted_uid2_before_uid1", c.build());
        c = CraftedCert();
        c.after_key = der(0xA3, der(0x30, cat({ext("551d13", true, "3000"), ext("551d13", true, caTrue)})));
        emit("x509", "crafted_bc_twice", c.build());

        // Lists long enough for the parser's index of unknown identifiers:
        // 40 distinct ones with known ones among them, and the same with
        // the 30th repeated at the end in a padded spelling.
        Bytes many;
        char oid[8];
        for (int i = 0; i < 40; i++) {
            std::snprintf(oid, sizeof oid, "69%02x", i);
            many = cat({many, ext(oid, false, "0500")});
            if (i == 10) many = cat({many, ext("551d13", true, caTrue)});
            if (i == 20) many = cat({many, ext("551d0f", false, "03020106")});
        }
        c = CraftedCert();
        c.after_key = der(0xA3, der(0x30, many));
        emit("x509", "crafted_many_extensions", c.build());
        c.after_key = der(0xA3, der(0x30, cat({many, ext("69801d", false, "0500")})));
        emit("x509", "crafted_many_extensions_repeat", c.build());
    }

    // --- keys: rsa_key (byte 0 even: private, odd: public), der, ec_key ---
    std::vector<std::pair<std::string, Bytes>> keys = {{"sd", sdKey}, {"vx", vxKey}};
    for (const fs::path &p : files(m / "keys", ".der")) keys.emplace_back(p.stem(), slurp(p));
    for (const auto &[name, der] : keys) {
        emit("rsa_key", "priv_" + name, cat({{0}, der}));
        emit("der", "key_" + name, der);
    }
    for (const fs::path &p : files(m / "pub", ".der")) {
        emit("rsa_key", "pub_" + p.stem().string(), cat({{1}, slurp(p)}));
    }
    for (const fs::path &p : files(m / "ec", ".der")) {
        fs::path pointFile = p;
        pointFile.replace_extension(".point");
        const Bytes point = slurp(pointFile), priv = slurp(p);
        const Bytes split{static_cast<uint8_t>(point.size()), static_cast<uint8_t>(point.size() >> 8)};
        emit("ec_key", p.stem().string(), cat({{0}, split, point, priv}));
        emit("ec_key", p.stem().string() + "_priv_first", cat({{2}, split, point, priv}));
        emit("der", "ec_" + p.stem().string(), priv);
    }

    // --- client: its TLV reader (0), writer (1), key answer (2), texts (3) ---
    emit("client", "read_provisioned", cat({{0}, provisioned}));
    emit("client", "read_request", cat({{0}, container({{TLV_KEY_INFO, key_info("VEXIR", 0, CERT_SD)},
                                                      {TLV_TID, tid()},
                                                      {TLV_ATTRS, certAttrs}})}));
    emit("client", "write_records", cat({{1}, provRecs}));
    {
        const Bytes spki(294, 0x30);
        const Bytes len{static_cast<uint8_t>(spki.size()), static_cast<uint8_t>(spki.size() >> 8), 0, 0};
        emit("client", "gen_answer", cat({{2}, len, spki, Bytes(1400, 0x5A)}));
    }
    for (const char *text : {"2026-01-02T03:04:05Z", "2026-06-01 12:00", "2024-02-29T23:59:59+05:30",
                             "00:11:22:aa:BB", "deadbeef"}) {
        const std::string t = text;
        emit("client", "text_" + std::to_string(t.size()), cat({{3}, Bytes(t.begin(), t.end())}));
    }

    // --- base64: PEM text ---
    for (const auto &e : fs::directory_iterator(m / "pem"))
        emit("base64", e.path().filename().string(), slurp(e.path()));
    emit("base64", "man", {'T', 'W', 'F', 'u', '\n', 'T', 'W', 'E', '=', '\n', 'T', 'Q', '=', '='});
    return 0;
}
