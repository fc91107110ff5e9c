// The command tree the tools hand the build (vexir::cli::write_tree), read
// back as JSON: what each kind of CLI11 option becomes, and the hints.
#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <vexir_tools/cli_tree.h>

namespace {

using nlohmann::json;
using H = vexir::cli::ValueHint;

// CLI11 keeps references to the variables its options fill, so the app is tied to this very
// object: build a Tool in place, as the tests do, and keep it alive while its app is in use.
struct Tool {
    CLI::App app{"tool: does things.\nMore about it."};
    std::string s, form = "der", dir, tid, word, text, pos;
    int n = 0;
    bool force = false, keep = false, quiet = false;
    CLI::App *sub = nullptr, *group = nullptr, *leaf = nullptr;

    Tool() {
        // Set before any subcommand is added, because a CLI11 subcommand takes over its parent's
        // help flags when it is created. Moved below add_subcommand, it would be missing under
        // "make", where NamesRolesAndRelations looks for it.
        app.set_help_all_flag("--help-all", "all of it");
        app.set_version_flag("--version", "1");
        app.add_flag("-q,--quiet", quiet, "quiet");
        // The validator returns an empty string, which CLI11 reads as valid, so it accepts any
        // text. It matters here for its name, "DIR": the tree reports "dir" for this option, while
        // --text, also a plain string, comes out as "path".
        app.add_option("--state", dir, "a directory")
            ->check(CLI::Validator([](std::string &) { return std::string(); }, "DIR"));
        sub = app.add_subcommand("make", "make it");
        sub->add_option("--in", s, "a file");
        sub->add_option("--existing", s, "an existing file")->check(CLI::ExistingFile);
        // capture_default_str records what form holds at this moment, so form must already be
        // "der" here for the tree to show that default.
        sub->add_option("--outform", form, "encoding")
            ->transform(CLI::IsMember({"der", "pem"}, CLI::ignore_case))
            ->capture_default_str();
        // The empty group name hides an option from CLI11's help, and the tree is expected to mark
        // it hidden. It uses check where --outform uses transform; both must yield the same
        // choices.
        sub->add_option("--old", form, "")->check(CLI::IsMember({"der", "pem"}))->group("");
        sub->add_option("--count", n, "how many")->required();
        sub->add_option("--tid", tid, "hex");
        sub->add_option("--words", word, "one of some words");
        sub->add_option("--text", text, "free text");
        CLI::Option *f = sub->add_flag("--force", force, "replace");
        // CLI11 records an exclusion on both options, so this one call also gives --force an
        // exclusion of --keep.
        sub->add_flag("--keep", keep, "keep")->excludes(f);
        sub->add_option("WHICH", pos, "which one")->check(CLI::IsMember({"a", "b"}));
        group = app.add_subcommand("grp", "a group");
        group->require_subcommand(1);
        leaf = group->add_subcommand("leaf", "below the group");
        leaf->footer("A footer.");
    }

