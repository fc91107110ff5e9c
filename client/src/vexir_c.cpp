// The C face of the client library: each call is the C++ vexir::Client's
// call behind a guard that turns every exception into a status and the
// thread's last message and hint, so no exception crosses into C.
#include "vexir/vexir.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "vexir/client.h"

#include "tee_client_api.h"

// The emulated OS's host-side wrap, defined by its TEEC layer; absent
// (null) when the library runs over a real libteec.
extern "C" uint32_t vexir_teec_host_wrap(const uint8_t *plain, size_t plain_len, const uint8_t *tid,
                                         size_t tid_len, uint8_t *out, size_t *out_len, const char **why)
    __attribute__((weak));

struct vexir_device {
    explicit vexir_device(const std::string &name) : client(name) {}
    vexir::Client client;
};

namespace {

using vexir::Bytes;

struct LastError {
    std::string message, hint;
    uint32_t origin = 0;
};
thread_local LastError t_last;

// A failure found by this layer, before or after the TA was asked.
struct Refusal {
    int32_t code;
    std::string message, hint;
    uint32_t origin = TEEC_ORIGIN_API;
};

int32_t fail(int32_t code, uint32_t origin, std::string message, std::string hint) {
    t_last.message = std::move(message);
    t_last.hint = std::move(hint);
    t_last.origin = origin;
    return code;
}

template <class F>
int32_t guarded(F &&f) {
    try {
        f();
        t_last = LastError{};
        return 0;
    } catch (const Refusal &r) {
        return fail(r.code, r.origin, r.message, r.hint);
    } catch (const vexir::Error &e) {
        return fail(e.status(), e.origin(), e.what(), e.hint());
    } catch (const std::bad_alloc &) {
        return fail(VEXIR_ERROR_OUT_OF_MEMORY, TEEC_ORIGIN_API, "out of memory", "free memory and try again");
    } catch (const std::length_error &e) {
        // vexirctl's words for the same refusal.
        return fail(VEXIR_ERROR_EXCESS_DATA, TEEC_ORIGIN_API, e.what(),
                    "the request would not fit the TA's " + std::to_string(TLV_MAX_CONTAINER_LEN) + "-byte container");
    } catch (const std::invalid_argument &e) {
        return fail(VEXIR_ERROR_BAD_PARAMETERS, TEEC_ORIGIN_API, e.what(), "check the values given");
    } catch (const std::exception &e) {
        return fail(VEXIR_ERROR_GENERIC, TEEC_ORIGIN_API, e.what(), "the TA's console tells why");
    } catch (...) {
        return fail(VEXIR_ERROR_GENERIC, TEEC_ORIGIN_API, "unexpected failure", "the TA's console tells why");
    }
}

vexir::Client &client_of(vexir_device *dev) {
    if (dev == nullptr) throw Refusal{VEXIR_ERROR_BAD_PARAMETERS, "no device handle", "open one with vexir_open"};
    return dev->client;
}

Bytes input(const uint8_t *p, size_t n, const char *what) {
    if (p == nullptr && n != 0)
        throw Refusal{VEXIR_ERROR_BAD_PARAMETERS, std::string(what) + " is NULL with a length of " + std::to_string(n),
                      "pass the buffer, or a length of 0 for none"};
    return p == nullptr ? Bytes() : Bytes(p, p + n);
}

Bytes tid_or_own(const uint8_t *tid, size_t n) {
    if (tid == nullptr && n == 0) return vexir::ta_tid();
    if (n > 16)
        throw Refusal{VEXIR_ERROR_BAD_PARAMETERS, "a TID has at most 16 bytes, got " + std::to_string(n),
                      "pass the TA's UUID (or NULL for it)"};
    return input(tid, n, "the TID");
}

void check_output(uint8_t *out, size_t *len, const char *what) {
    if (len == nullptr || (out == nullptr && *len != 0))
        throw Refusal{VEXIR_ERROR_BAD_PARAMETERS, std::string("no buffer for ") + what,
                      "pass a buffer and its capacity"};
}

// Outputs of calls that make something the caller can get nowhere else:
// their room is checked before the TA is asked, so nothing made is lost.
void check_full_room(uint8_t *out, size_t *len, const char *what) {
    check_output(out, len, what);
    if (*len < VEXIR_BUFFER_MAX) {
        const size_t given = *len;
        *len = VEXIR_BUFFER_MAX;
        throw Refusal{VEXIR_ERROR_SHORT_BUFFER,
                      std::string("the buffer for ") + what + " holds " + std::to_string(given) + " bytes, " +
                          std::to_string(VEXIR_BUFFER_MAX) + " are needed",
                      "pass a buffer of VEXIR_BUFFER_MAX bytes"};
    }
}

void put(const Bytes &b, uint8_t *out, size_t *len, const char *what) {
    check_output(out, len, what);
    if (*len < b.size()) {
        const size_t given = *len;
        *len = b.size();
        throw Refusal{VEXIR_ERROR_SHORT_BUFFER,
                      std::string("the ") + what + " of " + std::to_string(b.size()) + " bytes does not fit the " +
                          std::to_string(given) + "-byte buffer",
                      "call again with a buffer of " + std::to_string(b.size()) + " bytes"};
    }
    if (!b.empty()) std::memcpy(out, b.data(), b.size());
    *len = b.size();
}

vexir::KeyInfo key_info(const vexir_key_info *ki) {
    vexir::KeyInfo k;
    if (ki == nullptr) return k;
    if (ki->service != nullptr) k.service(ki->service);
    if (ki->serial != nullptr) k.serial(ki->serial);
    if (ki->model != nullptr) k.model(ki->model);
    k.date(ki->year, ki->mon, ki->mday, ki->hour, ki->min, ki->sec);
    if (ki->key_bits != 0) k.key_bits(ki->key_bits);
    return k;
}

}  // namespace

