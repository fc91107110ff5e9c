#include "key_options.h"

#include <cctype>

namespace vexirctl {
namespace {

// 8-4-4-4-12 hex digits, as info prints the TA's UUID.
bool dashed_uuid(const std::string &s) {
    // 32 digits and 4 dashes make 36 characters, so the fixed dash positions below all exist.
    if (s.size() != 36) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
    }
    return true;
}

}  // namespace

Bytes parse_tid(const std::string &text, const std::string &option) {
    std::string hex = text;
    if (dashed_uuid(text)) {
        hex.clear();
        for (char c : text)
            if (c != '-') hex += c;
    }
    const std::optional<Bytes> t = vexir::from_hex(hex);
    if (!t || t->empty() || t->size() > 16)
        throw Failure{kExitUsage, option + " \"" + text + "\" is not 1 to 16 bytes of hex nor a UUID",
                      "give hex digits (00000000000000000000000000000046) or the UUID as info prints it "
                      "(00000000-0000-0000-0000-000000000046)"};
    return *t;
}

void refuse_foreign_tid(const Bytes &tid, bool allowed) {
    if (tid == vexir::ta_tid() || allowed) return;
    throw Failure{kExitUsage,
                  "--tid " + vexir::to_hex(tid) + " is not the TA's UUID (" + vexir::to_hex(vexir::ta_tid()) +
                      "): this TA could never open the key set, and its private key would be lost",
                  "leave out --tid, or pass --allow-foreign-tid to make a key set for another TA"};
}

void add_allow_foreign_tid(CLI::App *c, bool &allowed) {
    c->add_flag("--allow-foreign-tid", allowed,
                "allow a --tid other than the TA's UUID (that key set never opens on this TA)");
}

void KeyOpts::add(CLI::App *c, bool with_identity, bool tid_binds) {
    c->add_option("--service", service, "service name of the key set")->capture_default_str();
    if (with_identity) {
        c->add_option("--serial", serial, "device serial number (KeyInfo serialno)");
        c->add_option("--model", model, "device model (KeyInfo model)");
    }
    const std::string forms = "hex, up to 16 bytes, or a UUID as info prints it (default: the TA's UUID)";
    c->add_option("--tid", tid_hex,
                  tid_binds ? "TID the result is bound to: " + forms
                            : "TID sent with the request, which the TA requires but does not use "
                              "(the signature is bound to nothing): " + forms);
}

Bytes KeyOpts::tid() const { return tid_hex.empty() ? vexir::ta_tid() : parse_tid(tid_hex, "--tid"); }

vexir::KeyInfo KeyOpts::keyinfo() const { return vexir::KeyInfo().service(service).serial(serial).model(model); }

void add_outform(CLI::App *c, std::string &form, const std::string &what, const char *old_name) {
    CLI::Option *o = c->add_option("--outform", form, "encoding of " + what + ": der or pem (any case)")
                         ->transform(CLI::IsMember({"der", "pem"}, CLI::ignore_case))
                         ->capture_default_str();
    if (old_name == nullptr) return;
    const std::string name = old_name;
    c->add_option_function<std::string>(
         name,
         [&form, o, name](const std::string &v) {
             // Both options write the same form, so giving the two is refused rather than letting
             // one override the other.
             if (o->count() > 0) throw CLI::ValidationError(name, "is the old name of --outform: give one of them");
             form = v;
         })
        ->transform(CLI::IsMember({"der", "pem"}, CLI::ignore_case))
        ->group("");
}

}  // namespace vexirctl
