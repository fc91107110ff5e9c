/*
 * Maps a service name to its storage path. The name is first checked for length and characters,
 * which keeps slashes and dots out of the path; then a fixed table is searched, and only a miss
 * builds a path from the lower-cased name. The character table is filled on first use; it and the
 * built path are static and shared by all callers.
 */
#include "common/ServiceName.h"

#include <stddef.h>
#include <stdio.h>
#include <string.h>

namespace ta {
namespace {

// Longest acceptable name; one more byte is read to see its terminator.
constexpr size_t kMaxNameLen = 7;
// The longest built path is 14 + 1 + 7 + 1 + 7 + 4 = 34 characters, which fits with its
// terminator.
constexpr size_t kPathBufLen = 39;

const ServiceNameCtx serviceNameTbl[] = {
    {"ZORV", "/efs/prov_data/zorv/zorv.dat"},
    {"VEXIR", "/efs/prov_data/vexir/vexir.dat"},
    {"SD", "/efs/prov_data/sd/sd.dat"},
    {"DRK", "/efs/prov_data/dev_root/dev_root.dat"},
    {"SK", "/efs/prov_data/sk/sk.dat"},
};

const char sfs_dir[] = "/efs/prov_data";

int allowedChar[256];
bool allowedCharBuilt = false;
char builtPath[kPathBufLen];

void buildAllowedChar() {
    for (int c = 0; c < 256; ++c) {
        allowedChar[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '_' || c == '-';
    }
    allowedCharBuilt = true;
}

void toLowerCase(char *s) {
    for (; *s != '\0'; ++s)
        if (*s >= 'A' && *s <= 'Z') *s = static_cast<char>(*s + 0x20);
}

const char *serviceNameBuildPath(const char *name) {
    char service[9] = {0};
    strncpy(service, name, 8);
    toLowerCase(service);
    memset(builtPath, 0, sizeof(builtPath));
    int n = snprintf(builtPath, sizeof(builtPath), "%s/%s/%s.dat", sfs_dir, service, service);
    if (n < 0 || static_cast<size_t>(n) > kPathBufLen - 1) return nullptr;
    return builtPath;
}

}  // namespace

int serviceNameValid(const char *name) {
    if (name == nullptr) return 0;
    const size_t len = strnlen(name, kMaxNameLen + 1);
    if (len > kMaxNameLen) return 0;
    if (!allowedCharBuilt) buildAllowedChar();
    // The cast keeps the index in 0..255 where char is signed.
    for (size_t i = 0; i < len; ++i)
        if (!allowedChar[static_cast<unsigned char>(name[i])]) return 0;
    return 1;
}

const char *serviceNameGetPath(const char *name) {
    if (!serviceNameValid(name)) return nullptr;
    // The match is case-sensitive: DRK yields the dev_root path, while drk misses the table and
    // gets /efs/prov_data/drk/drk.dat.
    for (const ServiceNameCtx &entry : serviceNameTbl)
        if (strcmp(entry.name, name) == 0) return entry.path;
    return serviceNameBuildPath(name);
}

}  // namespace ta
