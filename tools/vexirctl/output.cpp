#include "output.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>

#include <openssl/evp.h>

#include "commands.h"

namespace vexirctl {
namespace {

struct Carried {
    std::string what;
    Bytes data;
};

std::optional<nlohmann::json> g_result;
std::optional<nlohmann::json> g_error;
std::optional<Carried> g_stdout;

// The first failure of a write to stdout (an errno value), reported once
// at the end of the run.
int g_stdout_errno = 0;

// Names and messages may hold bytes that are not UTF-8 (a file name, a
// certificate's string): they are replaced rather than failing the dump.
std::string dump(const nlohmann::json &j) { return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace); }

}  // namespace

void write_stdout(const std::string &text) {
    errno = 0;
    std::cout << text << std::flush;
    if (!std::cout && g_stdout_errno == 0) g_stdout_errno = errno != 0 ? errno : EIO;
}

void say(const std::string &line) {
    if (!g.json() && !g.quiet) std::fprintf(stderr, "%s\n", line.c_str());
}

void data_line(const std::string &line) { write_stdout(line + "\n"); }

void print_json(const nlohmann::json &j) {
    if (g.json()) g_result = j;
    else write_stdout(dump(j) + "\n");
}

void refuse_stdout_in_json(const std::string &path, const std::string &option, const std::string &hint) {
    if (!g.json()) return;
    struct stat p {}, o {};
    if (::stat(path.c_str(), &p) != 0 || ::fstat(STDOUT_FILENO, &o) != 0) return;
    if (p.st_dev != o.st_dev || p.st_ino != o.st_ino) return;
    throw Failure{kExitUsage, option + " " + path + " is stdout, which holds only the JSON object under --format json", hint,
                  {{"kind", "usage"}}};
}

std::string close_stdout() {
    int e = g_stdout_errno;
    errno = 0;
    std::cout.flush();
    if (!std::cout && e == 0) e = errno != 0 ? errno : EIO;
    errno = 0;
    if (std::fflush(stdout) != 0 && e == 0) e = errno != 0 ? errno : EIO;
    if (std::ferror(stdout) && e == 0) e = EIO;
    errno = 0;
    // A stdout closed from the start (>&-) lost nothing when nothing was
    // written to it.
    if (std::fclose(stdout) != 0 && e == 0 && errno != EBADF) e = errno != 0 ? errno : EIO;
    return e == 0 ? std::string() : std::string(std::strerror(e));
}

std::string hex32(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", v);
    return b;
}

std::string base64(const Bytes &data) {
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), data.data(),
                                  static_cast<int>(data.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

namespace json_result {

void begin() {
    set_stdout_sink([](const OutputFile &f) {
        if (g_stdout)
            throw Failure{kExitUsage, f.what + " and " + g_stdout->what + " both go to stdout", "give one of them a file"};
        g_stdout = Carried{f.what, f.data};
    });
}

void fail(const nlohmann::json &error) { g_error = error; }

void emit(const nlohmann::json &subcommand, int exit_code) {
    nlohmann::json j = g_result.value_or(nlohmann::json::object());
    if (!j.is_object()) j = {{"result", j}};
    if (g_error) j["error"] = *g_error;
    // A verdict the subcommand gave in its own fields (verify-log's state,
    // x509 dump's parser_error).
    if (exit_code != 0 && !j.contains("error")) {
        const std::string who = subcommand.is_string() ? subcommand.get<std::string>() : "vexirctl";
        j["error"] = {{"message", who + " ended with exit " + std::to_string(exit_code) + "; the other fields say why"},
                      {"hint", nullptr}};
    }
    if (g_stdout) {
        // Exactly the bytes the file would have held.
        j["stdout"] = {{"what", g_stdout->what},
                       {"encoding", "base64"},
                       {"bytes", g_stdout->data.size()},
                       {"data", base64(g_stdout->data)}};
    }
    j["ok"] = exit_code == 0;
    j["subcommand"] = subcommand;
    j["exit_code"] = exit_code;
    write_stdout(dump(j) + "\n");
}

}  // namespace json_result

}  // namespace vexirctl
