// Options of the subcommands that send a KeyInfo record, and the TID they
// bind their results to.
#pragma once

#include <string>

#include <CLI/CLI.hpp>
#include <vexir/client.h>

#include "io.h"

namespace vexirctl {

// 1 to 16 bytes of hex, or a UUID in its dashed form (8-4-4-4-12 hex
// digits, as info prints it); usage error otherwise. `option` names it in
// the message.
Bytes parse_tid(const std::string &text, const std::string &option);

// --outform der|pem (case ignored, stored lower case) for the encoding of
// an output; `old_name`, an earlier name of the option, keeps working for
// scripts but is left out of the help.
void add_outform(CLI::App *c, std::string &form, const std::string &what, const char *old_name = nullptr);

// The OS opens a key set only for the TA whose UUID it was wrapped for:
// a --tid other than this TA's makes one this TA can never open, and its
// private key is lost. Usage error unless `allowed` (--allow-foreign-tid,
// add_allow_foreign_tid).
void refuse_foreign_tid(const Bytes &tid, bool allowed);
void add_allow_foreign_tid(CLI::App *c, bool &allowed);

struct KeyOpts {
    std::string service = "VEXIR";
    std::string serial;
    std::string model;
    std::string tid_hex;
    // `tid_binds`: the result is wrapped for --tid (else the TA only
    // requires it in the request).
    void add(CLI::App *c, bool with_identity = true, bool tid_binds = true);
    // The TA's own TID unless --tid was given.
    Bytes tid() const;
    vexir::KeyInfo keyinfo() const;
};

}  // namespace vexirctl
