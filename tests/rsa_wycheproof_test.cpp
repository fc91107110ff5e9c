// Project Wycheproof vectors (tests/data/wycheproof, Apache 2.0): the
// engine's PKCS#1 v1.5 verification refuses every invalid signature and
// accepts every valid one; its signatures equal the expected bytes.
#include <nlohmann/json.hpp>

#include "platform/Digest.h"
#include "rsa_test_helpers.h"

using namespace rsa_test;
using vexir_test::from_hex;

namespace {

// Feeds RSA test vectors from JSON files to the engine, one file per test parameter. Each group
// brings a key, which becomes an OpenSSL key and then an engine record, and a list of messages
// that are hashed with OpenSSL's digest before the engine verifies or signs. Verification is
// judged by whether the status is zero, signing by the exact bytes. Heap use is compared around
// each engine call and again over the whole file. A file that does not parse gives a discarded
// document instead of an exception, so both tests check for that before they read it.
nlohmann::json load_vectors(const std::string &name) {
    Bytes text;
    EXPECT_TRUE(vexir_test::try_read_file(std::string(VEXIR_TEST_DATA_DIR) + "/wycheproof/" + name,
                                          &text))
        << name;
    return nlohmann::json::parse(text, nullptr, false);
}

// Keeps the engine's hash id and the OpenSSL digest together, so that hashing and the engine call
// cannot use different algorithms.
struct HashChoice {
    int id;
    const EVP_MD *md;
};

// Returns false and leaves *out alone for a name the engine has no id for here. The verify test
// then stops with a failure, while the sign test skips the group.
bool hash_for(const std::string &sha, HashChoice *out) {
    if (sha == "SHA-1") *out = {ta::HASH_ID_SHA1, EVP_sha1()};
    else if (sha == "SHA-256") *out = {ta::HASH_ID_SHA256, EVP_sha256()};
    else if (sha == "SHA-512") *out = {ta::HASH_ID_SHA512, EVP_sha512()};
    else return false;
    return true;
}

class WycheproofVerify : public vexir_test::TeeTest,
                         public testing::WithParamInterface<const char *> {};

// The engine reads exactly k signature bytes, so a caller refuses any
// signature of another length without calling it (as the certificate check
// does); the test does the same. "acceptable" vectors here are the
// MissingNull ones (DigestInfo without the NULL parameters): the engine
// compares the full DER prefix and refuses them.
TEST_P(WycheproofVerify, ValidAcceptedInvalidRefused) {
    const nlohmann::json doc = load_vectors(GetParam());
    ASSERT_FALSE(doc.is_discarded());
    // Taken before the first record exists. The record of each group is released at the end of its
    // loop pass, so the level must be the same again after the last one.
    const size_t baseline = heap_in_use();
    size_t valid = 0;
    size_t invalid = 0;
    for (const auto &group : doc["testGroups"]) {
        HashChoice h{};
        ASSERT_TRUE(hash_for(group["sha"].get<std::string>(), &h));
        Pkey pub = public_key_from_der(from_hex(group["publicKeyDer"].get<std::string>()));
        ASSERT_TRUE(pub);
        TaRsa r = to_ta_rsa(pub.get(), false);
        const size_t k = static_cast<size_t>(ta::rsa_modulus_len(r.get()));
        for (const auto &t : group["tests"]) {
            const int tc = t["tcId"].get<int>();
            SCOPED_TRACE(testing::Message() << GetParam() << " tcId " << tc << " "
                                            << t["comment"].get<std::string>());
            Bytes hash = digest(h.md, from_hex(t["msg"].get<std::string>()));
            Bytes sig = from_hex(t["sig"].get<std::string>());
            // Starts out as refused, so a signature whose length is not k counts as rejected
            // without an engine call. A vector marked valid with such a length would therefore
            // fail the test.
            int status = -2;
            if (sig.size() == k) {
                const size_t before = heap_in_use();
                tee::testing::TaContext in_ta;
                status = ta::vexir_rsa_pkcs1_verify(r.get(), h.id, static_cast<int>(hash.size()),
                                                   hash.data(), sig.data());
                EXPECT_EQ(heap_in_use(), before);
            }
            const std::string result = t["result"].get<std::string>();
            if (result == "valid") {
                EXPECT_EQ(status, 0);
                ++valid;
            } else if (result == "invalid") {
                EXPECT_NE(status, 0);
                ++invalid;
            } else {
                EXPECT_NE(status, 0) << "acceptable vectors are expected to be refused";
            }
        }
    }
    // Without these counts a file with no test groups would pass without testing anything.
    EXPECT_GT(valid, 0u);
    EXPECT_GT(invalid, 0u);
    EXPECT_EQ(heap_in_use(), baseline);
}

INSTANTIATE_TEST_SUITE_P(Files, WycheproofVerify,
                         testing::Values("rsa_signature_2048_sha256_test.json",
                                         "rsa_signature_2048_sha512_test.json",
                                         "rsa_signature_3072_sha256_test.json",
                                         "rsa_signature_4096_sha256_test.json",
                                         "rsa_signature_4096_sha512_test.json"));

// A separate fixture because each parameterized suite has its own file list: signing needs vectors
// with private keys.
class WycheproofSign : public vexir_test::TeeTest,
                       public testing::WithParamInterface<const char *> {};

// Every SHA-1 and SHA-256 group: the private key from its PKCS#8 field,
// the engine's signature byte for byte equal to the vector's.
TEST_P(WycheproofSign, SignaturesMatchExactly) {
    const nlohmann::json doc = load_vectors(GetParam());
    ASSERT_FALSE(doc.is_discarded());
    const size_t baseline = heap_in_use();
    size_t signed_count = 0;
    for (const auto &group : doc["testGroups"]) {
        HashChoice h{};
        const std::string sha = group["sha"].get<std::string>();
        // Groups with other hashes are skipped, not failed, because the engine refuses to sign
        // with SHA-512. The name is tested first, so hash_for() runs only for the two supported
        // ones.
        if ((sha != "SHA-1" && sha != "SHA-256") || !hash_for(sha, &h)) continue;
        Pkey key = load_der_private_key(from_hex(group["privateKeyPkcs8"].get<std::string>()));
        ASSERT_TRUE(key);
        TaRsa r = to_ta_rsa(key.get());
        const size_t k = static_cast<size_t>(ta::rsa_modulus_len(r.get()));
        for (const auto &t : group["tests"]) {
            SCOPED_TRACE(testing::Message() << GetParam() << " tcId " << t["tcId"].get<int>());
            Bytes hash = digest(h.md, from_hex(t["msg"].get<std::string>()));
            Bytes sig(k, 0);
            const size_t before = heap_in_use();
            {
                tee::testing::TaContext in_ta;
                ASSERT_EQ(ta::vexir_rsa_pkcs1_sign(r.get(), h.id, static_cast<int>(hash.size()),
                                                  hash.data(), sig.data()),
                          0);
            }
            EXPECT_EQ(heap_in_use(), before);
            // This compares hex text, so to_hex() must produce the same letter case as the vector
            // files.
            EXPECT_EQ(vexir_test::to_hex(sig), t["sig"].get<std::string>());
            ++signed_count;
        }
    }
    // Fails for a file in which every group was skipped.
    EXPECT_GT(signed_count, 0u);
    EXPECT_EQ(heap_in_use(), baseline);
}

INSTANTIATE_TEST_SUITE_P(Files, WycheproofSign,
                         testing::Values("rsa_pkcs1_2048_sig_gen_test.json",
                                         "rsa_pkcs1_4096_sig_gen_test.json"));

}  // namespace
