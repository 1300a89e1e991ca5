// The ACP client's JSON-RPC line reader: an agent's output cut into lines, each line read as one
// JSON value, and the values matched to the requests they answer.
//
// What must hold:
// - the values read and the error that ends the reading are the same whatever the chunks (one
//   piece, byte by byte, random cuts), also with a small line limit;
// - they are what an independent reading of the lines gives: a line (counting its line feed, the
//   last one without) over the limit ends the reading, as does a line that is not one JSON value
//   or nests deeper than 256 levels; every other line gives its value;
// - a value matches request `id` exactly when it is a response (no "method") whose "id" is that
//   non-negative integer; the outcome is its "result", or the error the code says;
// - the refusal of an agent request prints as one line and carries the agent's id unchanged.

#include "acp/rpc_lines.hpp"
#include "support.hpp"

namespace {

using namespace vindo::acp;
using vindo::json;

struct Reading {
    std::vector<json> values;
    std::string error;
};

Reading read_all(const std::vector<std::string_view>& pieces, std::size_t limit)
{
    Reading out;
    AgentLineReader reader;
    reader.limit = limit;
    auto take = [&](vindo::Result<std::optional<json>> next) {
        if (!next) {
            out.error = next.error().code + ":" + next.error().message;
            return false;
        }
        if (*next)
            out.values.push_back(std::move(**next));
        return true;
    };
    for (auto piece : pieces) {
        for (;;) {
            std::size_t before = piece.size();
            auto next = next_agent_message(reader, piece);
            bool got = next && *next;
            if (!take(std::move(next)))
                return out;
            FUZZ_CHECK(piece.size() < before || before == 0);
            if (!got) {
                FUZZ_CHECK(piece.empty());
                break;
            }
        }
        FUZZ_CHECK(reader.line.size() <= limit);
    }
    take(finish_agent_lines(reader));
    return out;
}

// The lines read without the reader: split at every line feed; the last piece is a line when it
// is not empty.
Reading expected(std::string_view input, std::size_t limit)
{
    Reading out;
    std::size_t pos = 0;
    while (pos < input.size()) {
        auto nl = input.find('\n', pos);
        bool fed = nl != std::string_view::npos;
        std::string_view line = input.substr(pos, fed ? nl - pos : std::string_view::npos);
        if (line.size() + (fed ? 1 : 0) > limit) {
            out.error = "acp_protocol:The ACP agent sent a message larger than 4 MiB";
            return out;
        }
        auto facts = fuzz::json_facts(line);
        if (!facts.valid || facts.depth > vindo::kJsonMaxDepth) {
            out.error = "acp_protocol:The ACP agent sent invalid JSON";
            return out;
        }
        out.values.push_back(json::parse(line));
        pos = fed ? nl + 1 : input.size();
    }
    return out;
}

bool same(const Reading& a, const Reading& b)
{
    if (a.error != b.error || a.values.size() != b.values.size())
        return false;
    for (std::size_t i = 0; i < a.values.size(); ++i)
        if (vindo::dump_json(a.values[i]) != vindo::dump_json(b.values[i]))
            return false;
    return true;
}

void check_response(const json& message, std::uint64_t id)
{
    auto outcome = agent_response_result(message, id);
    const json* own = message.is_object() ? vindo::find_field(message, "id") : nullptr;
    bool answers = message.is_object() && !message.contains("method") && own
        && ((own->is_number_unsigned() && own->get<std::uint64_t>() == id)
            || (own->is_number_integer() && own->get<std::int64_t>() >= 0
                && static_cast<std::uint64_t>(own->get<std::int64_t>()) == id));
    FUZZ_CHECK(outcome.has_value() == answers);
    if (!outcome)
        return;
    if (const json* error = vindo::find_field(message, "error")) {
        FUZZ_CHECK(!*outcome);
        const json* code = error->is_object() ? vindo::find_field(*error, "code") : nullptr;
        bool auth = code && code->is_number() && code->get<double>() == -32000;
        FUZZ_CHECK(outcome->error().code == (auth ? "acp_auth_required" : "acp_request"));
    } else if (const json* result = vindo::find_field(message, "result")) {
        FUZZ_CHECK(*outcome && **outcome == *result);
    } else {
        FUZZ_CHECK(!*outcome && outcome->error().code == "acp_protocol");
    }
}

void check_message(const json& message)
{
    check_response(message, 0);
    check_response(message, 1);
    check_response(message, std::numeric_limits<std::uint64_t>::max());
    if (const json* id = message.is_object() ? vindo::find_field(message, "id") : nullptr) {
        if (id->is_number_unsigned())
            check_response(message, id->get<std::uint64_t>());
        if (message.contains("method")) {
            // The refusal the client writes, built as refuse_agent_request builds it.
            json refusal { { "error",
                               { { "code", -32601 }, { "message", "This client capability is not supported" } } },
                { "id", message["id"] }, { "jsonrpc", "2.0" } };
            std::string line = vindo::dump_json(refusal);
            FUZZ_CHECK(line.find('\n') == std::string::npos);
            auto back = vindo::parse_json(line);
            FUZZ_CHECK(back && (*back)["id"] == *id);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view input = fuzz::as_text(data, size);
    for (std::size_t limit : { kMaxLineBytes, std::size_t { 64 } }) {
        Reading whole = read_all({ input }, limit);
        FUZZ_CHECK(same(whole, expected(input, limit)));
        FUZZ_CHECK(same(read_all(fuzz::byte_pieces(input), limit), whole));
        for (std::uint64_t salt : { 1, 2 })
            FUZZ_CHECK(same(read_all(fuzz::random_pieces(input, salt), limit), whole));
        if (limit == kMaxLineBytes)
            for (const auto& value : whole.values)
                check_message(value);
    }
    return 0;
}
