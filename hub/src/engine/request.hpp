#pragma once
// The provider request in the shape of the Responses API: what one model call sends, its
// headers and its JSON body. Built in three steps, always in this order:
// connection_request_options, request_headers, build_request_body.

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/tools/tool_def.hpp"
#include "store/connections.hpp"
#include "util/json.hpp"

namespace vindo::engine {

struct ProviderRequest {
    std::optional<std::uint64_t> max_output_tokens;
    std::string model;
    std::string instructions;
    ToolList tools;
    std::string effort = "default";
    std::string base_url;
    std::optional<std::string> session_id;
    std::optional<std::string> key; // the provider key; never logged
    json compat; // the connection option "compat" as stored, null when absent
    std::map<std::string, std::string> extra_headers;
    std::map<std::string, std::string> request_headers;
    bool reasons = true;
};

// The connection's option "headers", without the names the hub sets itself (compared without
// regard to ASCII case) and without entries whose value is not text. Every provider call of a
// connection (turns, tests, model lists) sends only what passes this filter.
std::map<std::string, std::string> collect_extra_headers(const json& headers);

// Never fails: malformed options fall back to their defaults.
ProviderRequest connection_request_options(const std::string& base_url, const json& options,
    std::optional<std::string> key, std::string model, const std::optional<std::string>& chat_effort,
    std::string instructions, ToolList tools);

ProviderRequest connection_request_options(const Connection& connection, std::optional<std::string> key,
    std::string model, const std::optional<std::string>& chat_effort, std::string instructions, ToolList tools);

// ASCII letters, digits, "-" and "_" of the text, at most 64 of them; "unknown" when none.
std::string header_safe_id(std::string_view text);

void request_headers(ProviderRequest& request, std::string_view session_id, std::string_view turn_id);

json instructions_item(const ProviderRequest& request);
json tools_json(const ProviderRequest& request);
// dump_json(tools_json(request)), kept with the request's tool list.
std::shared_ptr<const std::string> tools_text(const ProviderRequest& request);
json build_request_body(const ProviderRequest& request, std::vector<json> input_items);
// The text dump_json gives of build_request_body's object, with the input items given already
// dumped: runs of items separated by commas (an empty run adds nothing).
std::string request_body_text(const ProviderRequest& request, std::initializer_list<std::string_view> item_runs);

// That text around its item runs: `head` ends with the first input item (the instructions), `tail`
// starts with the "]" that closes the input; each run follows the head as "," and the run.
struct RequestBodyFrame {
    std::string head;
    std::string tail;
};
RequestBodyFrame request_body_frame(const ProviderRequest& request);
// Whether two requests have the same frame: every member the frame is made from is equal (the
// tool lists by the text they keep, so a list rebuilt with the same tools counts as changed).
bool same_body_frame(const ProviderRequest& a, const ProviderRequest& b);

// The base address with every trailing "/" removed, followed by the path ("/responses").
std::string endpoint_url(std::string_view base_url, std::string_view path);

} // namespace vindo::engine
