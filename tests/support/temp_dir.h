// A private state directory for a test or a benchmark. Header-only and
// free of gtest, like builders.h.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace vexir_test {

// A fresh directory under $TMPDIR (else /tmp), removed with everything in
// it.
class TempDir {
public:
    explicit TempDir(const std::string &prefix = "vexir-test") {
        const char *base = std::getenv("TMPDIR");
        const std::string tmpl =
            std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp " + tmpl + " failed");
        path_ = buf.data();
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace vexir_test
