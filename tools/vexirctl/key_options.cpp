#include "key_options.h"

namespace vexirctl {

Bytes parse_tid(const std::string &hex, const std::string &option) {
    Bytes t = parse_hex_arg(hex, option);
    if (t.empty() || t.size() > 16) throw Failure{2, option + " must be 1 to 16 bytes of hex", ""};
    return t;
}

void KeyOpts::add(CLI::App *c, bool with_identity) {
    c->add_option("--service", service, "service name of the key set")->capture_default_str();
    if (with_identity) {
        c->add_option("--serial", serial, "device serial number (KeyInfo serialno)");
        c->add_option("--model", model, "device model (KeyInfo model)");
    }
    c->add_option("--tid", tid_hex, "TID (hex, up to 16 bytes) the result is bound to (default: the TA's UUID)");
}

Bytes KeyOpts::tid() const { return tid_hex.empty() ? vexir::ta_tid() : parse_tid(tid_hex, "--tid"); }

vexir::KeyInfo KeyOpts::keyinfo() const { return vexir::KeyInfo().service(service).serial(serial).model(model); }

}  // namespace vexirctl
