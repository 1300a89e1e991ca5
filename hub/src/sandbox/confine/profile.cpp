/*
 * Turns the text of a sandbox profile into a list of rules in two passes. A small reader first
 * builds a tree of lists, strings and symbols from the whole text; parse_profile then matches each
 * top-level list against the few forms it accepts and appends rules in text order. The first
 * mismatch ends the parse with a reason. Rules appended by then stay in the output, so it counts
 * only after a true return.
 */
#include "sandbox/confine/profile.hpp"

#include <algorithm>
#include <memory>
#include <set>

namespace vindo::sandbox_launcher {

namespace {

// The type is kept apart from the text so that a quoted "allow" is not taken for the keyword. A
// list fills items and leaves text empty; the other two do the reverse.
struct Node {
    enum class Type { Symbol, String, List } type = Type::Symbol;
    std::string text;
    std::vector<Node> items;
};

class Reader {
public:
    explicit Reader(std::string_view text)
        : text_(text)
    {
    }

    bool read_all(std::vector<Node>& out, std::string& error)
    {
        for (;;) {
            skip_space();
            // Running out of text is a success only here, between two forms. Empty text therefore
            // reads as no forms, and parse_profile refuses it for lacking its two required ones.
            if (pos_ >= text_.size())
                return true;
            if (text_[pos_] != '(') {
                error = "expected '(' at offset " + std::to_string(pos_);
                return false;
            }
            Node n;
            if (!read_node(n, error, 0))
                return false;
            out.push_back(std::move(n));
        }
    }

private:
    void skip_space()
    {
        while (pos_ < text_.size()) {
            char c = text_[pos_];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
                ++pos_;
            } else if (c == ';') { // comment to end of line
                while (pos_ < text_.size() && text_[pos_] != '\n')
                    ++pos_;
            } else {
                break;
            }
        }
    }