    // Parsing the written text back means malformed JSON throws here instead of reaching a
    // comparison.
    json tree(const std::vector<H> &hints) {
        std::ostringstream out;
        vexir::cli::write_tree(out, app, "tool", hints);
        return json::parse(out.str());
    }
};

// None of these could be derived from the option itself: --tid and --words are plain strings, and
// WHICH has choices "a" and "b" that the hinted "c" must replace.
const std::vector<H> kHints = {
    {"--tid", H::text, "HEX", {}},
    {"--words", H::words, "", {"x", "y"}},
    {"WHICH", H::words, "", {"c"}},
};

json find(const json &cmd, const std::string &name) {
    for (const char *list : {"options", "positionals"})
        for (const json &o : cmd[list]) {
            // A positional has an empty "names" array, so WHICH can be found only through its
            // "positional" value. The default "" covers entries without that key.
            if (o.value("positional", "") == name) return o;
            for (const json &n : o["names"])
                if (n == name) return o;
        }
    ADD_FAILURE() << "no option " << name;
    return json::object();
}

TEST(ToolCliTree, EachKindOfOptionSaysWhatItsValueIs) {
    Tool t;
    const json root = t.tree(kHints);
    // Subcommands are expected in the order they were added: "make" is 0 and "grp" is 1. The
    // reference points into root, which has to outlive it.
    const json &make = root["subcommands"][0];
    struct Case {
        const json *cmd;
        const char *name;
        bool takes_value;
        const char *value;
        std::vector<std::string> choices;
        const char *metavar;
    };
    const Case cases[] = {
        {&root, "-q", false, "none", {}, ""},
        {&root, "--help", false, "none", {}, ""},
        {&root, "--state", true, "dir", {}, ""},
        {&make, "--in", true, "path", {}, ""},
        {&make, "--existing", true, "path", {}, ""},
        {&make, "--outform", true, "choices", {"der", "pem"}, ""},
        {&make, "--old", true, "choices", {"der", "pem"}, ""},
        {&make, "--count", true, "text", {}, "INT"},
        {&make, "--tid", true, "text", {}, "HEX"},
        {&make, "--words", true, "words", {"x", "y"}, ""},
        {&make, "--text", true, "path", {}, ""},  // no hint: a string is taken for a path
        {&make, "--force", false, "none", {}, ""},
        {&make, "WHICH", true, "words", {"c"}, ""},  // the hint wins over IsMember
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const json o = find(*c.cmd, c.name);
        EXPECT_EQ(o["takes_value"], c.takes_value);
        EXPECT_EQ(o["value"], c.value);
        // An empty vector converts to an empty JSON array, so an option without choices must still
        // carry "choices": [] and not null.
        EXPECT_EQ(o["choices"], json(c.choices));
        EXPECT_EQ(o["metavar"], c.metavar);
    }
}

TEST(ToolCliTree, NamesRolesAndRelations) {
    Tool t;
    const json root = t.tree(kHints);
    const json &make = root["subcommands"][0];
    EXPECT_EQ(root["name"], "tool");
    EXPECT_EQ(root["description"], "tool: does things.\nMore about it.");
    EXPECT_EQ(find(root, "-q")["names"], json({"-q", "--quiet"}));
    EXPECT_EQ(find(root, "--help")["role"], "help");
    EXPECT_EQ(find(root, "--help-all")["role"], "help_all");
    EXPECT_EQ(find(root, "--version")["role"], "version");
    EXPECT_EQ(find(make, "--help-all")["role"], "help_all");  // CLI11 gives every command its own
    EXPECT_EQ(find(make, "--keep")["excludes"], json({"--force"}));
    EXPECT_EQ(find(make, "--force")["excludes"], json({"--keep"}));
    EXPECT_EQ(find(make, "--old")["hidden"], true);
    EXPECT_EQ(find(make, "--outform")["hidden"], false);
    EXPECT_EQ(find(make, "--outform")["default"], "der");
    EXPECT_EQ(find(make, "--count")["required"], true);
    EXPECT_EQ(find(make, "WHICH")["names"], json::array());
    ASSERT_EQ(make["positionals"].size(), 1u);
    ASSERT_EQ(root["subcommands"].size(), 2u);
    const json &grp = root["subcommands"][1];
    EXPECT_EQ(grp["name"], "grp");
    EXPECT_EQ(grp["require_subcommand"], 1);
    ASSERT_EQ(grp["subcommands"].size(), 1u);
    EXPECT_EQ(grp["subcommands"][0]["name"], "leaf");
    EXPECT_EQ(grp["subcommands"][0]["footer"], "A footer.");
}

// A hint left behind by a renamed option fails the build's request rather
// than leaving the completion without it.
TEST(ToolCliTree, AHintForNoOptionIsRefused) {
    Tool t;
    std::ostringstream out;
    // The hints in kHints all name options of this same Tool and are accepted in the tests above,
    // so the name "--gone" is what makes the difference here.
    EXPECT_THROW(vexir::cli::write_tree(out, t.app, "tool", {{"--gone", H::text, "", {}}}), std::invalid_argument);
}

}  // namespace
