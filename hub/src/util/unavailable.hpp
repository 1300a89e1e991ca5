#pragma once
// The answer of a client operation whose subsystem is not part of this build yet.

#include <string>

#include "util/error.hpp"

namespace vindo {

// ("unavailable", "<feature> is not available yet").
inline ApiError feature_unavailable(const std::string& feature)
{
    return ApiError { "unavailable", feature + " is not available yet" };
}

} // namespace vindo
