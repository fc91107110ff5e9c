// Options of the subcommands that send a KeyInfo record, and the TID they
// bind their results to.
#pragma once

#include <string>

#include <CLI/CLI.hpp>
#include <vexir/client.h>

#include "io.h"

namespace vexirctl {

// 1 to 16 bytes of hex; usage error otherwise. `option` names it in the
// message.
Bytes parse_tid(const std::string &hex, const std::string &option);

struct KeyOpts {
    std::string service = "VEXIR";
    std::string serial;
    std::string model;
    std::string tid_hex;
    void add(CLI::App *c, bool with_identity = true);
    // The TA's own TID unless --tid was given.
    Bytes tid() const;
    vexir::KeyInfo keyinfo() const;
};

}  // namespace vexirctl
