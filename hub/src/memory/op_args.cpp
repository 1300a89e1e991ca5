/*
 * Turns loosely typed JSON arguments into typed values or an "invalid" error, and builds the
 * source record for an owner's write. Members are looked up through arg_member, so arguments that
 * are not an object behave as if the key were missing.
 */
#include "memory/op_args.hpp"

#include <limits>

#include "util/json.hpp"
#include "util/util.hpp"

namespace vindo::memory {

namespace {

const json* arg_member(const json& args, std::string_view key)
{
    return args.is_object() ? find_field(args, key) : nullptr;
}

} // namespace

Result<std::int64_t> memory_int_arg(const json& args, std::string_view key)
{
    const json* v = arg_member(args, key);
    // Unsigned must be tested first, because is_number_integer is also true for unsigned values.
    // 9223372036854775808 fails the bound here instead of wrapping to a negative number; 3.0 is a
    // float and matches neither branch.
    if (v && v->is_number_unsigned()) {
        auto n = v->get<std::uint64_t>();
        if (n > 0 && n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(n);
    } else if (v && v->is_number_integer()) {
        auto n = v->get<std::int64_t>();
        if (n > 0)
            return n;
    }
    return fail("invalid", std::string(key) + " must be a note id");
}

Result<std::optional<std::string>> memory_text_arg(const json& args, std::string_view key)
{
    const json* v = arg_member(args, key);
    if (!v || v->is_null())
        return std::optional<std::string>();
    if (!v->is_string())
        return fail("invalid", std::string(key) + " must be text");
    return std::optional<std::string>(v->get<std::string>());
}

Result<std::string> memory_required_text_arg(const json& args, std::string_view key)
{
    TRY_ASSIGN(std::optional<std::string> text, memory_text_arg(args, key));
    if (!text)
        return fail("invalid", "Missing " + std::string(key));
    return std::move(*text);
}

Result<std::int64_t> note_id_arg(const json& args)
{
    // A bad "id" is not rescued by "memoryId": {"id": null, "memoryId": 5} fails.
    if (arg_member(args, "id"))
        return memory_int_arg(args, "id");
    return memory_int_arg(args, "memoryId");
}

Result<bool> memory_bool_arg(
    const json& args, std::string_view key, bool absent, bool null_is_absent, const std::string& message)
{
    const json* v = arg_member(args, key);
    if (!v || (null_is_absent && v->is_null()))
        return absent;
    if (!v->is_boolean())
        return fail("invalid", message);
    return v->get<bool>();
}

json owner_provenance(const json* context)
{
    std::int64_t now = now_ms();
    // A clock before 1970 is recorded as 0.
    json out = { { "from", "owner" }, { "by", "owner" }, { "confirmed", true }, { "at", now < 0 ? 0 : now } };
    // Only these four members survive from the old source; others, such as "retired" or "curated",
    // are dropped.
    if (context && context->is_object())
        for (const char* key : { "chatId", "seq", "agent", "chatTitle" })
            if (const json* v = find_field(*context, key); v && !v->is_null())
                out[key] = *v;
    return out;
}

} // namespace vindo::memory
