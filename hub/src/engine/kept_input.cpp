#include "engine/kept_input.hpp"

#include <atomic>
#include <memory>
#include <optional>

#include "engine/context.hpp"

namespace vindo::engine {

namespace {

struct KeptInput : ContextDerived {
    std::shared_ptr<SettledInput> settled = std::make_shared<SettledInput>();
    // The frame of the last request and what it was made from: the next request of the chat
    // mostly has the same instructions, tools and settings, and the frame costs a dump of them all.
    std::optional<ProviderRequest> framed;
    RequestBodyFrame frame;
    // The token estimate of the rows `settled` rests on, moved on as it moves.
    EstimatePrefix estimate;

    std::size_t bytes() const override
    {
        // The framed request's instructions and tool definitions are about the frame's size again.
        return sizeof(*this) + settled->text.capacity() + settled->emitted.size() * 64
            + 2 * (frame.head.capacity() + frame.tail.capacity());
    }
};

// The kept input beside `kept`, made when none is there; null when `kept` holds no rows.
KeptInput* kept_input_of(KeptContext& kept)
{
    if (!kept.rows)
        return nullptr;
    if (auto* input = dynamic_cast<KeptInput*>(kept.derived.get()))
        return input;
    kept.derived = std::make_unique<KeptInput>();
    return static_cast<KeptInput*>(kept.derived.get());
}

} // namespace

bool kept_threshold_compaction_due(const Connection& connection, const ProviderRequest& request,
    const std::string& chat_id, KeptContext& kept, bool automatic_failed)
{
    KeptInput* input = kept_input_of(kept);
    if (!input)
        return threshold_compaction_due(connection, request, chat_id, {}, automatic_failed);
    return threshold_compaction_due(connection, request, chat_id, *kept.rows, automatic_failed, &input->estimate,
        settled_rests_on(*input->settled));
}

BodyPieces kept_request_body(Db& db, const std::string& chat_id, const ProviderRequest& request, KeptContext& kept)
{
    std::unique_ptr<KeptInput> input(dynamic_cast<KeptInput*>(kept.derived.get()));
    if (input)
        (void)kept.derived.release();
    else
        input = std::make_unique<KeptInput>();
    kept.derived.reset();
    // A body still being sent (or kept for a retry) holds the text: move a copy on instead.
    if (input->settled.use_count() > 1)
        input->settled = std::make_shared<SettledInput>(*input->settled);
    else
        std::atomic_thread_fence(std::memory_order_acquire);
    SettledInput& settled = *input->settled;
    const std::vector<Row> no_rows;
    const std::vector<Row>& rows = kept.rows ? *kept.rows : no_rows;
    if (!input->framed || !same_body_frame(*input->framed, request)) {
        input->frame = request_body_frame(request);
        input->framed = request;
        // Nothing secret is kept beside the context longer than the request needs it.
        input->framed->key.reset();
    }
    RequestBodyFrame frame = input->frame;
    // The items after the settled ones, each after a comma, and then the frame's end: a long
    // stretch of them (a reply of many calls) is made once, with room for the end, rather than
    // made and copied.
    std::string end = input_text_after_settled(rows, settled, true, frame.tail.size());

    BodyPieces body;
    if (!settled.text.empty())
        frame.head += ',';
    body.push_back(std::make_shared<const std::string>(std::move(frame.head)));
    if (!settled.text.empty())
        body.push_back(std::shared_ptr<const std::string>(input->settled, &settled.text));
    end += frame.tail;
    body.push_back(std::make_shared<const std::string>(std::move(end)));

    input->rests_on = settled_rests_on(settled);
    keep_context_derived(db, chat_id, kept.rows, std::move(input));
    return body;
}

} // namespace vindo::engine
