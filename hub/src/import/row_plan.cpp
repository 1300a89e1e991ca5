/*
 * Builds the row list in passes whose order matters: shown records first, then kept but unshown
 * ones slotted in, then the last kept compaction moved to the head of the context, and marks last,
 * because the moves shift positions. Rows carry entry numbers of the index, and numbers past its
 * end are dropped. The final comparison tells whether the context came through in its own order.
 */
#include "import/row_plan.hpp"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace vindo::import {

namespace {

bool is_kind(const JournalIndex& index, std::uint32_t e, JournalKind kind)
{
    return e < index.entries.size() && index.entries[e].kind == static_cast<std::uint8_t>(kind);
}

std::optional<std::size_t> position_of(const std::vector<RowPlanItem>& plan, std::uint32_t record)
{
    for (std::size_t i = 0; i < plan.size(); ++i)
        if (plan[i].record == record)
            return i;
    return std::nullopt;
}

} // namespace

RowPlan plan_imported_rows(const JournalIndex& index)
{
    // The context: what the model kept and may replay.
    std::vector<std::uint32_t> context;
    for (auto e : index.kept)
        if (e < index.entries.size() && index.entries[e].replay && !is_kind(index, e, JournalKind::Branch))
            context.push_back(e);
    std::unordered_set<std::uint32_t> in_context(context.begin(), context.end());
    std::optional<std::uint32_t> summary;
    // Later compactions overwrite earlier ones, so the last in the context becomes the summary.
    for (auto e : context)
        if (is_kind(index, e, JournalKind::Compaction))
            summary = e;

    RowPlan result;
    auto& plan = result.items;
    std::unordered_set<std::uint32_t> planned;
    bool after_edit = false;
    for (auto e : index.shown) {
        if (e >= index.entries.size())
            continue;
        const auto& entry = index.entries[e];
        if (entry.kind == static_cast<std::uint8_t>(JournalKind::Branch)) {
            // The flag waits for the next message: records of other kinds in between are planned
            // without using it up.
            after_edit = true;
            continue;
        }
        if (entry.aside)
            continue;
        RowPlanItem item { .record = e };
        if (entry.kind == static_cast<std::uint8_t>(JournalKind::Message)) {
            item.edited = after_edit;
            after_edit = false;
        }
        plan.push_back(item);
        planned.insert(e);
    }

    // Kept records that were never shown go before the next kept record that was.
    for (std::size_t c = 0; c < context.size(); ++c) {
        auto u = context[c];
        if ((summary && u == *summary) || planned.contains(u))
            continue;
        // Without a later planned neighbour the record goes to the end. With context 1, 5, 6, 7
        // and rows 1, 7, record 5 lands before 7 and then 6 does too, giving 1, 5, 6, 7.
        std::size_t at = plan.size();
        for (std::size_t k = c + 1; k < context.size(); ++k) {
            if (!planned.contains(context[k]))
                continue;
            if (auto pos = position_of(plan, context[k])) {
                at = *pos;
                break;
            }
        }
        plan.insert(plan.begin() + static_cast<std::ptrdiff_t>(at), RowPlanItem { .record = u });
        planned.insert(u);
    }

    std::size_t t = 0;
    if (summary) {
        std::optional<std::size_t> old_pos = position_of(plan, *summary);
        RowPlanItem x { .record = *summary };
        if (old_pos) {
            x = plan[*old_pos];
            plan.erase(plan.begin() + static_cast<std::ptrdiff_t>(*old_pos));
        }
        // With rows 1, 2, S, 3 and context S, 2, 3, removing S leaves 1, 2, 3; the first context
        // row is 2, so the result is 1, S, 2, 3 and t is 1. Row 1 now precedes the summary and
        // gets no mark.
        std::optional<std::size_t> first;
        for (std::size_t i = 0; i < plan.size(); ++i)
            if (in_context.contains(plan[i].record)) {
                first = i;
                break;
            }
        std::size_t at = first ? *first : (old_pos ? *old_pos : plan.size());
        plan.insert(plan.begin() + static_cast<std::ptrdiff_t>(at), x);
        t = at;
    }

    for (std::size_t i = t; i < plan.size(); ++i) {
        auto& item = plan[i];
        if (is_kind(index, item.record, JournalKind::Compaction)) {
            if (!summary || item.record != *summary)
                item.as_notice = true;
        } else if (!in_context.contains(item.record)) {
            item.replay_off = true;
        }
    }

    std::vector<std::uint32_t> led;
    for (std::size_t i = t; i < plan.size(); ++i)
        if (!plan[i].as_notice && !plan[i].replay_off && in_context.contains(plan[i].record))
            led.push_back(plan[i].record);
    std::vector<std::uint32_t> expected;
    if (summary)
        expected.push_back(*summary);
    for (auto e : context)
        if (!summary || e != *summary)
            expected.push_back(e);
    // The lists can match although the summary was moved, because expected puts it first: context
    // 2, S, 3 gives S, 2, 3 on both sides. The front is therefore tested too; a summary implies a
    // non-empty context.
    result.summary_moved = led != expected || (summary && context.front() != *summary);
    return result;
}

} // namespace vindo::import
