// The permitted service names of a KeyInfo record and the storage path of
// each service under /efs/prov_data.
#pragma once

namespace ta {

struct ServiceNameCtx {
    const char *name;
    const char *path;
};

// 1 for a name of at most 7 characters out of a-z, A-Z, 0-9, '_' and '-'
// (the empty name included), 0 otherwise. Reads at most 8 bytes.
int serviceNameValid(const char *name);

// The service's storage path, or null for an unacceptable name. A path
// built for a name outside the table lives in a static buffer that the
// next built path overwrites.
const char *serviceNameGetPath(const char *name);

}  // namespace ta
