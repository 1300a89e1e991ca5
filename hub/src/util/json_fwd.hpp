#pragma once
// The hub's JSON types by name only, for headers that pass them without looking inside; the full
// library (and the helpers) come with util/json.hpp.

#include <nlohmann/json_fwd.hpp>

namespace vindo {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

} // namespace vindo
