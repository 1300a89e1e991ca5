#pragma once
// Builds companion conversation journals for tests: a header line, then records chained to the
// one before them.

#include <string>
#include <vector>

#include "import/journal.hpp"

namespace vindo::test {

inline const std::string kJournalHeader = R"({"type":"session","version":3,"id":"s","cwd":"/work"})";

class JournalText {
public:
    explicit JournalText(std::string header = kJournalHeader) { text_ = header + "\n"; }

    // One record: `fields` is the object's other members as JSON text, without braces; the id
    // and the previous record's id are added after them.
    JournalText& add(const std::string& id, const std::string& fields)
    {
        std::string line = "{" + fields;
        if (!fields.empty())
            line += ",";
        line += "\"id\":\"" + id + "\"";
        if (!prev_.empty())
            line += ",\"parentId\":\"" + prev_ + "\"";
        line += "}";
        prev_ = id;
        return raw(line);
    }
    JournalText& message(const std::string& id, const std::string& message_extra = "")
    {
        return add(id, R"("type":"message","message":{"role":"user","content":"hi")" + message_extra + "}");
    }
    JournalText& raw(const std::string& line)
    {
        text_ += line + "\n";
        return *this;
    }
    // Records after this one name `id` as their parent.
    JournalText& after(const std::string& id)
    {
        prev_ = id;
        return *this;
    }
    const std::string& str() const { return text_; }

private:
    std::string text_;
    std::string prev_;
};

inline std::vector<std::string> entry_ids(const import::JournalIndex& index, const std::vector<std::uint32_t>& list)
{
    std::vector<std::string> out;
    for (auto e : list)
        out.emplace_back(import::journal_entry_id(index, e));
    return out;
}

} // namespace vindo::test
