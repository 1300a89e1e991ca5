/*
 * Checks a chat's engine word by exact, case-sensitive comparison and returns an empty result, or
 * an "invalid" failure that names the accepted forms.
 */
#include "store/engine_word.hpp"

namespace vindo {

Result<void> validate_engine(std::string_view engine)
{
    if (engine == "vindo")
        return {};
    if (engine.starts_with("acp:")) {
        auto id = engine.substr(4);
        // A bare "acp:" leaves an empty id and fails.
        bool ok = !id.empty() && id.size() <= 128;
        for (char c : id) {
            if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
                ok = false;
        }
        if (ok)
            return {};
    }
    return fail("invalid", "Engine must be vindo or acp:<agent id>");
}

} // namespace vindo
