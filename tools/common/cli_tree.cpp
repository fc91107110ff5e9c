/*
 * Turns a CLI11 application into one nested JSON object that describes its commands and their
 * options. write_tree builds a Writer, whose app method recurses through the named subcommands and
 * streams each one as it goes, while option returns each option as a finished string. The free
 * helpers above Writer escape text and read names and validator descriptions from CLI11.
 * Caller-supplied value hints override what is deduced from types and validators. The walk records
 * which hints matched, so the check for unmatched ones has to run after it.
 */
#include <vexir_tools/cli_tree.h>

#include <cstdio>
#include <map>
#include <stdexcept>

namespace vexir::cli {

const char kTreeFlag[] = "--cli-tree";

namespace {

// Returns s quoted and escaped for JSON. Bytes of 0x80 and above pass through unchanged, so UTF-8
// text stays as it is.
std::string json_string(const std::string &s) {
    std::string out = "\"";
    for (const char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += c;
            }
        }
    }
    return out + "\"";
}

std::string list(const std::vector<std::string> &items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + json_string(items[i]);
    return out + "]";
}

// Short names come before long ones, and display_name relies on that order. A purely positional
// option gives an empty list.
std::vector<std::string> names_of(const CLI::Option &o) {
    std::vector<std::string> names;
    for (const std::string &s : o.get_snames()) names.push_back("-" + s);
    for (const std::string &l : o.get_lnames()) names.push_back("--" + l);
    return names;
}

// Picks the last long name, or the last short one if there is no long name. With neither, it falls
// back to the positional name.
std::string display_name(const CLI::Option &o) {
    const std::vector<std::string> n = names_of(o);
    return n.empty() ? o.get_name(true) : n.back();
}

// The descriptions of the option's validators, in the order CLI11 keeps
// them (it has no count: the index past the last one throws).
std::vector<std::string> validator_descriptions(CLI::Option &o) {
    std::vector<std::string> out;
    for (int i = 0;; ++i) {
        try {
            const std::string d = o.get_validator(i)->get_description();
            if (!d.empty()) out.push_back(d);
        } catch (const CLI::OptionNotFound &) {
            break;
        }
    }
    return out;
}

// "{der,pem}", as CLI::IsMember describes its set.
bool set_members(const std::string &desc, std::vector<std::string> *members) {
    // A description containing "->" is a mapping rather than a plain set, so it is rejected here.
    // On this return members keeps its old contents.
    if (desc.size() < 2 || desc.front() != '{' || desc.back() != '}' || desc.find("->") != std::string::npos)
        return false;
    members->clear();
    std::string cur;
    for (size_t i = 1; i + 1 < desc.size(); ++i) {
        if (desc[i] == ',') {
            members->push_back(cur);
            cur.clear();
        } else {
            cur += desc[i];
        }
    }
    // The last member has no comma after it, so it is added here. "{}" yields no members and
    // returns false.
    if (!cur.empty()) members->push_back(cur);
    return !members->empty();
}

// Holds references to the stream and the hints, so both must outlive it.
class Writer {
public:
    Writer(std::ostream &out, const std::vector<ValueHint> &hints)
        : out_(out), hints_(hints), used_(hints.size(), false) {}

    void app(CLI::App &a, const std::string &name, int depth) {
        const std::string in(2 * depth, ' ');
        // require_subcommand is the minimum count, so 0 means a subcommand is optional. CLI11
        // leaves entries with an empty group out of its help, hence the hidden test.
        out_ << in << "{\"name\": " << json_string(name) << ",\n"
             << in << " \"description\": " << json_string(a.get_description()) << ",\n"
             << in << " \"footer\": " << json_string(a.get_footer()) << ",\n"
             << in << " \"hidden\": " << (a.get_group().empty() ? "true" : "false") << ",\n"
             << in << " \"require_subcommand\": " << a.get_require_subcommand_min() << ",\n"
             << in << " \"fallthrough\": " << (a.get_fallthrough() ? "true" : "false") << ",\n";
        std::vector<std::string> opts, pos;
        // An option that has both a positional name and flags is listed only under positionals.
        for (CLI::Option *o : a.get_options()) (o->get_positional() ? pos : opts).push_back(option(a, *o));
        out_ << in << " \"options\": [" << join(opts, in) << "],\n"
             << in << " \"positionals\": [" << join(pos, in) << "],\n"
             << in << " \"subcommands\": [";
        // Passing a filter makes CLI11 search all registered subcommands; without one it returns
        // those parsed from the command line. Nameless ones, such as option groups, are not
        // commands and are skipped.
        const std::vector<CLI::App *> subs = a.get_subcommands([](CLI::App *s) { return !s->get_name().empty(); });
        for (size_t i = 0; i < subs.size(); ++i) {
            out_ << (i ? ",\n" : "\n");
            app(*subs[i], subs[i]->get_name(), depth + 1);
        }
        out_ << "]}";
    }