extern "C" {

int32_t vexir_open(const char *device, vexir_device **dev) {
    if (dev == nullptr)
        return fail(VEXIR_ERROR_BAD_PARAMETERS, TEEC_ORIGIN_API, "no place for the handle", "pass &handle");
    *dev = nullptr;
    return guarded([&] { *dev = new vexir_device(device != nullptr ? device : ""); });
}

void vexir_close(vexir_device *dev) { delete dev; }

const char *vexir_last_message(void) { return t_last.message.c_str(); }
const char *vexir_last_hint(void) { return t_last.hint.c_str(); }
uint32_t vexir_last_origin(void) { return t_last.origin; }

int32_t vexir_gen_key(vexir_device *dev, const vexir_key_info *ki, const uint8_t *tid, size_t tid_len,
                      uint8_t *pub, size_t *pub_len, uint8_t *keyset, size_t *keyset_len) {
    return guarded([&] {
        vexir::Client &c = client_of(dev);
        check_full_room(pub, pub_len, "the public key");
        check_full_room(keyset, keyset_len, "the key set");
        const vexir::GeneratedKey g = c.gen_sd_key(key_info(ki), tid_or_own(tid, tid_len));
        put(g.public_key, pub, pub_len, "public key");
        put(g.wrapped_key, keyset, keyset_len, "key set");
    });
}

int32_t vexir_store_certs(vexir_device *dev, const vexir_key_info *ki, const uint8_t *keyset, size_t keyset_len,
                          const uint8_t *sm0, size_t sm0_len, const uint8_t *sm1, size_t sm1_len, const uint8_t *sd,
                          size_t sd_len, const uint8_t *tid, size_t tid_len, uint8_t *out, size_t *out_len) {
    return guarded([&] {
        vexir::Client &c = client_of(dev);
        check_full_room(out, out_len, "the new key set");
        const Bytes stored =
            c.store_ota_certs(key_info(ki), input(keyset, keyset_len, "the key set"), input(sm0, sm0_len, "SM0"),
                              input(sm1, sm1_len, "SM1"), input(sd, sd_len, "SD"), tid_or_own(tid, tid_len));
        put(stored, out, out_len, "key set");
    });
}

int32_t vexir_get_cert(vexir_device *dev, certType_t type, const uint8_t *keyset, size_t keyset_len, uint8_t *cert,
                       size_t *cert_len) {
    return guarded([&] {
        vexir::Client &c = client_of(dev);
        check_output(cert, cert_len, "the certificate");
        put(c.get_cert(type, input(keyset, keyset_len, "the key set")), cert, cert_len, "certificate");
    });
}

int32_t vexir_verify(vexir_device *dev, vexir_family family, const uint8_t *keyset, size_t keyset_len,
                     int64_t utc_seconds) {
    return guarded([&] {
        vexir::Client &c = client_of(dev);
        const Bytes ts = vexir::timestamp(utc_seconds);
        const Bytes w = input(keyset, keyset_len, "the key set");
        switch (family) {
        case VEXIR_FAMILY_VEXIR: c.verify_vx_cert(w, ts); break;
        case VEXIR_FAMILY_ZEM: c.verify_service_key(w, ts); break;
        default:
            throw Refusal{VEXIR_ERROR_BAD_PARAMETERS, "unknown key-set family " + std::to_string(family),
                          "pass VEXIR_FAMILY_VEXIR or VEXIR_FAMILY_ZEM"};
        }
    });
}

int32_t vexir_sign(vexir_device *dev, certType_t key, const vexir_key_info *ki, const uint8_t *keyset,
                   size_t keyset_len, const uint8_t *data, size_t data_len, uint8_t *sig, size_t *sig_len) {
    return guarded([&] {
        vexir::Client &c = client_of(dev);
        if (key != CERT_SD && key != CERT_VX)
            throw Refusal{VEXIR_ERROR_BAD_PARAMETERS, "no key signs for certificate type " + std::to_string(key),
                          "pass CERT_SD (a VEXIR set's key) or CERT_VX (a ZEM set's key)"};
        check_output(sig, sig_len, "the signature");
        put(c.sign_data(key_info(ki).cert(key), input(keyset, keyset_len, "the key set"), input(data, data_len, "the data")),
            sig, sig_len, "signature");
    });
}

size_t vexir_sign_data_max(const vexir_key_info *ki, size_t keyset_len) {
    try {
        const vexir::KeyInfo k = key_info(ki);
        const Bytes wrapped(keyset_len, 0), tid = vexir::ta_tid();
        auto fits = [&](size_t n) {
            try {
                (void)vexir::request::sign_data(k, wrapped, tid, Bytes(n));
                return true;
            } catch (const std::length_error &) {
                return false;
            }
        };
        if (!fits(0)) return 0;
        size_t lo = 0, hi = TLV_MAX_VALUE_LEN;  // fits(lo) holds throughout
        while (lo < hi) {
            const size_t mid = lo + (hi - lo + 1) / 2;
            if (fits(mid)) lo = mid;
            else hi = mid - 1;
        }
        return lo;
    } catch (const std::exception &) {
        return 0;
    }
}

int32_t vexir_pcr_read(vexir_device *dev, const uint8_t *wrapped, size_t wrapped_len, uint8_t value[VEXIR_PCR_LEN]) {
    return guarded([&] {
        vexir::Client &c = client_of(dev);
        if (value == nullptr)
            throw Refusal{VEXIR_ERROR_BAD_PARAMETERS, "no buffer for the PCR value", "pass 20 bytes"};
        const Bytes v = c.read_pcr(input(wrapped, wrapped_len, "the wrapped PCR"));
        std::memcpy(value, v.data(), VEXIR_PCR_LEN);
    });
}

int32_t vexir_pcr_extend(vexir_device *dev, const uint8_t *wrapped, size_t wrapped_len, const uint8_t *data,
                         size_t data_len, const uint8_t *tid, size_t tid_len, uint8_t *out, size_t *out_len) {
    return guarded([&] {
        vexir::Client &c = client_of(dev);
        check_full_room(out, out_len, "the new wrapped PCR");
        put(c.extend_pcr(input(wrapped, wrapped_len, "the wrapped PCR"), input(data, data_len, "the data"),
                         tid_or_own(tid, tid_len)),
            out, out_len, "wrapped PCR");
    });
}

int32_t vexir_oem_flag(vexir_device *dev, int32_t *flag) {
    return guarded([&] {
        vexir::Client &c = client_of(dev);
        if (flag == nullptr) throw Refusal{VEXIR_ERROR_BAD_PARAMETERS, "no place for the flag", "pass &flag"};
        *flag = c.oem_flag();
    });
}

int32_t vexir_tee_wrap(vexir_device *dev, const uint8_t *plain, size_t plain_len, const uint8_t *tid, size_t tid_len,
                       uint8_t *out, size_t *out_len) {
    return guarded([&] {
        vexir::Client &c = client_of(dev);
        check_full_room(out, out_len, "the wrapped object");
        const Bytes p = input(plain, plain_len, "the plain object"), t = tid_or_own(tid, tid_len);
        if (vexir_teec_host_wrap != nullptr) {
            size_t n = *out_len;
            const char *why = nullptr;
            const uint32_t r = vexir_teec_host_wrap(p.data(), p.size(), t.data(), t.size(), out, &n, &why);
            if (r != TEEC_SUCCESS) {
                char code[11];
                std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(r));
                throw Refusal{static_cast<int32_t>(r),
                              std::string("wrap failed: ") + code + " " + vexir::tee_result_info(r).name + ": " +
                                  (why != nullptr ? why : ""),
                              "a TID takes 1 to 16 bytes; the message gives the OS's reason", TEEC_ORIGIN_TEE};
            }
            *out_len = n;
            return;
        }
        const Bytes request = vexir::TlvWriter().add(TLV_TID, t).add(TLV_FACTORY_PLAIN, p).bytes();
        vexir::Reply r = c.raw(CMD_FACTORY_WRAP, request);
        if (r.origin == TEEC_ORIGIN_TRUSTED_APP && r.status() == VEXIR_ERR_UNKNOWN_COMMAND)
            throw Refusal{VEXIR_ERROR_NOT_SUPPORTED,
                          "this TA image has no factory wrap command (production image); wrap key sets with the factory image",
                          "boot the factory image of the TA to wrap (docs/optee.md, \"The factory path\")"};
        if (!r.ok()) throw vexir::Error(CMD_FACTORY_WRAP, r.result, r.origin);
        if (r.answer.empty()) throw std::runtime_error("CMD_FACTORY_WRAP answered no wrapped object");
        put(r.answer, out, out_len, "wrapped object");
    });
}

}  // extern "C"
