/*
 * Turns a JSON tab snapshot into one flat list of records, in which a parent stands before its
 * children and is named by its index in that list. Size, format and version are checked first,
 * then the tabs of the windows are appended, then the archived records with their nested children.
 * The first bad entry ends the call with an error, so the caller gets no partial list.
 */
#include "browser/import.hpp"

namespace vindo::browser {

namespace {

constexpr std::string_view kFormat = "vindo-tree-style-tab-snapshot";

ApiError too_many()
{
    return invalid_error("Snapshot exceeds 50,000 tabs");
}

} // namespace

Result<std::vector<SnapshotRecord>> flatten_tab_snapshot(const json& snapshot)
{
    if (dump_json(snapshot).size() > kMaxSnapshotBytes)
        return fail(invalid_error("Snapshot exceeds 32 MB"));
    if (!snapshot.is_object())
        return fail(invalid_error("Invalid snapshot"));
    const json* payload = &snapshot;
    // A "format" key marks a wrapper whose tabs sit one level down under "snapshot"; without the
    // key the object is itself the payload. The version has to be a JSON integer, so 2.0 and "2"
    // are refused.
    if (snapshot.contains("format")) {
        const json& format = snapshot["format"];
        const json* version = find_field(snapshot, "version");
        bool version_two = version && version->is_number_integer() && version->get<std::int64_t>() == 2;
        if (!format.is_string() || format.get_ref<const std::string&>() != kFormat || !version_two)
            return fail(invalid_error("Unsupported VindoTabs snapshot format"));
        payload = find_field(snapshot, "snapshot");
        if (!payload)
            return fail(invalid_error("Missing snapshot payload"));
    }

    std::vector<const json*> windows;
    const json* listed = find_field(*payload, "windows");
    if (listed) {
        if (!listed->is_array())
            return fail(invalid_error("Invalid snapshot windows"));
        for (const auto& w : *listed)
            windows.push_back(&w);
    } else {
        // Without a window list the payload counts as a single window and must carry "tabs"
        // itself.
        windows.push_back(payload);
    }

    std::vector<SnapshotRecord> records;
    for (const json* window : windows) {
        const json* tabs = find_field(*window, "tabs");
        if (!tabs || !tabs->is_array())
            return fail(invalid_error("Snapshot window has no tabs"));
        if (records.size() + tabs->size() > kMaxSnapshotEntries)
            return fail(too_many());
        const std::size_t first = records.size();
        for (std::size_t k = 0; k < tabs->size(); ++k) {
            const json& tab = (*tabs)[k];
            if (!tab.is_object())
                return fail(invalid_error("Invalid snapshot tab"));
            SnapshotRecord record;
            // This points into `snapshot` instead of copying, so the caller must keep that JSON
            // alive and unchanged while it uses the records.
            record.entry = &tab;
            if (const json* parent = find_field(tab, "parentIndex"); parent && !parent->is_null()) {
                // parentIndex counts within the window, while record.parent counts within the
                // whole list. If the window starts at record 5, parentIndex 1 becomes 6. Requiring
                // an index below k also rules out cycles.
                auto index = uint_value(parent);
                if (!index || *index >= k)
                    return fail(invalid_error("Snapshot parent must precede its child"));
                record.parent = first + *index;
            }
            if (const json* vindo = find_field(tab, "vindo"); vindo && vindo->is_object()) {
                const json* archived = find_field(*vindo, "archived");
                record.archived = archived && archived->is_boolean() && archived->get<bool>();
            }
            records.push_back(record);
        }
    }

    if (payload->is_object() && payload->contains("archivedRecords")) {
        const json& archive = (*payload)["archivedRecords"];
        if (!archive.is_array())
            return fail(invalid_error("Invalid archived records"));
        // Depth-first pre-order with an explicit stack, so deep nesting cannot exhaust the stack.
        std::vector<std::pair<const json*, std::optional<std::size_t>>> stack;
        // Pushed in reverse because the last entry is popped first: A with children a1 and a2,
        // followed by B, comes out as A, a1, a2, B.
        for (auto it = archive.rbegin(); it != archive.rend(); ++it)
            stack.emplace_back(&*it, std::nullopt);
        while (!stack.empty()) {
            auto [record, parent] = stack.back();
            stack.pop_back();
            if (!record->is_object())
                return fail(invalid_error("Invalid archive record"));
            if (records.size() >= kMaxSnapshotEntries)
                return fail(too_many());
            records.push_back(SnapshotRecord { parent, record, true });
            // The children carry this index as their parent, so it is taken right after the push.
            const std::size_t self = records.size() - 1;
            if (const json* children = find_field(*record, "children")) {
                if (!children->is_array())
                    return fail(invalid_error("Invalid archive children"));
                for (auto it = children->rbegin(); it != children->rend(); ++it)
                    stack.emplace_back(&*it, self);
            }
        }
    }
    return records;
}

} // namespace vindo::browser
