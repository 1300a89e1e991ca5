#include "engine/kept_input.hpp"

#include "engine/context.hpp"

namespace vindo::engine {

namespace {

struct KeptInput : ContextDerived {
    SettledInput settled;
};

} // namespace

std::string kept_request_body(Db& db, const std::string& chat_id, const ProviderRequest& request, KeptContext& kept)
{
    std::unique_ptr<KeptInput> input(dynamic_cast<KeptInput*>(kept.derived.get()));
    if (input)
        (void)kept.derived.release();
    else
        input = std::make_unique<KeptInput>();
    kept.derived.reset();
    const std::vector<Row> no_rows;
    const std::vector<Row>& rows = kept.rows ? *kept.rows : no_rows;
    const std::string rest = input_text_after_settled(rows, input->settled);
    std::string body = request_body_text(request, { input->settled.text, rest });
    input->rests_on = settled_rests_on(input->settled);
    keep_context_derived(db, chat_id, kept.rows, std::move(input));
    return body;
}

} // namespace vindo::engine
