// The server-sent-events decoder and the reply assembly behind it, fed a provider's reply body.
//
// What must hold:
// - the decoder gives the events (and the error) of a plain byte-at-a-time reading of the
//   stream format, written here independently, whatever the chunks: one piece, single bytes or
//   random cuts; a call that fails returns no events, while the streaming form hands on every
//   event before the faulty line and nothing after it;
// - the reply assembled from a stream that decodes without error is the same, delta for delta,
//   whatever the chunks;
// - a reply is finished exactly when its stream reached its final event; call ordinals are
//   dense; every function call item of the finished reply is one of its calls.

#include <variant>

#include "engine/reply_stream.hpp"
#include "support.hpp"

namespace {

using namespace vindo::engine;
using vindo::json;

// The stream format read byte by byte, as plainly as it can be written.
struct Reference {
    std::vector<SseEvent> events;
    std::string error;

    explicit Reference(std::string_view bytes)
    {
        std::string line;
        std::vector<std::string> data;
        std::string name;
        bool after_cr = false;
        bool first = true;
        for (char c : bytes) {
            if (after_cr) {
                after_cr = false;
                if (c == '\n')
                    continue;
            }
            if (c != '\r' && c != '\n') {
                line.push_back(c);
                continue;
            }
            after_cr = c == '\r';
            if (!fuzz::utf8_ok(line)) {
                error = "The stream contains invalid UTF-8";
                return;
            }
            std::string_view l = line;
            if (first) {
                first = false;
                while (l.starts_with("\xEF\xBB\xBF"))
                    l.remove_prefix(3);
            }
            if (l.empty()) {
                if (!data.empty()) {
                    std::string joined;
                    for (std::size_t i = 0; i < data.size(); ++i)
                        joined += (i ? "\n" : "") + data[i];
                    events.push_back(SseEvent { name.empty() ? "message" : name, joined });
                }
                data.clear();
                name.clear();
            } else if (l.front() != ':') {
                auto colon = l.find(':');
                std::string_view field = l.substr(0, colon);
                std::string_view value = colon == std::string_view::npos ? std::string_view() : l.substr(colon + 1);
                if (value.starts_with(' '))
                    value.remove_prefix(1);
                if (field == "event")
                    name = value;
                else if (field == "data")
                    data.emplace_back(value);
            }
            line.clear();
        }
    }
};

void check_decoder(std::string_view input, const std::vector<std::string_view>& pieces, const Reference& ref)
{
    SseDecoder decoder;
    std::vector<SseEvent> got;
    for (auto piece : pieces) {
        auto events = feed_sse(decoder, piece);
        if (!events) {
            FUZZ_CHECK(events.error() == ref.error);
            // The events before the failing call were the stream's own.
            FUZZ_CHECK(got.size() <= ref.events.size());
            for (std::size_t i = 0; i < got.size(); ++i)
                FUZZ_CHECK(got[i] == ref.events[i]);
            return;
        }
        got.insert(got.end(), events->begin(), events->end());
    }
    FUZZ_CHECK(ref.error.empty());
    FUZZ_CHECK(got == ref.events);
    (void)input;
}

// The streaming form, its views copied out as they arrive.
void check_streaming(const std::vector<std::string_view>& pieces, const Reference& ref)
{
    SseDecoder decoder;
    std::vector<SseEvent> got;
    std::string error;
    for (auto piece : pieces) {
        error = decode_sse(decoder, piece, [&](const SseEventView& e) {
            got.push_back(SseEvent { std::string(e.event), std::string(e.data) });
            return true;
        });
        if (!error.empty())
            break;
    }
    FUZZ_CHECK(error == ref.error);
    FUZZ_CHECK(got == ref.events);
}

std::string describe(const ReplyDelta& delta)
{
    return std::visit(
        [](const auto& d) -> std::string {
            using T = std::decay_t<decltype(d)>;
            if constexpr (std::is_same_v<T, TextDelta>)
                return "text:" + d.piece;
            else if constexpr (std::is_same_v<T, ReasoningDelta>)
                return "reasoning:" + d.piece;
            else if constexpr (std::is_same_v<T, CallDelta>)
                return "call:" + d.call_id + "/" + d.name + "/" + std::to_string(d.ordinal);
            else if constexpr (std::is_same_v<T, CallArgumentsDelta>)
                return "args:" + std::to_string(d.ordinal) + "/" + d.piece;
            else if constexpr (std::is_same_v<T, UsageDelta>)
                return "usage:" + vindo::dump_json(d.usage);
            else
                return "retry:" + d.reason;
        },
        delta);
}

struct ReplyRun {
    std::vector<std::string> deltas;
    std::string outcome;
};

ReplyRun assemble(const std::vector<std::string_view>& pieces)
{
    ReplyRun run;
    SseDecoder decoder;
    ReplyAssembler assembler;
    std::size_t calls = 0;
    DeltaSink sink = [&](ReplyDelta delta) {
        if (auto* call = std::get_if<CallDelta>(&delta)) {
            // Ordinals are handed out densely; an index announced again keeps its own.
            FUZZ_CHECK(call->ordinal <= calls);
            if (call->ordinal == calls)
                ++calls;
        }
        if (auto* args = std::get_if<CallArgumentsDelta>(&delta))
            FUZZ_CHECK(args->ordinal < calls);
        run.deltas.push_back(describe(delta));
    };
    bool done = false;
    for (auto piece : pieces) {
        auto taken = take_reply_chunk(decoder, assembler, piece, sink);
        if (!taken) {
            run.outcome = "error:" + taken.error().code + ":" + taken.error().message;
            return run;
        }
        if (*taken) {
            done = true;
            break;
        }
    }
    FUZZ_CHECK(done == assembler.done);
    auto finished = finish_reply(assembler);
    FUZZ_CHECK(finished.has_value() == assembler.done);
    if (!finished) {
        run.outcome = "unfinished:" + finished.error().code;
        return run;
    }
    std::size_t call_items = 0;
    for (const json& item : finished->output_items)
        if (item.is_object() && item.contains("type") && item["type"] == "function_call")
            ++call_items;
    FUZZ_CHECK(finished->calls.size() == call_items);
    FUZZ_CHECK(finished->status == "completed" || finished->status == "incomplete");
    json summary = { { "text", finished->text }, { "reasoning", finished->reasoning }, { "refused", finished->refused },
        { "status", finished->status }, { "id", finished->response_id }, { "usage", finished->usage },
        { "items", finished->output_items } };
    for (const auto& call : finished->calls)
        summary["calls"].push_back({ call.call_id, call.name, call.arguments });
    run.outcome = vindo::dump_json(summary);
    return run;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view input = fuzz::as_text(data, size);
    const Reference ref(input);
    check_decoder(input, { input }, ref);
    check_decoder(input, fuzz::byte_pieces(input), ref);
    check_decoder(input, fuzz::random_pieces(input, 1), ref);
    check_streaming({ input }, ref);
    check_streaming(fuzz::random_pieces(input, 4), ref);

    ReplyRun whole = assemble({ input });
    if (ref.error.empty()) {
        for (std::uint64_t salt : { 2, 3 }) {
            ReplyRun split = assemble(fuzz::random_pieces(input, salt));
            FUZZ_CHECK(split.outcome == whole.outcome);
            FUZZ_CHECK(split.deltas == whole.deltas);
        }
    }
    return 0;
}
