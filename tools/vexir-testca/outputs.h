// The files vexir-testca writes, published as a set: every file is first
// written beside its destination, then all are moved into place. Without
// `force` a taken name (a dangling symlink included) is never replaced,
// even by a run racing this one, and nothing of a failed run stays behind;
// with it, a failure part way leaves each file either old or new, whole.
// Secrets are 0600; everything else gets 0666 less the umask.
#pragma once

#include <string>
#include <vector>

#include "testca.h"

namespace testca {

struct Output {
    std::string path;
    Bytes data;
    std::string what;     // for messages: "SM0 certificate"
    bool secret = false;  // a private key, or anything holding one
};

// Creates `dir` and its missing parents (mode 0777 less the umask).
void make_dirs(const std::string &dir);

// A path and how messages call it.
struct Named {
    std::string path;
    std::string what;
};
// Throws InputError for the first name that is taken, unless `force`.
// Run before the slow work, so that a refusal costs nothing.
void check_free(const std::vector<Named> &names, bool force);

// Writes `files` as described above; returns, for each, whether it
// replaced an existing file.
std::vector<bool> publish(const std::vector<Output> &files, bool force);

}  // namespace testca
