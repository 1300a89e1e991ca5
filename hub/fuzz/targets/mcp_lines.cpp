// The MCP client's JSON-RPC line reader: a stdio server's output cut into lines, each line read
// as a message of the server.
//
// What must hold:
// - the lines (and the limit failure) are the same whatever the chunks; no line holds "\n" or
//   passes the limit;
// - a line is read the same way wherever the chunks fell;
// - the answer to a server's request prints as one line and carries the request's id unchanged;
// - a response's id is the number it names; error texts are well-formed UTF-8 when the server's
//   were.

#include "mcp/rpc_lines.hpp"
#include "support.hpp"

namespace {

using namespace vindo::mcp;
using vindo::json;

struct Lines {
    std::vector<std::string> lines;
    std::string error;
};

Lines split(const std::vector<std::string_view>& pieces)
{
    Lines out;
    RpcLineReader reader;
    std::function<vindo::Result<void>(std::string_view)> on_line = [&](std::string_view line) -> vindo::Result<void> {
        FUZZ_CHECK(line.find('\n') == std::string_view::npos);
        FUZZ_CHECK(line.size() <= kMaxFrameBytes);
        out.lines.emplace_back(line);
        return {};
    };
    for (auto piece : pieces) {
        auto fed = feed_rpc_lines(reader, piece, on_line);
        if (!fed) {
            out.error = fed.error().code + ":" + fed.error().message;
            break;
        }
    }
    return out;
}

std::string describe(const RpcMessage& m)
{
    std::string text = std::to_string(static_cast<int>(m.kind)) + "|" + m.method + "|" + vindo::dump_json(m.id) + "|"
        + std::to_string(m.response_to) + "|";
    if (m.outcome)
        text += *m.outcome ? vindo::dump_json(**m.outcome) : m.outcome->error().code + ":" + m.outcome->error().message;
    return text;
}

void check_message(std::string_view line)
{
    auto message = read_rpc_message(line);
    auto again = read_rpc_message(std::string(line));
    FUZZ_CHECK(message.has_value() == again.has_value());
    if (!message) {
        FUZZ_CHECK(message.error().code == "mcp_protocol");
        return;
    }
    FUZZ_CHECK(describe(*message) == describe(*again));
    std::string_view trimmed = line;
    if (trimmed.ends_with('\r'))
        trimmed.remove_suffix(1);
    bool blank = trimmed.find_first_not_of(" \t\r\n") == std::string_view::npos;
    FUZZ_CHECK((message->kind == RpcMessage::Kind::Blank) == blank);
    auto parsed = vindo::parse_json(trimmed);
    switch (message->kind) {
    case RpcMessage::Kind::Request: {
        FUZZ_CHECK(parsed && (*parsed)["method"] == message->method && (*parsed)["id"] == message->id);
        json answer = answer_server_request(*message);
        std::string frame;
        try {
            frame = answer.dump();
        } catch (const json::exception&) {
            FUZZ_CHECK(!"the answer cannot be printed");
        }
        FUZZ_CHECK(frame.find('\n') == std::string::npos);
        auto back = vindo::parse_json(frame);
        FUZZ_CHECK(back && (*back)["jsonrpc"] == "2.0" && (*back)["id"] == message->id);
        FUZZ_CHECK(back->contains("result") == (message->method == "ping"));
        break;
    }
    case RpcMessage::Kind::Response: {
        FUZZ_CHECK(message->outcome.has_value());
        const json& id = (*parsed)["id"];
        if (id.is_number_unsigned())
            FUZZ_CHECK(message->response_to == id.get<std::uint64_t>());
        if (id.is_string()) {
            std::string digits = id.get<std::string>();
            if (digits.starts_with('+'))
                digits.erase(0, 1);
            FUZZ_CHECK(!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos);
            FUZZ_CHECK(std::to_string(message->response_to)
                == digits.substr(std::min(digits.find_first_not_of('0'), digits.size() - 1)));
        }
        if (!*message->outcome) {
            const auto& e = message->outcome->error();
            FUZZ_CHECK(e.code == "mcp_rejected" || e.code == "mcp_remote_error");
            FUZZ_CHECK(fuzz::utf8_ok(e.message));
        }
        break;
    }
    default:
        break;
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
    FUZZ_CHECK(whole.error.empty());
    for (const auto& line : whole.lines)
        check_message(line);
    // An error object from the server, whatever it holds, maps to one of the two errors.
    auto parsed = vindo::parse_json(input);
    if (parsed) {
        auto mapped = map_jsonrpc_error(*parsed);
        FUZZ_CHECK(mapped.code == "mcp_rejected" || mapped.code == "mcp_remote_error");
        FUZZ_CHECK(fuzz::utf8_ok(mapped.message));
        auto id = response_id(&*parsed);
        // A negative id is refused; "-0" is the integer zero and may be one.
        if (parsed->is_number_integer() && !parsed->is_number_unsigned() && parsed->get<std::int64_t>() < 0)
            FUZZ_CHECK(!id);
    }
    return 0;
}
