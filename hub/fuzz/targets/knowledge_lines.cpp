// The JSON-RPC line reader of knowledge-mcp: an agent's standard input cut into lines, each line
// answered as the server answers it, and an endpoint's answer turned into a tool result.
//
// What must hold:
// - the lines (and the limit failure) are the same whatever the chunks; no line holds "\n" or
//   passes the limit;
// - every reply is one line of JSON ending in its only line feed; a line that is not JSON gets the
//   fixed parse-error line, one that is not a request object the fixed invalid-request line; a
//   reply carries the request's id unchanged;
// - tools/call forwards exactly the request's params (with empty arguments where it names none);
// - an endpoint's answer, whatever its bytes, becomes a tool result whose text is JSON.

#include "memory/knowledge_lines.hpp"
#include "support.hpp"

namespace {

using namespace vindo::memory;
using vindo::json;

struct Lines {
    std::vector<std::string> lines;
    std::string error;
};

Lines split(const std::vector<std::string_view>& pieces)
{
    Lines out;
    std::string buffer;
    std::function<vindo::Result<void>(std::string_view)> on_line = [&](std::string_view line) -> vindo::Result<void> {
        FUZZ_CHECK(line.find('\n') == std::string_view::npos);
        FUZZ_CHECK(line.size() < kKnowledgeMcpLineLimit);
        out.lines.emplace_back(line);
        return {};
    };
    for (auto piece : pieces) {
        buffer.append(piece);
        auto taken = take_knowledge_lines(buffer, on_line);
        if (!taken) {
            out.error = taken.error().message;
            break;
        }
    }
    return out;
}

void check_reply(std::string_view line)
{
    std::optional<json> forwarded;
    bool called = false;
    KnowledgeMcpMethods methods { [] { return json::array(); },
        [&](const json* params) {
            called = true;
            forwarded = params ? *params : json();
            return json { { "notes", json::array() } };
        } };
    auto reply = knowledge_mcp_reply(line, methods);
    auto request = vindo::parse_json(line);
    if (!request) {
        FUZZ_CHECK(reply && *reply == kKnowledgeParseErrorLine);
        return;
    }
    if (!request->is_object()) {
        // A batch or a bare value is refused at once, never left unanswered.
        FUZZ_CHECK(reply && reply->ends_with('\n') && reply->find('\n') == reply->size() - 1);
        auto refused = vindo::parse_json(*reply);
        FUZZ_CHECK(refused && (*refused)["id"].is_null() && (*refused)["error"]["code"] == -32600);
        return;
    }
    if (!request->contains("id")) {
        FUZZ_CHECK(!reply);
        return;
    }
    FUZZ_CHECK(reply && reply->ends_with('\n') && reply->find('\n') == reply->size() - 1);
    auto answer = vindo::parse_json(*reply);
    FUZZ_CHECK(answer && (*answer)["jsonrpc"] == "2.0" && (*answer)["id"] == (*request)["id"]);
    FUZZ_CHECK(answer->contains("result") != answer->contains("error"));
    if (called) {
        const json* params = vindo::find_field(*request, "params");
        json expected = params ? *params : json();
        // A call that names no arguments is a call with none.
        if (expected.is_object() && !expected.contains("arguments"))
            expected["arguments"] = json::object();
        FUZZ_CHECK(*forwarded == expected);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view input = fuzz::as_text(data, size);
    Lines whole = split({ input });
    for (std::uint64_t salt : { 1, 2 }) {
        Lines other = split(fuzz::random_pieces(input, salt));
        FUZZ_CHECK(other.lines == whole.lines && other.error == whole.error);
    }
    for (const auto& line : whole.lines)
        check_reply(line);
    for (std::optional<int> status : { std::optional<int>(200), std::optional<int>(400), std::optional<int>() }) {
        json result = knowledge_tool_result(knowledge_reply_of(status, std::string(input)));
        auto text = vindo::parse_json(result["content"][0]["text"].get<std::string>());
        FUZZ_CHECK(text.has_value());
        FUZZ_CHECK(result["isError"] == (text->is_object() && text->contains("error")));
    }
    return 0;
}
