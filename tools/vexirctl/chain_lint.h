// Host-side reading of an SM0 > SM1 > SD chain with OpenSSL, before and
// after the TA judges it: warnings about what the TA lets pass, and the
// likely cause when it refuses the chain.
#pragma once

#include <string>
#include <vector>

#include <vexir/records.h>

#include "io.h"

namespace vexirctl {

struct ChainCert {
    std::string role;  // "SM0", "SM1", "SD"
    std::string path;  // the file it came from
    Bytes der;
};

// One line each: SM0 or SM1 without CA:TRUE, a certificate expired or not
// yet valid at `now`, a certificate signed with SHA-1, a certificate
// OpenSSL cannot read. Warnings only: the TA's rules decide.
std::vector<std::string> lint_chain(const std::vector<ChainCert> &chain, vexir::UtcSeconds now);

// Why `chain` (SM0, SM1, SD in this order) does not link up by names and
// key identifiers: "SM0 and SM1 look swapped: ..." when they do the other
// way round, else the first broken link. Empty when every link holds.
std::string chain_link_problem(const std::vector<ChainCert> &chain);

// "SM1 certificate (sm1.der) expired 2025-01-01T00:00:00Z (valid from
// ...)" or "... not valid before ...", for `der` at `t`; empty when it is
// valid then or cannot be read.
std::string validity_problem(const std::string &who, const Bytes &der, vexir::UtcSeconds t);

}  // namespace vexirctl
