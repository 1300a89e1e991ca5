#pragma once
// The reading side of an agent's JSON-RPC connection, free of the process and its pipes: the
// agent's output cut into lines, each line read as one JSON value, and a response matched to the
// request it answers.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/json.hpp"

namespace vindo::acp {

inline constexpr std::size_t kMaxLineBytes = 4194304; // counting the line feed

// The line being received, kept between reads.
struct AgentLineReader {
    std::string line;
    std::size_t limit = kMaxLineBytes; // counting the line feed
};

// Takes the next line that `chunk` completes off its front and reads it as one JSON value; none
// once the rest of `chunk` is kept as the start of a line. A line over the limit or one that is not
// one JSON value (an empty line included) fails with "acp_protocol"; after a failure the reader is
// not used again.
Result<std::optional<json>> next_agent_message(AgentLineReader& reader, std::string_view& chunk);

// At the end of the output: a last line without its line feed is read as a line.
Result<std::optional<json>> finish_agent_lines(AgentLineReader& reader);

// Whether `message` answers request `id`: none when it does not, else its result or its error.
std::optional<Result<json>> agent_response_result(const json& message, std::uint64_t id);

} // namespace vindo::acp
