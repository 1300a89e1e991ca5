#pragma once
// Owner questions: changes that wait on the owner's call, stored on every note they concern, with
// choices whose edits say what happens to which note.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "memory/note.hpp"

namespace vindo::memory {

struct Edit {
    std::int64_t id = 0;
    std::optional<std::string> status;
    std::optional<std::string> kind;
    std::optional<std::string> topic;
    std::optional<std::string> text;
    bool confirm = false;
};

json edit_to_json(const Edit& edit);
// None when the value is not a readable edit.
std::optional<Edit> edit_from_json(const json& value);

json make_owner_question(const std::string& text, const std::vector<std::pair<std::string, std::vector<Edit>>>& choices,
    const std::vector<std::int64_t>& ids, const std::string& by);
json review_question(std::int64_t id);
// The question's "qid" when it is a string; none otherwise.
std::optional<std::string> question_qid(const json& question);
Result<std::vector<MemoryNote>> open_questions(Db& db);
Result<std::vector<MemoryNote>> notes_with_question(DbConn& conn, const std::string& qid);
Result<std::vector<std::int64_t>> clear_question(DbConn& conn, const std::string& qid);

struct ChoiceApplied {
    std::vector<std::int64_t> ids;
    bool core_changed = false;
};
Result<ChoiceApplied> apply_owner_choice(Db& db, std::int64_t id, std::size_t choice);

} // namespace vindo::memory
