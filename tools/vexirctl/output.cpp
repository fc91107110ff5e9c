#include "output.h"

#include <cstdio>
#include <iostream>

#include "commands.h"

namespace vexirctl {

void say(const std::string &line) {
    if (!g.json()) std::fprintf(stderr, "%s\n", line.c_str());
}

void data_line(const std::string &line) { std::cout << line << std::endl; }

void print_json(const nlohmann::json &j) { std::cout << j.dump(2) << std::endl; }

std::string hex32(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", v);
    return b;
}

}  // namespace vexirctl
