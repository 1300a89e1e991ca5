#pragma once
// Failing a benchmark by throwing, so that whatever the program started (a hub process, a peer)
// is ended on the way out by its owner's destructor.

#include <stdexcept>
#include <string>
#include <utility>

#include "util/error.hpp"

namespace vindo::bench {

[[noreturn]] inline void die(const std::string& why)
{
    throw std::runtime_error(why);
}

template <class T> T must(Result<T> r, const char* what)
{
    if (!r)
        die(std::string(what) + ": " + r.error().message);
    return std::move(*r);
}

} // namespace vindo::bench
