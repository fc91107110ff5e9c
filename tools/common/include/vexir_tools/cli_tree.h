// The command tree of a tool as its CLI11 objects hold it, written as JSON
// for the build, which generates the man page and the bash completion from
// it (tools/clidoc). Reading the objects rather than the help text keeps
// notes such as "Excludes: --force" from being taken for values.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace vexir::cli {

// The argument that asks a tool for its tree instead of running it; the
// tools take it only as their sole argument, and their help never lists it.
extern const char kTreeFlag[];

// What an option's value is where CLI11 cannot tell: it knows numbers and
// choices (IsMember), and validators that name FILE or DIR, but a plain
// string may be a path or not. Every other string value is taken for a
// path, as the tools' file options are the most common.
struct ValueHint {
    enum Kind { text, dir, words };
    std::string name;                // "--tid", or a positional's name ("COMMAND")
    Kind kind = text;
    std::string metavar;             // how the man page names the value ("HEX"); empty: TEXT
    std::vector<std::string> values; // for words: what the value may be
};

// Writes the tree of `app` under `name`. Fails (std::invalid_argument) for
// a hint that names no option of the tree, so that a renamed option cannot
// leave a stale one behind.
void write_tree(std::ostream &out, CLI::App &app, const std::string &name, const std::vector<ValueHint> &hints);

}  // namespace vexir::cli
