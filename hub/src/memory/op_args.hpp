#pragma once
// The argument readers every "memory." operation of the interface uses, and the provenance that
// an owner's write gives a note.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/json_fwd.hpp"

namespace vindo::memory {

// A JSON integer above 0 that fits in a signed 64-bit integer; else ("invalid", "<key> must be a
// note id"), also when the key is missing.
Result<std::int64_t> memory_int_arg(const json& args, std::string_view key);
// A string; a missing key or null is absent; any other type: ("invalid", "<key> must be text").
Result<std::optional<std::string>> memory_text_arg(const json& args, std::string_view key);
// As memory_text_arg, but absent fails with ("invalid", "Missing <key>"); an empty string passes.
Result<std::string> memory_required_text_arg(const json& args, std::string_view key);
// "id" when the key is present with any value, else "memoryId".
Result<std::int64_t> note_id_arg(const json& args);
// A member that must be true or false when given: absent gives `absent`; null is absent only when
// `null_is_absent`; anything else fails with ("invalid", `message`).
Result<bool> memory_bool_arg(
    const json& args, std::string_view key, bool absent, bool null_is_absent, const std::string& message);

// {"from": "owner", "by": "owner", "confirmed": true, "at": now} plus "chatId", "seq", "agent" and
// "chatTitle" copied from `context` (the note's current source) where it holds them non-null.
json owner_provenance(const json* context);

} // namespace vindo::memory
