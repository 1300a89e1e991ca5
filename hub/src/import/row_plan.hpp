#pragma once
// Reconciles a journal's two views of one conversation (what the user saw, what the model kept)
// into one straight list of rows, with the marks that keep the model's context as it was.

#include <cstdint>
#include <vector>

#include "import/journal.hpp"

namespace vindo::import {

struct RowPlanItem {
    std::uint32_t record = 0; // entry number in the index
    bool replay_off = false; // shown, but left out of the model's context
    bool edited = false; // the first message after an edit
    bool as_notice = false; // a compaction written as a notice
};

struct RowPlan {
    std::vector<RowPlanItem> items;
    bool summary_moved = false; // the kept context could not keep its order: the summary now leads
};

RowPlan plan_imported_rows(const JournalIndex& index);

} // namespace vindo::import
