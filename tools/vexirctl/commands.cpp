#include "commands.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>

#include <vexir/root_cert_info.h>

#include "io.h"
#include "tee/emulator.h"
#include "x509/x509v3.h"

namespace vexirctl {
namespace {

using nlohmann::json;
using vexir::Bytes;

void say(const std::string &line) {
    if (!g.json()) std::fprintf(stderr, "%s\n", line.c_str());
}
void data_line(const std::string &line) { std::cout << line << std::endl; }
void print_json(const json &j) { std::cout << j.dump(2) << std::endl; }

std::string hex32(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", v);
    return b;
}

std::optional<uint32_t> parse_u32(const std::string &s) {
    if (s.empty()) return std::nullopt;
    int base = 10;
    size_t i = 0;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) base = 16, i = 2;
    uint64_t v = 0;
    for (; i < s.size(); ++i) {
        const char c = s[i];
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return std::nullopt;
        v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
        if (v > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<uint32_t>(v);
}

std::optional<uint32_t> parse_command(const std::string &s) {
    std::string up = s;
    std::transform(up.begin(), up.end(), up.begin(), [](unsigned char c) { return std::toupper(c); });
    if (auto c = vexir::command_by_name(up)) return c;
    if (auto c = vexir::command_by_name("CMD_" + up)) return c;
    return parse_u32(s);
}

// Options shared by the commands that send a KeyInfo record.
struct KeyOpts {
    std::string service = "VEXIR";
    std::string serial;
    std::string model;
    std::string tid_hex;
    void add(CLI::App *c, bool with_identity = true) {
        c->add_option("--service", service, "service name of the key set")->capture_default_str();
        if (with_identity) {
            c->add_option("--serial", serial, "device serial number (KeyInfo serialno)");
            c->add_option("--model", model, "device model (KeyInfo model)");
        }
        c->add_option("--tid", tid_hex, "TID (hex, up to 16 bytes) the result is bound to (default: the TA's UUID)");
    }
    Bytes tid() const {
        if (tid_hex.empty()) return vexir::ta_tid();
        Bytes t = parse_hex_arg(tid_hex, "--tid");
        if (t.empty() || t.size() > 16) throw Failure{2, "--tid must be 1 to 16 bytes of hex", ""};
        return t;
    }
    vexir::KeyInfo keyinfo() const { return vexir::KeyInfo().service(service).serial(serial).model(model); }
};

certType_t cert_type(const std::string &which) {
    if (which == "sd") return CERT_SD;
    if (which == "sm0") return CERT_SM0;
    if (which == "sm1") return CERT_SM1;
    if (which == "vx") return CERT_VX;
    return CERT_DRK;
}

void refuse_overwrite(const std::string &path, bool force, const std::string &what) {
    if (path != "-" && !force && file_exists(path))
        throw Failure{2, what + " " + path + " already exists", "pass --force to replace it"};
}

std::string time_arg(const std::string &t, vexir::UtcSeconds *out) {
    auto v = vexir::parse_time(t);
    if (!v) throw Failure{2, "--time \"" + t + "\" is not now or an ISO-8601 time (e.g. 2030-01-31T12:00:00Z)", ""};
    *out = *v;
    return vexir::format_time(*v);
}

// ---------------------------------------------------------------- raw / tee

int cmd_raw(const std::string &command, const std::string &in, const std::string &out) {
    auto id = parse_command(command);
    if (!id)
        throw Failure{2, "unknown command \"" + command + "\": give a number (decimal or 0x hex) or a name such as CMD_READ_PCR", ""};
    Bytes req = read_input(in, "request");
    auto client = open_client();
    vexir::Reply r = client->raw(*id, req);
    if (r.origin == TEEC_ORIGIN_TRUSTED_APP || r.ok()) {
        std::fprintf(stderr, "%s\n", vexir::describe_status(r.status()).c_str());
    } else {
        const vexir::StatusInfo i = vexir::tee_result_info(r.result);
        std::fprintf(stderr, "TEE result %s %s: %s (origin %u)\n", hex32(r.result).c_str(), i.name.c_str(),
                     i.meaning.c_str(), r.origin);
    }
    if (!r.ok()) {
        const std::string hint = vexir::status_hint(*id, r.status());
        if (!hint.empty() && r.origin == TEEC_ORIGIN_TRUSTED_APP) std::fprintf(stderr, "hint: %s\n", hint.c_str());
        return 1;
    }
    write_output(out, r.answer, "answer");
    return 0;
}

int cmd_tee_wrap(const std::string &tid_hex, const std::string &in, const std::string &out) {
    Bytes tid = parse_hex_arg(tid_hex, "--tid");
    if (tid.empty() || tid.size() > 16) throw Failure{2, "--tid must be 1 to 16 bytes of hex", ""};
    Bytes plain = read_input(in, "plain data");
    boot_os();
    Bytes wrapped;
    const tee::CallResult r = tee::wrap_for_tid(plain, tid, &wrapped);
    if (r.result != TEE_SUCCESS) {
        const vexir::StatusInfo i = vexir::tee_result_info(r.result);
        throw Failure{1, "wrap failed: " + hex32(r.result) + " " + i.name + ": " + tee::last_error(), ""};
    }
    write_output(out, wrapped, "wrapped object");
    if (g.json())
        print_json({{"ok", true}, {"plain_bytes", plain.size()}, {"wrapped_bytes", wrapped.size()},
                    {"tid", vexir::to_hex(tid)}, {"file", out}});
    else
        say("tee wrap: " + std::to_string(plain.size()) + " bytes wrapped for TID " + vexir::to_hex(tid) +
            " into " + out + " (" + std::to_string(wrapped.size()) + " bytes)");
    return 0;
}

int cmd_tee_flag(bool set, int32_t value) {
    boot_os();
    if (set) {
        const tee::CallResult r = tee::set_integrity_flag(value);
        if (r.result != TEE_SUCCESS) throw Failure{1, "cannot set the integrity flag: " + tee::last_error(), ""};
    }
    int32_t flag = 0;
    const tee::CallResult r = tee::get_integrity_flag(&flag);
    if (r.result != TEE_SUCCESS) throw Failure{1, "cannot read the integrity flag: " + tee::last_error(), ""};
    if (g.json()) print_json({{"ok", true}, {"integrity_flag", flag}});
    else data_line(std::to_string(flag));
    return 0;
}

// ------------------------------------------------------------ typed commands

int cmd_gen_key(const KeyOpts &k, uint32_t bits, const std::string &pub_out, const std::string &pub_form,
                const std::string &keyset_out, bool force) {
    refuse_overwrite(keyset_out, force, "key set");
    refuse_overwrite(pub_out, force, "public key file");
    if (keyset_out == "-") throw Failure{2, "--keyset-out must be a file", ""};
    const Bytes tid = k.tid();
    vexir::KeyInfo ki = k.keyinfo().key_bits(bits);
    auto client = open_client();
    vexir::GeneratedKey gk = client->gen_sd_key(ki, tid);
    // The key set first: it is the one thing that cannot be made again.
    write_output(keyset_out, gk.wrapped_key, "key set");
    const std::string pem = pem_encode(gk.public_key, "PUBLIC KEY");
    write_output(pub_out, pub_form == "pem" ? Bytes(pem.begin(), pem.end()) : gk.public_key, "public key");
    int mbits = 0;
    unsigned long e = 0;
    const bool rsa = spki_rsa(gk.public_key, &mbits, &e);
    if (g.json()) {
        json j = {{"ok", true},
                  {"public_key", {{"file", pub_out}, {"format", pub_form}, {"bytes", gk.public_key.size()},
                                  {"sha256", vexir::to_hex(sha256(gk.public_key))}}},
                  {"keyset", {{"file", keyset_out}, {"bytes", gk.wrapped_key.size()}, {"state", "generated"}}},
                  {"tid", vexir::to_hex(tid)}};
        if (rsa) j["public_key"]["modulus_bits"] = mbits, j["public_key"]["exponent"] = e;
        print_json(j);
    } else {
        say("gen-key: " + (rsa ? std::to_string(mbits) + "-bit RSA" : std::string("SD")) + " key generated; public key -> " +
            pub_out + " (" + std::to_string(gk.public_key.size()) + " bytes), key set -> " + keyset_out + " (" +
            std::to_string(gk.wrapped_key.size()) + " bytes, no certificates yet)");
    }
    return 0;
}

int cmd_store_certs(const KeyOpts &k, const std::string &keyset, std::string sm0p, std::string sm1p,
                    std::string sdp, const std::string &dir, std::string out) {
    if (!dir.empty()) {
        if (sm0p.empty()) sm0p = dir + "/sm0.der";
        if (sm1p.empty()) sm1p = dir + "/sm1.der";
        if (sdp.empty()) sdp = dir + "/sd.der";
    }
    if (sm0p.empty() || sm1p.empty() || sdp.empty())
        throw Failure{2, "give --sm0, --sm1 and --sd (or --certs-dir holding sm0.der, sm1.der, sd.der)", ""};
    if (out.empty()) out = keyset;
    if (out == "-") throw Failure{2, "--out must be a file", ""};
    const Bytes wrapped = read_input(keyset, "key set");
    const Bytes sm0 = der_from_file(sm0p, "SM0 certificate");
    const Bytes sm1 = der_from_file(sm1p, "SM1 certificate");
    const Bytes sd = der_from_file(sdp, "SD certificate");
    const Bytes tid = k.tid();
    auto client = open_client();
    Bytes stored = client->store_ota_certs(k.keyinfo(), wrapped, sm0, sm1, sd, tid);
    write_output(out, stored, "key set");
    if (g.json()) {
        print_json({{"ok", true},
                    {"keyset", {{"file", out}, {"bytes", stored.size()}, {"state", "provisioned"}}},
                    {"certificates", {{"sm0", cert_summary(sm0)}, {"sm1", cert_summary(sm1)}, {"sd", cert_summary(sd)}}},
                    {"tid", vexir::to_hex(tid)}});
    } else {
        say("store-certs: chain root > SM0 > SM1 > SD verified and SD key matched; key set -> " + out + " (" +
            std::to_string(stored.size()) + " bytes)");
    }
    return 0;
}

int cmd_get_cert(const std::string &which, const std::string &keyset, const std::string &out,
                 const std::string &form) {
    const Bytes wrapped = read_input(keyset, "key set");
    auto client = open_client();
    const Bytes cert = client->get_cert(cert_type(which), wrapped);
    const std::string pem = pem_encode(cert, "CERTIFICATE");
    if (g.json()) {
        json j = cert_summary(cert);
        j["ok"] = true;
        j["cert"] = which;
        if (out == "-") {
            j["pem"] = pem;
        } else {
            write_output(out, form == "pem" ? Bytes(pem.begin(), pem.end()) : cert, "certificate");
            j["file"] = out;
            j["format"] = form;
        }
        print_json(j);
        return 0;
    }
    write_output(out, form == "pem" ? Bytes(pem.begin(), pem.end()) : cert, "certificate");
    if (out != "-") say("get-cert: " + which + " certificate (" + std::to_string(cert.size()) + " bytes) -> " + out);
    return 0;
}

int cmd_verify(const std::string &family, const std::string &keyset, const std::string &time_text) {
    vexir::UtcSeconds t = 0;
    const std::string when = time_arg(time_text, &t);
    const Bytes wrapped = read_input(keyset, "key set");
    const Bytes ts = vexir::timestamp(t);
    auto client = open_client();
    const bool zem = family == "zem";
    try {
        if (zem) client->verify_service_key(wrapped, ts);
        else client->verify_vx_cert(wrapped, ts);
    } catch (const vexir::Error &e) {
        if (!e.from_ta()) throw;
        const int32_t s = e.status();
        json details = ta_error_json(e);
        details["time"] = when;
        if (s == VEXIR_ERR_SIGNATURE || s == VEXIR_ERR_KEY_MISMATCH) {
            details["reason"] = s == VEXIR_ERR_SIGNATURE ? "signature" : "key-mismatch";
            throw Failure{3, std::string(e.what()) + "; key set NOT valid at " + when, e.hint(), details};
        }
        if (s == VEXIR_ERR_PROCESSING) {
            // The TA says only "failed"; the certificates tell whether it
            // was their expiry.
            const certType_t kinds[2] = {zem ? CERT_DRK : CERT_SM1, zem ? CERT_VX : CERT_SD};
            const char *names[2] = {zem ? "drk" : "sm1", zem ? "vx" : "sd"};
            json expired = json::array();
            std::string list;
            for (int i = 0; i < 2; ++i) {
                try {
                    vexir::UtcSeconds na = 0;
                    if (cert_not_after(client->get_cert(kinds[i], wrapped), &na) && na <= t) {
                        expired.push_back({{"cert", names[i]}, {"not_after", vexir::format_time(na)}});
                        list += std::string(list.empty() ? "" : ", ") + names[i] + " expired " + vexir::format_time(na);
                    }
                } catch (const std::exception &) {
                }
            }
            if (!expired.empty()) {
                details["reason"] = "expired";
                details["expired"] = expired;
                throw Failure{3, std::string(e.what()) + "; key set NOT valid at " + when + ": " + list,
                              "the certificates must be renewed (store-certs with new ones)", details};
            }
        }
        throw;
    }
    if (g.json()) print_json({{"ok", true}, {"valid", true}, {"family", family}, {"time", when}});
    else data_line("valid at " + when);
    return 0;
}

int cmd_sign(const KeyOpts &k, const std::string &key, const std::string &keyset, const std::string &in,
             const std::string &out, bool check) {
    const Bytes wrapped = read_input(keyset, "key set");
    const Bytes data = read_input(in, "data");
    const Bytes tid = k.tid();
    vexir::KeyInfo ki = k.keyinfo().cert(key == "vx" ? CERT_VX : CERT_SD);
    auto client = open_client();
    const Bytes sig = client->sign_data(ki, wrapped, data, tid);
    const std::string hash = key == "vx" ? "sha256" : "sha1";
    bool checked = false;
    if (check) {
        const Bytes cert = client->get_cert(key == "vx" ? CERT_VX : CERT_SD, wrapped);
        if (!verify_signature(cert, hash, data, sig))
            throw Failure{3, "the TA's signature does not verify with the " + key + " certificate",
                          "the key set's private key does not belong to its certificate"};
        checked = true;
    }
    if (g.json()) {
        json j = {{"ok", true}, {"key", key}, {"hash", hash}, {"bytes", sig.size()}, {"checked", checked}};
        if (out == "-") j["signature"] = vexir::to_hex(sig);
        else write_output(out, sig, "signature"), j["file"] = out;
        print_json(j);
        return 0;
    }
    write_output(out, sig, "signature");
    if (out != "-")
        say("sign: " + std::to_string(sig.size()) + "-byte RSASSA-PKCS1-v1_5/" + hash + " signature -> " + out +
            (checked ? " (checked against the certificate)" : ""));
    return 0;
}

int cmd_pcr_read(const std::string &pcr) {
    const Bytes wrapped = pcr.empty() ? Bytes{} : read_input(pcr, "wrapped PCR");
    auto client = open_client();
    const Bytes v = client->read_pcr(wrapped);
    if (g.json()) print_json({{"ok", true}, {"pcr", vexir::to_hex(v)}});
    else data_line(vexir::to_hex(v));
    return 0;
}

int cmd_pcr_extend(const KeyOpts &k, const std::string &pcr, bool fresh, const std::string &data_file,
                   const std::string &text, bool text_given, std::string out, const std::string &evlog,
                   const std::string &desc) {
    if (out.empty()) out = pcr;
    if (out == "-") throw Failure{2, "--out must be a file", ""};
    if (data_file.empty() == !text_given) throw Failure{2, "give exactly one of --data FILE and --text STRING", ""};
    Bytes wrapped;
    if (fresh) {
        if (file_exists(out))
            throw Failure{2, "--fresh: " + out + " already exists and holds a register", "remove it first, or drop --fresh to extend it"};
    } else {
        if (!file_exists(pcr))
            throw Failure{2, "wrapped PCR " + pcr + " does not exist", "pass --fresh to start a new register"};
        wrapped = read_input(pcr, "wrapped PCR");
    }
    const Bytes data = text_given ? Bytes(text.begin(), text.end()) : read_input(data_file, "extension data");
    const Bytes tid = k.tid();
    auto client = open_client();
    const Bytes next = client->extend_pcr(wrapped, data, tid);
    const Bytes value = client->read_pcr(next);
    const Bytes digest = sha1(data);
    if (!evlog.empty())
        append_line(evlog, json({{"data_sha1", vexir::to_hex(digest)}, {"description", desc}, {"pcr", vexir::to_hex(value)}}).dump(),
                    "event log");
    try {
        write_output(out, next, "wrapped PCR");
    } catch (Failure &f) {
        if (!evlog.empty()) f.hint = "the event log " + evlog + " has a last entry the register lacks: remove it";
        throw;
    }
    if (g.json())
        print_json({{"ok", true}, {"pcr", vexir::to_hex(value)}, {"data_sha1", vexir::to_hex(digest)}, {"file", out}});
    else
        data_line(vexir::to_hex(value));
    return 0;
}

int cmd_pcr_verify_log(const std::string &pcr, const std::string &evlog) {
    const Bytes wrapped = read_input(pcr, "wrapped PCR");
    const Bytes raw = read_input(evlog, "event log");
    std::istringstream lines(std::string(raw.begin(), raw.end()));
    std::string line;
    Bytes v(20, 0);
    std::vector<Bytes> steps{v};
    size_t n = 0;
    while (std::getline(lines, line)) {
        ++n;
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        json e = json::parse(line, nullptr, false);
        if (e.is_discarded() || !e.is_object() || !e.contains("data_sha1") || !e["data_sha1"].is_string())
            throw Failure{2, "event log " + evlog + " line " + std::to_string(n) + " is not an event", ""};
        auto d = vexir::from_hex(e["data_sha1"].get<std::string>());
        if (!d || d->size() != 20)
            throw Failure{2, "event log " + evlog + " line " + std::to_string(n) + ": data_sha1 is not 20 bytes of hex", ""};
        Bytes cat = v;
        cat.insert(cat.end(), d->begin(), d->end());
        v = sha1(cat);
        steps.push_back(v);
    }
    auto client = open_client();
    const Bytes actual = client->read_pcr(wrapped);
    const size_t events = steps.size() - 1;
    const bool match = actual == v;
    json j = {{"ok", match}, {"match", match}, {"events", events}, {"replayed", vexir::to_hex(v)},
              {"pcr", vexir::to_hex(actual)}, {"exit_code", match ? 0 : 3}};
    std::string prefix;
    if (!match) {
        for (size_t i = 0; i < steps.size(); ++i)
            if (steps[i] == actual) {
                j["matches_first_events"] = i;
                prefix = "; the register matches the log's first " + std::to_string(i) + " event(s)";
            }
    }
    if (match) {
        if (g.json()) print_json(j);
        else data_line("match " + vexir::to_hex(v) + " (" + std::to_string(events) + " events)");
        return 0;
    }
    if (g.json()) print_json(j);
    else data_line("mismatch: log replays to " + vexir::to_hex(v) + ", register holds " + vexir::to_hex(actual));
    std::fprintf(stderr, "vexirctl pcr verify-log: the event log does not reproduce the register%s\n", prefix.c_str());
    return 3;
}

int cmd_oem_flag() {
    auto client = open_client();
    const int32_t f = client->oem_flag();
    if (g.json()) print_json({{"ok", f == 0}, {"integrity_flag", f}, {"intact", f == 0}});
    else data_line(std::to_string(f));
    if (f != 0) {
        std::fprintf(stderr, "vexirctl oem-flag: device-integrity flag is set (%d): the TA refuses every command\n", f);
        return 1;
    }
    return 0;
}

int cmd_info() {
    auto client = open_client();
    // The TA announces its version in the banner of every command.
    std::string banner;
    FILE *forward = log_stream();
    tee::set_console_sink([&](std::string_view s) {
        const std::string_view key = "VEXIR trustlet v";
        auto p = s.find(key);
        if (p != std::string_view::npos && banner.empty()) {
            std::string v(s.substr(p + key.size()));
            while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
            banner = v;
        }
        if (forward) std::fwrite(s.data(), 1, s.size(), forward);
    });
    const int32_t flag = client->oem_flag();
    if (forward) tee::set_console_stream(forward);
    else tee::set_console_discard();
    const json j = {{"ok", true},
                    {"ta_version", banner.empty() ? std::string("unknown") : banner},
                    {"client_abi_version", VEXIR_TA_VERSION_STRING},
                    {"uuid", uuid_string(tee::ta_uuid())},
                    {"state_dir", tee::state_dir()},
                    {"integrity_flag", flag},
                    {"root", {{"subject", VEXIR_ROOT_CERT_SUBJECT},
                              {"sha256", VEXIR_ROOT_CERT_SHA256},
                              {"bytes", VEXIR_ROOT_CERT_LEN},
                              {"test_root", VEXIR_ROOT_CERT_IS_TEST_ROOT != 0}}}};
    if (g.json()) {
        print_json(j);
        return 0;
    }
    data_line("TA version:     " + j["ta_version"].get<std::string>());
    data_line("TA UUID:        " + j["uuid"].get<std::string>());
    data_line("state dir:      " + tee::state_dir());
    data_line("integrity flag: " + std::to_string(flag) + (flag == 0 ? " (intact)" : " (set: commands refused)"));
    data_line(std::string("root subject:   ") + VEXIR_ROOT_CERT_SUBJECT);
    data_line(std::string("root sha256:    ") + VEXIR_ROOT_CERT_SHA256);
    data_line(std::string("root is:        ") +
              (VEXIR_ROOT_CERT_IS_TEST_ROOT ? "the published TEST root (not for production)" : "a production root"));
    return 0;
}

// --------------------------------------------------------------- x509 dump

std::string text_of(const char *p, size_t n) { return p ? std::string(p, n) : std::string(); }

json name_json(const ta::x509_name &n) {
    static const char *kAttr[] = {"", "DC", "CN", "C", "L", "ST", "O", "OU", "UID"};
    char buf[1024];
    ta::x509_name_string(&n, buf, sizeof buf);
    json attrs = json::array();
    for (size_t i = 0; i < n.num_attr && i < ta::X509_MAX_NAME_ATTRIBUTES; ++i) {
        const unsigned t = static_cast<unsigned>(n.attr[i].type);
        attrs.push_back({{"type", t < 9 ? kAttr[t] : "?"}, {"value", text_of(n.attr[i].value, n.attr[i].value_size)}});
    }
    json j = {{"text", buf}, {"attributes", attrs}};
    if (n.email) j["email"] = text_of(n.email, n.email_len);
    if (n.alt_email) j["alt_email"] = text_of(n.alt_email, n.alt_email_len);
    if (n.dns) j["dns"] = text_of(n.dns, n.dns_len);
    if (n.uri) j["uri"] = text_of(n.uri, n.uri_len);
    if (n.ip) j["ip"] = vexir::to_hex(Bytes(n.ip, n.ip + n.ip_len));
    return j;
}

std::string time_json(const ta::x509_parser_time &t) {
    char b[32];
    std::snprintf(b, sizeof b, "%04u-%02u-%02uT%02u:%02u:%02uZ", t.year, t.mon, t.mday, t.hour, t.min, t.sec);
    return b;
}

std::string oid_json(const ta::asn1_oid &o) {
    char b[256];
    ta::asn1_oid_to_str(&o, b, sizeof b);
    return b;
}

std::string oid_name(const std::string &dotted) {
    static const std::pair<const char *, const char *> kNames[] = {
        {"1.2.840.113549.1.1.1", "rsaEncryption"},
        {"1.2.840.113549.1.1.5", "sha1WithRSAEncryption"},
        {"1.2.840.113549.1.1.11", "sha256WithRSAEncryption"},
        {"1.2.840.113549.1.1.13", "sha512WithRSAEncryption"},
        {"1.2.840.10045.2.1", "id-ecPublicKey"},
        {"1.2.840.10045.3.1.7", "prime256v1"},
        {"1.2.840.10045.4.3.2", "ecdsa-with-SHA256"},
    };
    for (const auto &p : kNames)
        if (dotted == p.first) return p.second;
    return "";
}

json alg_json(const ta::x509_algorithm_identifier &a) {
    json j = {{"oid", oid_json(a.oid)}};
    const std::string n = oid_name(j["oid"]);
    if (!n.empty()) j["name"] = n;
    if (a.oid_custom_1.len != 0) j["parameter_oid"] = oid_json(a.oid_custom_1);
    return j;
}

int cmd_x509_dump(const std::string &file) {
    const Bytes der = der_from_file(file, "certificate");
    ta::x509_certificate cert{};
    const ta::x509_parser_error_t rc = ta::x509_certificate_parse(der.data(), der.size(), &cert);
    if (rc != ta::X509_PARSE_OK) {
        print_json({{"ok", false},
                    {"file", file},
                    {"parser_code", static_cast<int>(rc)},
                    {"parser_error", ta::x509_parser_error_name(rc)}});
        std::fprintf(stderr, "vexirctl x509 dump: the TA's parser refuses %s: %d %s\n", file.c_str(), static_cast<int>(rc),
                     ta::x509_parser_error_name(rc));
        return 1;
    }
    json j;
    j["ok"] = true;
    j["file"] = file;
    j["version"] = static_cast<int>(cert.version) + 1;
    char sn[16];
    std::snprintf(sn, sizeof sn, "%08x", cert.serial_number);
    j["serial_low32"] = sn;
    j["signature_algorithm"] = alg_json(cert.signature_alg);
    j["tbs_signature_algorithm"] = alg_json(cert.signature);
    j["issuer"] = name_json(cert.issuer);
    j["subject"] = name_json(cert.subject);
    j["self_signed"] = ta::x509_certificate_self_signed(&cert) == 1;
    j["validity"] = {{"not_before", time_json(cert.not_before)}, {"not_after", time_json(cert.not_after)}};
    json pk = {{"algorithm", alg_json(cert.public_key_alg)}, {"bytes", cert.public_key_len}};
    if (cert.public_key != nullptr) {
        // The bit string holds an RSAPublicKey for RSA keys.
        const int b = pkcs1_public_bits(Bytes(cert.public_key, cert.public_key + cert.public_key_len));
        if (b > 0) pk["modulus_bits"] = b;
    }
    j["public_key"] = pk;
    const ta::x509_extensions &x = cert.exts;
    static const std::pair<uint32_t, const char *> kExt[] = {
        {ta::X509_EXT_BASIC_CONSTRAINTS, "basicConstraints"},
        {ta::X509_EXT_PATH_LEN_CONSTRAINT, "pathLenConstraint"},
        {ta::X509_EXT_KEY_USAGE, "keyUsage"},
        {ta::X509_EXT_SUBJECT_ALT_NAME, "subjectAltName"},
        {ta::X509_EXT_ISSUER_ALT_NAME, "issuerAltName"},
        {ta::X509_EXT_SUBJECT_KEY_IDENTIFIER, "subjectKeyIdentifier"},
        {ta::X509_EXT_AUTHORITY_KEY_IDENTIFIER, "authorityKeyIdentifier"},
        {ta::X509_EXT_AUTHORITY_INFO_ACCESS, "authorityInfoAccess"},
        {ta::X509_EXT_CRL_DISTRIBUTION_POINTS, "cRLDistributionPoints"},
    };
    json present = json::array();
    for (const auto &e : kExt)
        if (x.extensions_present & e.first) present.push_back(e.second);
    json ext = {{"present", present}, {"flags", x.extensions_present}};
    if (x.extensions_present & ta::X509_EXT_BASIC_CONSTRAINTS) ext["ca"] = x.ca != 0;
    if (x.extensions_present & ta::X509_EXT_PATH_LEN_CONSTRAINT) ext["path_len_constraint"] = x.path_len_constraint;
    if (x.extensions_present & ta::X509_EXT_KEY_USAGE) {
        static const char *kKu[] = {"digitalSignature", "nonRepudiation", "keyEncipherment",
                                    "dataEncipherment", "keyAgreement", "keyCertSign",
                                    "cRLSign", "encipherOnly", "decipherOnly"};
        json ku = json::array();
        for (int b = 0; b < 9; ++b)
            if (x.key_usage & (1u << b)) ku.push_back(kKu[b]);
        ext["key_usage"] = ku;
    }
    auto blob = [](const ta::x509_ext_data &d) {
        return d.data && d.length > 0 ? vexir::to_hex(Bytes(d.data, d.data + d.length)) : std::string();
    };
    if (x.subjectKeyIdentifier.data) ext["subject_key_identifier"] = blob(x.subjectKeyIdentifier);
    if (x.authorityKeyIdentifier.data) ext["authority_key_identifier"] = blob(x.authorityKeyIdentifier);
    j["extensions"] = ext;
    j["lengths"] = {{"certificate", cert.cert_len}, {"tbs", cert.tbs_cert_len}, {"signature", cert.sign_value_len}};
    print_json(j);
    return 0;
}

}  // namespace

void add_commands(CLI::App &app, const Bind &bind) {
    // raw
    {
        static std::string command, in = "-", out = "-";
        CLI::App *c = app.add_subcommand("raw", "send request bytes to a command, answer bytes back");
        c->add_option("COMMAND", command, "command number (decimal or 0x hex) or name, e.g. CMD_READ_PCR")->required();
        c->add_option("--in", in, "request bytes (default: stdin)");
        c->add_option("--out", out, "answer bytes (default: stdout); untouched on failure");
        c->footer("Prints one status line to stderr. Exit 0 when the TA returned 0, 1 for a failure status, 2 for usage or I/O errors.");
        bind(c, "raw", [] { return cmd_raw(command, in, out); });
    }
    // tee
    {
        CLI::App *t = app.add_subcommand("tee", "services of the emulated OS (factory use)");
        t->require_subcommand(1);
        static std::string tid, in, out;
        CLI::App *w = t->add_subcommand("wrap", "wrap a file for a TID, as the OS's secure-object service does");
        w->add_option("--tid", tid, "TID (hex, up to 16 bytes) that may unwrap it")->required();
        w->add_option("--in", in, "plain data (- for stdin)")->required();
        w->add_option("--out", out, "wrapped object to write")->required();
        bind(w, "tee wrap", [] { return cmd_tee_wrap(tid, in, out); });
        static int32_t value = 0;
        CLI::App *f = t->add_subcommand("integrity-flag", "show (or set) the device-integrity flag");
        CLI::Option *set = f->add_option("--set", value, "set the flag (0 intact, anything else refuses every command)");
        bind(f, "tee integrity-flag", [set] { return cmd_tee_flag(set->count() > 0, value); });
    }
    // gen-key
    {
        static KeyOpts k;
        static uint32_t bits = 2048;
        static std::string pub_out, pub_form = "der", keyset_out;
        static bool force = false;
        CLI::App *c = app.add_subcommand("gen-key", "generate the SD key pair (CMD_GEN_SD_KEY)");
        k.add(c);
        c->add_option("--bits", bits, "RSA key size (2048; 4096 is generated but cannot be stored)")->capture_default_str();
        c->add_option("--pub-out", pub_out, "public key (SubjectPublicKeyInfo) to write, - for stdout")->required();
        c->add_option("--pub-format", pub_form, "der or pem")->check(CLI::IsMember({"der", "pem"}))->capture_default_str();
        c->add_option("--keyset-out", keyset_out, "wrapped key set to write")->required();
        c->add_flag("--force", force, "replace existing output files");
        bind(c, "gen-key", [] { return cmd_gen_key(k, bits, pub_out, pub_form, keyset_out, force); });
    }
    // store-certs
    {
        static KeyOpts k;
        static std::string keyset, sm0, sm1, sd, dir, out;
        CLI::App *c = app.add_subcommand("store-certs", "store the SM0, SM1, SD certificates with the key (CMD_STORE_OTA_CERTS)");
        k.add(c);
        c->add_option("--keyset", keyset, "wrapped key set from gen-key")->required();
        c->add_option("--sm0", sm0, "SM0 certificate, DER or PEM");
        c->add_option("--sm1", sm1, "SM1 certificate, DER or PEM");
        c->add_option("--sd", sd, "SD certificate, DER or PEM");
        c->add_option("--certs-dir", dir, "directory with sm0.der, sm1.der, sd.der");
        c->add_option("--out", out, "key set to write (default: replace --keyset, atomically)");
        bind(c, "store-certs", [] { return cmd_store_certs(k, keyset, sm0, sm1, sd, dir, out); });
    }
    // get-cert
    {
        static std::string which, keyset, out = "-", form = "der";
        CLI::App *c = app.add_subcommand("get-cert", "read a certificate out of a key set");
        c->add_option("WHICH", which, "sd, sm0, sm1 (VEXIR key set) or vx, drk (ZEM key set)")
            ->required()
            ->check(CLI::IsMember({"sd", "sm0", "sm1", "vx", "drk"}));
        c->add_option("--keyset", keyset, "wrapped key set")->required();
        c->add_option("--out", out, "certificate to write (default: stdout)");
        c->add_option("--outform", form, "der or pem")->check(CLI::IsMember({"der", "pem"}))->capture_default_str();
        bind(c, "get-cert", [] { return cmd_get_cert(which, keyset, out, form); });
    }
    // verify
    {
        static std::string family, keyset, when = "now";
        CLI::App *c = app.add_subcommand("verify", "check a key set at a time: expiry, signature, key pair");
        c->add_option("FAMILY", family, "vexir (CMD_VERIFY_VX_CERT) or zem (CMD_VERIFY_SERVICE_KEY)")
            ->required()
            ->check(CLI::IsMember({"vexir", "zem"}));
        c->add_option("--keyset", keyset, "wrapped key set")->required();
        c->add_option("--time", when, "now or ISO-8601 (UTC unless an offset is given)")->capture_default_str();
        c->footer("Exit 3 when the key set is not valid at that time (expired, bad signature, key pair wrong).");
        bind(c, "verify", [] { return cmd_verify(family, keyset, when); });
    }
    // sign
    {
        static KeyOpts k;
        static std::string key, keyset, in = "-", out = "-";
        static bool check = false;
        CLI::App *c = app.add_subcommand("sign", "sign data with a stored key (CMD_SIGN_DATA)");
        c->add_option("--key", key, "sd (VEXIR set, SHA-1) or vx (ZEM set, SHA-256)")
            ->required()
            ->check(CLI::IsMember({"sd", "vx"}));
        c->add_option("--keyset", keyset, "wrapped key set")->required();
        c->add_option("--in", in, "data to sign (default: stdin)");
        c->add_option("--out", out, "signature to write (default: stdout)");
        c->add_flag("--check", check, "verify the signature against the key set's certificate (exit 3 if it fails)");
        k.add(c, false);
        bind(c, "sign", [] { return cmd_sign(k, key, keyset, in, out, check); });
    }
    // pcr
    {
        CLI::App *p = app.add_subcommand("pcr", "the SHA-1 hash-chain register");
        p->require_subcommand(1);
        static std::string rpcr;
        CLI::App *r = p->add_subcommand("read", "print a register's value (CMD_READ_PCR)");
        r->add_option("--pcr", rpcr, "wrapped PCR (default: a fresh register)");
        bind(r, "pcr read", [] { return cmd_pcr_read(rpcr); });

        static KeyOpts k;
        static std::string pcr, data, text, out, evlog, desc;
        static bool fresh = false;
        CLI::App *e = p->add_subcommand("extend", "extend a register (CMD_EXTEND_PCR); prints the new value");
        e->add_option("--pcr", pcr, "wrapped PCR to extend; replaced atomically unless --out")->required();
        e->add_flag("--fresh", fresh, "start a new register (--pcr must not exist yet)");
        e->add_option("--data", data, "file whose bytes extend the register (- for stdin)");
        CLI::Option *textopt = e->add_option("--text", text, "extend with this string instead");
        e->add_option("--out", out, "write the new wrapped PCR here instead");
        e->add_option("--event-log", evlog, "append {data_sha1, description, pcr} as a JSON line");
        e->add_option("--desc", desc, "description for the event log");
        e->add_option("--tid", k.tid_hex, "TID the new object is bound to (default: the TA's UUID)");
        bind(e, "pcr extend", [textopt] {
            return cmd_pcr_extend(k, pcr, fresh, data, text, textopt->count() > 0, out, evlog, desc);
        });

        static std::string vpcr, vlog;
        CLI::App *v = p->add_subcommand("verify-log", "replay an event log and compare with a register");
        v->add_option("--pcr", vpcr, "wrapped PCR")->required();
        v->add_option("--event-log", vlog, "event log written by pcr extend")->required();
        v->footer("Exit 0 when the log reproduces the register, 3 when it does not.");
        bind(v, "pcr verify-log", [] { return cmd_pcr_verify_log(vpcr, vlog); });
    }
    // oem-flag, info
    {
        CLI::App *o = app.add_subcommand("oem-flag", "device-integrity flag as the TA reports it (CMD_GET_OEM_FLAG)");
        o->footer("Prints the flag; exit 0 when it is 0 (intact), 1 when it is set.");
        bind(o, "oem-flag", [] { return cmd_oem_flag(); });
        CLI::App *i = app.add_subcommand("info", "TA version, UUID and compiled-in root certificate");
        bind(i, "info", [] { return cmd_info(); });
    }
    // x509
    {
        CLI::App *x = app.add_subcommand("x509", "certificate tools");
        x->require_subcommand(1);
        static std::string file;
        CLI::App *d = x->add_subcommand("dump", "print, as JSON, what the TA's certificate parser extracts");
        d->add_option("FILE", file, "certificate, DER or PEM")->required();
        bind(d, "x509 dump", [] { return cmd_x509_dump(file); });
    }
}

}  // namespace vexirctl