    // Makes a misspelled or stale hint an error. A hint naming an option that takes no value also
    // ends up here, because option looks up hints only for options with values.
    void check_hints() const {
        for (size_t i = 0; i < hints_.size(); ++i)
            if (!used_[i]) throw std::invalid_argument("completion hint for " + hints_[i].name + ", which no command has");
    }

private:
    static std::string join(const std::vector<std::string> &items, const std::string &in) {
        std::string out;
        for (size_t i = 0; i < items.size(); ++i) out += (i ? ",\n" : "\n") + in + "   " + items[i];
        return out;
    }

    // The first matching hint in list order wins, so a second hint with the same name stays unused
    // and fails check_hints. One hint may serve options of several commands.
    const ValueHint *hint_for(const CLI::Option &o) {
        std::vector<std::string> names = names_of(o);
        if (o.get_positional()) names.push_back(o.get_name(true));
        for (size_t i = 0; i < hints_.size(); ++i)
            for (const std::string &n : names)
                if (n == hints_[i].name) {
                    used_[i] = true;
                    return &hints_[i];
                }
        return nullptr;
    }

    std::string option(const CLI::App &a, CLI::Option &o) {
        const bool takes_value = o.get_items_expected_max() > 0;
        // Compared by address, so the role holds whatever the flag is called. It stays empty for
        // ordinary options.
        std::string role;
        if (&o == a.get_help_ptr()) role = "help";
        else if (&o == a.get_help_all_ptr()) role = "help_all";
        else if (&o == a.get_version_ptr()) role = "version";

        // What the value is: choices, a directory, a path or free text.
        std::string kind = takes_value ? "path" : "none", metavar;
        std::vector<std::string> choices;
        std::string type = o.get_type_name();
        const std::vector<std::string> checks = validator_descriptions(o);
        for (const std::string &d : checks) {
            // CLI11 appends validator descriptions to the type name: "TEXT:{der,pem}" is cut back
            // to "TEXT". The strict size comparison keeps the type from becoming empty.
            const std::string suffix = ":" + d;
            if (type.size() > suffix.size() && type.compare(type.size() - suffix.size(), suffix.size(), suffix) == 0)
                type.erase(type.size() - suffix.size());
        }
        if (takes_value) {
            // Numbers must not be completed as paths, which is the starting kind for options with
            // values.
            if (type == "INT" || type == "UINT" || type == "FLOAT" || type == "NUMBER") kind = "text", metavar = type;
            // Each recognised validator overwrites kind, so the last one decides. The PATH prefix
            // test covers forms such as "PATH(existing)".
            for (const std::string &d : checks) {
                if (set_members(d, &choices)) kind = "choices";
                else if (d == "DIR") kind = "dir";
                else if (d == "FILE" || d.compare(0, 4, "PATH") == 0) kind = "path";
            }
            // Runs last so that a hint beats the type and the validators. An empty metavar in the
            // hint keeps the deduced one.
            if (const ValueHint *h = hint_for(o)) {
                kind = h->kind == ValueHint::dir ? "dir" : h->kind == ValueHint::words ? "words" : "text";
                if (!h->metavar.empty()) metavar = h->metavar;
                if (h->kind == ValueHint::words) choices = h->values;
            }
        }
        std::vector<std::string> excludes, needs;
        for (const CLI::Option *x : o.get_excludes()) excludes.push_back(display_name(*x));
        for (const CLI::Option *x : o.get_needs()) needs.push_back(display_name(*x));
        std::string s = "{\"names\": " + list(names_of(o));
        if (o.get_positional()) s += ", \"positional\": " + json_string(o.get_name(true));
        // The std::string wrapper is needed because two C string pointers cannot be joined with +.
        s += ", \"takes_value\": " + std::string(takes_value ? "true" : "false") + ", \"value\": " + json_string(kind) +
             ", \"type\": " + json_string(type) + ", \"metavar\": " + json_string(metavar) + ", \"choices\": " + list(choices) +
             ", \"default\": " + json_string(o.get_default_str()) + ", \"required\": " +
             (o.get_required() ? "true" : "false") + ", \"hidden\": " + (o.get_group().empty() ? "true" : "false") +
             ", \"role\": " + json_string(role) + ", \"excludes\": " + list(excludes) + ", \"needs\": " + list(needs) +
             ", \"description\": " + json_string(o.get_description()) + "}";
        return s;
    }

    std::ostream &out_;
    const std::vector<ValueHint> &hints_;
    // Parallel to hints_: used_[i] is set once hints_[i] has matched an option.
    std::vector<bool> used_;
};

}  // namespace

void write_tree(std::ostream &out, CLI::App &app, const std::string &name, const std::vector<ValueHint> &hints) {
    Writer w(out, hints);
    w.app(app, name, 0);
    out << "\n";
    // If this throws, the whole tree has already been written to out.
    w.check_hints();
}

}  // namespace vexir::cli
