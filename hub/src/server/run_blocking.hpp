#pragma once
// Runs blocking work (SQLite reads, file access) for a request and hands back its value, or
// nothing when the work ended without one.

#include <exception>
#include <optional>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

namespace vindo::server {

template <class F>
boost::asio::awaitable<std::optional<std::invoke_result_t<F&>>> run_blocking_result(F fn)
{
    try {
        co_return fn();
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
}

} // namespace vindo::server
