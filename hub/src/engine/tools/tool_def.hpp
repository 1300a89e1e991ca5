#pragma once
// One tool offered to the model; each tool owner supplies its own.

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace vindo::engine {

struct ToolDef {
    std::string name;
    std::string description;
    json parameters; // JSON schema of the arguments
};

// The tools of one request. Copies share one list until one of them is changed, and the list's
// JSON text is made once for all of them: the steps of a chat offer the same, large list again and
// again.
class ToolList {
public:
    ToolList() = default;
    ToolList(std::vector<ToolDef> defs); // NOLINT(google-explicit-constructor): a list converts
    ToolList(std::initializer_list<ToolDef> defs);

    bool empty() const { return defs().empty(); }
    std::size_t size() const { return defs().size(); }
    std::vector<ToolDef>::const_iterator begin() const;
    std::vector<ToolDef>::const_iterator end() const;
    const ToolDef& operator[](std::size_t i) const { return defs()[i]; }
    const std::vector<ToolDef>& defs() const;
    void push_back(ToolDef def);
    // Whether both hold the very same list (not merely equal ones).
    bool same_as(const ToolList& other) const { return shared_ == other.shared_; }

    // The list as the "tools" member of a request body; `strict` adds "strict": false to each.
    json to_json(bool strict) const;
    // dump_json(to_json(strict)), made on first use and kept with the list.
    std::shared_ptr<const std::string> text(bool strict) const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

} // namespace vindo::engine
