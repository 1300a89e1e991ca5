/*
 * Turns the end of a sub-agent's run into news for the task board and for the parent chat.
 * report_agent_finished loads both chats, takes the interrupt mark, reads the last answer of a
 * completed run, hands the outcome to the board and then mails a text chosen by cause. An
 * interruption outranks the reported outcome. A failed lookup or read returns before the board or
 * the parent hears anything.
 */
#include "engine/agents/report.hpp"

#include "engine/agents/team.hpp"
#include "engine/mailbox.hpp"
#include "engine/registry.hpp"
#include "store/chats.hpp"
#include "store/db.hpp"
#include "store/hub.hpp"
#include "tasks/lifecycle.hpp"
#include "util/json.hpp"
#include "util/whitespace.hpp"

namespace vindo::agents {

std::string cut_answer(std::string text)
{
    if (text.size() <= kAnswerLimit)
        return text;
    std::size_t cut = kAnswerLimit;
    // UTF-8 continuation bytes have the form 10xxxxxx, so the loop steps back to a lead byte. If a
    // three-byte character starts at 1,048,575, the byte at the limit is its second; the cut moves
    // to 1,048,575 and drops the whole character. The marker is added on top of the limit.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    text.resize(cut);
    text += kCutMarker;
    return text;
}

Result<void> report_agent_finished(const std::shared_ptr<Engine>& engine, const std::string& chat_id,
    const std::string& report, const std::optional<std::string>& error_text)
{
    auto hub = engine->hub.lock();
    if (!hub)
        return fail("internal", "The service is shutting down");
    TRY_ASSIGN(Chat chat, get_chat(*hub, chat_id));
    if (!chat.parent_id)
        return {};
    TRY_ASSIGN(Chat parent, get_chat(*hub, *chat.parent_id));
    std::optional<std::string> interrupted_by;
    {
        // The mark is read and erased under one lock, so it counts for this run alone and a later
        // run of the chat is not reported as interrupted.
        std::lock_guard lock(engine->interrupted_mutex);
        if (auto it = engine->interrupted.find(chat_id); it != engine->interrupted.end()) {
            interrupted_by = it->second;
            engine->interrupted.erase(it);
        }
    }

    std::optional<std::string> answer;
    if (report == "completed" && !interrupted_by) {
        TRY_ASSIGN(auto body,
            with_reader(*hub->db, [&](DbConn& conn) { return engine::query_last_assistant_body(conn, chat_id); }));
        std::optional<std::string> text;
        if (body)
            if (auto parsed = parse_json(*body); parsed && parsed->is_object())
                if (const json* t = find_field(*parsed, "text"); t && t->is_string())
                    text = t->get<std::string>();
        if (!text || is_blank(*text))
            answer = "(The agent finished without a written answer.)";
        else
            answer = cut_answer(std::move(*text));
    }

    // This comes before the silent return below, so the board also hears of a run that sends no
    // mail.
    tasks::finish_board_task(*hub, chat_id, interrupted_by ? "stopped" : report, answer ? answer : error_text);

    std::string text;
    if (interrupted_by) {
        // The parent is `/root` itself here and already knows of its own interruption.
        if (*interrupted_by == "/root")
            return {};
        text = "Agent interrupted by " + *interrupted_by + ".";
    } else if (report == "limit") {
        text = "Agent paused at the family cost limit. Raise the limit and Resume to continue.";
    } else if (report == "failed") {
        text = "Agent errored: " + error_text.value_or("unknown error")
            + "\n\nThis agent's turn failed. Ask the owner to fix the cause and click Retry in this agent's chat if "
              "its "
              "work is still needed.";
    } else if (report == "stopped") {
        text = error_text.value_or("Agent stopped by the user.");
    } else {
        text = answer.value_or("");
    }
    return engine::send_agent_mail(
        *hub, engine, parent.id, chat_id, agent_path_of(chat), parent, engine::mail_type::kFinalAnswer, text, report);
}

} // namespace vindo::agents
