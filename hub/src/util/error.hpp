/*
 * Carries failures as values instead of exceptions. A function builds an error with fail(), which
 * converts to whatever Result it returns, and a caller passes it on with the TRY macros, which
 * leave the function early on an error and otherwise go on, the ASSIGN forms moving the value out.
 * The plain macros use return and the CO_ ones co_return, so each pair fits only its own kind of
 * function.
 */
#pragma once
// The hub's one error value and the Result type every fallible operation returns.

#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace vindo {

struct ApiError {
    std::string code;
    std::string message;

    bool operator==(const ApiError&) const = default;
};

// A Result that a caller drops draws a compiler warning, because of nodiscard on the type.
template <class T> class [[nodiscard]] Result : public tl::expected<T, ApiError> {
public:
    using Base = tl::expected<T, ApiError>;
    using Base::Base;
    // Inherited constructors leave out the base's own copy and move constructors, so these two let
    // a plain tl::expected become a Result.
    Result(const Base& b)
        : Base(b)
    {
    }
    Result(Base&& b)
        : Base(std::move(b))
    {
    }
};

// The return type names no value type, so the same call serves every Result<T>: `return
// fail("invalid", "Missing name")` works for a Result<std::string> or a Result<int>.
inline tl::unexpected<ApiError> fail(std::string code, std::string message)
{
    return tl::unexpected<ApiError>(ApiError { std::move(code), std::move(message) });
}

inline tl::unexpected<ApiError> fail(ApiError e)
{
    return tl::unexpected<ApiError>(std::move(e));
}

// Conversions used across the hub.
ApiError api_error(const std::string& code, const std::string& message);
ApiError api_error_owned(const std::string& code, std::string message);
ApiError invalid_error(std::string message);
ApiError json_error(const std::string& cause);
// An io error carries the operating system's own wording of errno.
ApiError io_error(int err);
ApiError io_error_text(std::string text);

} // namespace vindo

#define VINDO_CAT2(a, b) a##b
#define VINDO_CAT(a, b) VINDO_CAT2(a, b)

// Statement macros: propagate the error of a Result to the caller. Never use GNU statement
// expressions around co_await: g++ 12 miscompiles them.
#define TRY(expr)                                                                                                      \
    do {                                                                                                               \
        auto&& vindo_try_r = (expr);                                                                                   \
        if (!vindo_try_r)                                                                                              \
            return ::tl::unexpected<::vindo::ApiError>(std::move(vindo_try_r).error());                                \
    } while (0)

// Not wrapped in do/while, because `lhs` may declare a variable that must outlive the macro. It is
// therefore several statements and needs braces under an if.
#define TRY_ASSIGN_IMPL(tmp, lhs, expr)                                                                                \
    auto&& tmp = (expr);                                                                                               \
    if (!tmp)                                                                                                          \
        return ::tl::unexpected<::vindo::ApiError>(std::move(tmp).error());                                            \
    lhs = std::move(*tmp)

// The line number in the temporary's name lets several uses share a scope, but two on one line
// would clash. A top-level comma in `lhs`, as in a two-argument template type, splits the macro's
// arguments.
#define TRY_ASSIGN(lhs, expr) TRY_ASSIGN_IMPL(VINDO_CAT(vindo_try_, __LINE__), lhs, expr)

// Holds the Result by value, where TRY binds a reference: a named variable passed here is copied,
// not moved from.
#define CO_TRY(expr)                                                                                                   \
    do {                                                                                                               \
        auto vindo_try_r = (expr);                                                                                     \
        if (!vindo_try_r)                                                                                              \
            co_return ::tl::unexpected<::vindo::ApiError>(std::move(vindo_try_r).error());                             \
    } while (0)

#define CO_TRY_ASSIGN_IMPL(tmp, lhs, expr)                                                                             \
    auto tmp = (expr);                                                                                                 \
    if (!tmp)                                                                                                          \
        co_return ::tl::unexpected<::vindo::ApiError>(std::move(tmp).error());                                         \
    lhs = std::move(*tmp)

#define CO_TRY_ASSIGN(lhs, expr) CO_TRY_ASSIGN_IMPL(VINDO_CAT(vindo_try_, __LINE__), lhs, expr)
