#pragma once
// The result record of a file tool or helper query and its wire form, shared by the workspace tools
// and the sandbox's end of the `work-tool` helper.

#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/json.hpp"

namespace vindo::sandbox {

// The result of a file tool or helper query; also the reply of the `work-tool` process, written
// as {"output", "is_error", "details"} in that order.
struct Outcome {
    std::string output;
    json details; // null when there are none
    bool is_error = false;
};

// The wire form of an Outcome, members in order "output", "is_error", "details".
std::string outcome_json(const Outcome& outcome);
// Reads a reply; all three members with their types are required, others ignored.
Result<Outcome> parse_outcome(std::string_view text);

} // namespace vindo::sandbox