    bool read_node(Node& out, std::string& error, int depth)
    {
        // Each level of nesting is one recursive call, so this limit bounds the stack a profile
        // can use. The outermost list has depth 0 and its members depth 1; a node at depth 17 is
        // refused.
        if (depth > 16) {
            error = "rules nested too deeply";
            return false;
        }
        skip_space();
        if (pos_ >= text_.size()) {
            error = "unexpected end of profile";
            return false;
        }
        char c = text_[pos_];
        if (c == '(') {
            ++pos_;
            out.type = Node::Type::List;
            for (;;) {
                // Space has to go before the test for ')', because read_node treats a ')' it meets
                // as an error: in "(a b )" the last blank would otherwise hide the end of the
                // list.
                skip_space();
                if (pos_ >= text_.size()) {
                    error = "unclosed '('";
                    return false;
                }
                if (text_[pos_] == ')') {
                    ++pos_;
                    return true;
                }
                Node child;
                if (!read_node(child, error, depth + 1))
                    return false;
                out.items.push_back(std::move(child));
            }
        }
        if (c == ')') {
            error = "unexpected ')' at offset " + std::to_string(pos_);
            return false;
        }
        if (c == '"') {
            ++pos_;
            out.type = Node::Type::String;
            while (pos_ < text_.size()) {
                char d = text_[pos_++];
                if (d == '"')
                    return true;
                // A backslash makes the next byte literal, whatever it is: \" gives a quote and \n
                // the letter n. As the last byte of the text it leaves the loop and counts as an
                // unterminated string.
                if (d == '\\') {
                    if (pos_ >= text_.size())
                        break;
                    d = text_[pos_++];
                }
                out.text.push_back(d);
            }
            error = "unterminated string";
            return false;
        }
        // The first byte cannot be a delimiter at this point, so a symbol has at least one byte.
        // The byte that ends it is not consumed: in "b)" the ')' is left to close the list.
        out.type = Node::Type::Symbol;
        while (pos_ < text_.size()) {
            char d = text_[pos_];
            if (d == ' ' || d == '\t' || d == '\n' || d == '\r' || d == '(' || d == ')' || d == '"' || d == ';')
                break;
            out.text.push_back(d);
            ++pos_;
        }
        return true;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

bool is_symbol(const Node& n, std::string_view s)
{
    return n.type == Node::Type::Symbol && n.text == s;
}

// The filter of a file rule: (subpath "P") or (literal "P").
bool read_filter(const Node& n, std::string& kind, std::string& path)
{
    if (n.type != Node::Type::List || n.items.size() != 2 || n.items[0].type != Node::Type::Symbol
        || n.items[1].type != Node::Type::String)
        return false;
    kind = n.items[0].text;
    path = n.items[1].text;
    return (kind == "subpath" || kind == "literal") && !path.empty() && path[0] == '/';
}

} // namespace

bool parse_profile(std::string_view text, Profile& out, std::string& error)
{
    std::vector<Node> forms;
    Reader reader(text);
    if (!reader.read_all(forms, error))
        return false;
    bool saw_version = false;
    bool saw_default = false;
    for (const Node& form : forms) {
        const auto& items = form.items;
        if (items.empty() || items[0].type != Node::Type::Symbol) {
            error = "empty or malformed rule";
            return false;
        }
        if (is_symbol(items[0], "version")) {
            if (items.size() != 2 || !is_symbol(items[1], "1")) {
                error = "only profile version 1 is understood";
                return false;
            }
            saw_version = true;
            continue;
        }
        bool allow = is_symbol(items[0], "allow");
        bool deny = is_symbol(items[0], "deny");
        if (!allow && !deny) {
            error = "unknown rule '" + items[0].text + "'";
            return false;
        }
        if (allow && items.size() == 2 && is_symbol(items[1], "default")) {
            saw_default = true;
            continue;
        }
        // (allow|deny op... (subpath|literal "path"))
        if (items.size() < 3) {
            error = "rule without operations or path";
            return false;
        }
        std::string filter, path;
        if (!read_filter(items.back(), filter, path)) {
            error = "rule without a (subpath \"/...\") or (literal \"/...\") filter";
            return false;
        }
        std::set<std::string> ops;
        // The first item is the verb and the last the filter, so three items mean one operation. A
        // second filter would land in this range and be refused as not a name.
        for (std::size_t i = 1; i + 1 < items.size(); ++i) {
            if (items[i].type != Node::Type::Symbol) {
                error = "operation is not a name";
                return false;
            }
            ops.insert(items[i].text);
        }
        // One unfamiliar operation is enough to make this false. An empty set would pass, but the
        // size check above guarantees at least one operation.
        auto only = [&](std::initializer_list<const char*> allowed) {
            return std::all_of(ops.begin(), ops.end(), [&](const std::string& op) {
                return std::any_of(allowed.begin(), allowed.end(), [&](const char* a) { return op == a; });
            });
        };
        if (deny && filter == "subpath" && only({ "file-read*", "file-write*", "file-link", "file-clone" })) {
            // file-read* decides the kind: together with file-write* it gives DenyAll, while
            // file-write* with file-link gives DenyWrite.
            out.rules.push_back({ ops.count("file-read*") ? RuleKind::DenyAll : RuleKind::DenyWrite, path });
        } else if (deny && filter == "literal" && only({ "file-write-create", "file-write-unlink" })) {
            // Either operation alone is enough here. Mixed with file-write*, the set fits neither
            // literal deny branch and the rule is refused.
            out.rules.push_back({ RuleKind::Immovable, path });
        } else if (deny && filter == "literal" && only({ "file-write*" })) {
            out.rules.push_back({ RuleKind::Unwritable, path });
        } else if (allow && only({ "file-read*" })) {
            out.rules.push_back({ RuleKind::AllowRead, path });
        } else {
            error = std::string("unsupported ") + (allow ? "allow" : "deny") + " rule for " + path;
            return false;
        }
    }
    if (!saw_version || !saw_default) {
        error = "the profile must start with (version 1) and (allow default)";
        return false;
    }
    return true;
}

} // namespace vindo::sandbox_launcher
