// The import's reader of the companion's conversation journals, and the typed line readers it
// and the conversion use.
//
// What must hold:
// - a line that any of the typed readers accepts is one JSON object without a key given twice
//   (nlohmann's event parser is the oracle), and a line that is not one is refused;
// - an index that the reader returns points only at whole lines of the file: every entry's
//   bytes read back with read_journal_record are one line, its id is the one found for it, and
//   the conversation lists name entries that exist.

#include <sys/mman.h>
#include <unistd.h>

#include "import/journal.hpp"
#include "import/journal_json.hpp"
#include "import/journal_records.hpp"
#include "support.hpp"

namespace {

using namespace vindo::import;

int journal_fd()
{
    static int fd = ::memfd_create("journal", MFD_CLOEXEC);
    FUZZ_CHECK(fd >= 0);
    return fd;
}

void write_journal(std::string_view text)
{
    int fd = journal_fd();
    FUZZ_CHECK(::ftruncate(fd, 0) == 0);
    FUZZ_CHECK(::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()));
}

std::vector<std::string_view> lines_of(std::string_view text)
{
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto nl = text.find('\n');
        lines.push_back(text.substr(0, nl));
        if (nl == std::string_view::npos)
            break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

void check_line(JournalLineReader& reader, std::string_view line)
{
    const fuzz::JsonFacts facts = fuzz::json_facts(line);
    const bool readable = facts.valid && facts.object && !facts.duplicate_key;
    JournalHeader header;
    RecordHead head;
    if (reader.header(line, header))
        FUZZ_CHECK(readable);
    if (reader.head(line, head))
        FUZZ_CHECK(readable);
    if (read_message_record(line))
        FUZZ_CHECK(readable);
    if (read_compaction_record(line))
        FUZZ_CHECK(readable);
    RecordTail tail;
    if (reader.tail(line, tail))
        FUZZ_CHECK(readable);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text = fuzz::as_text(data, size);
    auto lines = lines_of(text);
    JournalLineReader reader;
    for (auto line : lines)
        check_line(reader, line);

    // The session the file must belong to: the id its header names.
    std::string session;
    for (auto line : lines) {
        if (line.empty())
            continue;
        JournalHeader header;
        if (reader.header(line, header) && header.id)
            session = *header.id;
        break;
    }
    write_journal(text);
    const std::string path = "/proc/self/fd/" + std::to_string(journal_fd());
    std::uint64_t last_done = 0;
    auto index = read_journal(path, session, [&](std::uint64_t done, std::uint64_t total) {
        FUZZ_CHECK(done >= last_done && done <= total && total == size);
        last_done = done;
    });
    if (!index) {
        FUZZ_CHECK(!index.error().code.empty() && !index.error().message.empty());
        return 0;
    }
    FUZZ_CHECK(index->session_id == session);
    FUZZ_CHECK(index->bytes_read <= size);
    FUZZ_CHECK(index->entries.size() <= index->record_count);
    std::string buffer;
    for (std::uint32_t e = 0; e < index->entries.size(); ++e) {
        const auto& entry = index->entries[e];
        FUZZ_CHECK(entry.offset + entry.length < size);
        FUZZ_CHECK(entry.offset == 0 || text[entry.offset - 1] == '\n');
        FUZZ_CHECK(text[entry.offset + entry.length] == '\n');
        FUZZ_CHECK(read_journal_record(journal_fd(), entry.offset, entry.length, buffer).has_value());
        FUZZ_CHECK(buffer == text.substr(entry.offset, entry.length));
        FUZZ_CHECK(buffer.find('\n') == std::string::npos);
        std::string_view id = journal_entry_id(*index, e);
        FUZZ_CHECK(!id.empty() && id.size() <= 4096);
        // An id given twice stands for its later record.
        auto found = find_journal_entry(*index, id);
        FUZZ_CHECK(found && journal_entry_id(*index, *found) == id && *found >= e);
        if (entry.kind == static_cast<std::uint8_t>(JournalKind::Message)) {
            auto message = read_message_record(buffer);
            (void)message;
        } else if (entry.kind == static_cast<std::uint8_t>(JournalKind::Compaction)) {
            auto compaction = read_compaction_record(buffer);
            (void)compaction;
        }
    }
    for (auto e : index->shown)
        FUZZ_CHECK(e < index->entries.size());
    for (auto e : index->kept)
        FUZZ_CHECK(e < index->entries.size());
    if (index->state) {
        FUZZ_CHECK(index->state->offset + index->state->length < size);
        FUZZ_CHECK(index->state->key == "data" || index->state->key == "nativeState");
    }
    return 0;
}
