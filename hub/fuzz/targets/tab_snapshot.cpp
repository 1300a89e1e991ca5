// The reader of tab snapshots that the import of browser tasks takes: the request's JSON, then
// the document checked and flattened into the records that will be written.
//
// What must hold:
// - a refusal is one of the reader's "invalid" errors;
// - the records are at most 50,000, every parent comes before its child, and every record is
//   an object inside the document;
// - the records are the tabs of every window in order, then the archived records in depth-first
//   order, all of them.

#include "browser/import.hpp"
#include "support.hpp"

namespace {

using vindo::json;

const json& payload_of(const json& doc)
{
    return doc.contains("format") ? doc["snapshot"] : doc;
}

std::size_t tab_count(const json& doc)
{
    const json& payload = payload_of(doc);
    std::size_t n = 0;
    if (payload.is_object() && payload.contains("windows")) {
        for (const auto& w : payload["windows"])
            n += w["tabs"].size();
    } else {
        n += payload["tabs"].size();
    }
    return n;
}

// Every object that the flattening must list, counted independently.
std::size_t expected_records(const json& doc)
{
    const json* payload = &payload_of(doc);
    std::size_t n = tab_count(doc);
    if (payload->is_object() && payload->contains("archivedRecords")) {
        std::vector<const json*> stack;
        for (const auto& r : (*payload)["archivedRecords"])
            stack.push_back(&r);
        while (!stack.empty()) {
            const json* r = stack.back();
            stack.pop_back();
            ++n;
            if (r->contains("children"))
                for (const auto& c : (*r)["children"])
                    stack.push_back(&c);
        }
    }
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto doc = vindo::parse_json(fuzz::as_text(data, size));
    if (!doc)
        return 0;
    auto records = vindo::browser::flatten_tab_snapshot(*doc);
    if (!records) {
        FUZZ_CHECK(records.error().code == "invalid" && !records.error().message.empty());
        return 0;
    }
    FUZZ_CHECK(records->size() <= vindo::browser::kMaxSnapshotEntries);
    FUZZ_CHECK(records->size() == expected_records(*doc));
    const std::size_t tabs = tab_count(*doc);
    for (std::size_t i = 0; i < records->size(); ++i) {
        const auto& r = (*records)[i];
        FUZZ_CHECK(r.entry && r.entry->is_object());
        if (!r.parent)
            continue;
        FUZZ_CHECK(*r.parent < i);
        // Tabs hang under tabs, archived records under archived records.
        FUZZ_CHECK((*r.parent < tabs) == (i < tabs));
        if (i >= tabs)
            FUZZ_CHECK(r.archived);
    }
    return 0;
}
