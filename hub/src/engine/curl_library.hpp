#pragma once
// libcurl, opened the first time the hub needs it rather than when the program starts. With the
// libraries it brings (TLS, HTTP/2, SSH, Kerberos, LDAP, IDN, compression) it is about thirty
// shared objects, whose loading cost more than all the rest of the hub's start-up. The hub calls
// it through this table only, so vindo-hub itself names none of them.
//
// Options are set with set_option / set_multi_option, which check the value's type against the
// option's kind at compile time (the checks curl's own header does for direct calls).

#include <type_traits>

#include <curl/curl.h>

#include "util/error.hpp"

namespace vindo::net {

struct CurlLibrary {
    CURL* (*easy_init)();
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
    CURLcode (*easy_pause)(CURL*, int);
    void (*easy_cleanup)(CURL*);
    const char* (*easy_strerror)(CURLcode);
    CURLM* (*multi_init)();
    CURLMcode (*multi_setopt)(CURLM*, CURLMoption, ...);
    CURLMcode (*multi_add_handle)(CURLM*, CURL*);
    CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
    CURLMcode (*multi_socket_action)(CURLM*, curl_socket_t, int, int*);
    CURLMsg* (*multi_info_read)(CURLM*, int*);
    CURLMcode (*multi_cleanup)(CURLM*);
    const char* (*multi_strerror)(CURLMcode);
    curl_slist* (*slist_append)(curl_slist*, const char*);
    void (*slist_free_all)(curl_slist*);
};

// Opens libcurl and runs its global set-up, once per process; every call returns the first
// call's outcome. Thread-safe; the first call takes tens of milliseconds.
Result<const CurlLibrary*> load_curl_library();

// The table, for code that holds a curl handle (so the library was loaded).
const CurlLibrary& curl_library();

namespace detail {

// The kind of value an option takes, from its number (CURLOPTTYPE_*).
template <class T> constexpr bool option_value_fits(long option)
{
    using V = std::remove_cv_t<T>;
    constexpr bool is_function = std::is_pointer_v<V> && std::is_function_v<std::remove_pointer_t<V>>;
    constexpr bool is_null = std::is_null_pointer_v<V>;
    switch (option / 10000 * 10000) {
    case CURLOPTTYPE_LONG:
        return std::is_same_v<V, long>;
    case CURLOPTTYPE_OBJECTPOINT:
    case CURLOPTTYPE_BLOB:
        return (std::is_pointer_v<V> && !is_function) || is_null;
    case CURLOPTTYPE_FUNCTIONPOINT:
        return is_function || is_null;
    case CURLOPTTYPE_OFF_T:
        return std::is_same_v<V, curl_off_t>;
    default:
        return false;
    }
}

} // namespace detail

template <CURLoption Option, class T> CURLcode set_option(CURL* easy, T value)
{
    static_assert(detail::option_value_fits<T>(Option), "the value's type does not fit this curl option");
    return curl_library().easy_setopt(easy, Option, value);
}

template <CURLMoption Option, class T> CURLMcode set_multi_option(CURLM* multi, T value)
{
    static_assert(detail::option_value_fits<T>(Option), "the value's type does not fit this curl option");
    return curl_library().multi_setopt(multi, Option, value);
}

} // namespace vindo::net
