/*
 * Resolves libcurl's functions at run time into a table of pointers and keeps the outcome, good or
 * bad, in one function-local static. The order is fixed: open the shared object, look up each
 * symbol, then run the global set-up. Both public functions read that static: load_curl_library
 * turns a stored error into a failed Result, while curl_library aborts on one, so the first must
 * have succeeded before the second is used.
 */
#include "engine/curl_library.hpp"

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include <dlfcn.h>

namespace vindo::net {

namespace {

// The name the library's own package installs it under; its ABI has not changed since version 7.16.
constexpr const char* kLibraryName = "libcurl.so.4";

// The table counts only while `error` is empty; after a failed lookup it is partly filled and the
// remaining pointers are null.
struct Loaded {
    CurlLibrary table {};
    std::optional<ApiError> error;
};

// F is deduced from the destination, so the cast takes the signature declared there; dlsym checks
// no types. On failure `into` is left as it was.
template <class F> bool find_symbol(void* handle, const char* name, F& into, std::string& missing)
{
    void* symbol = ::dlsym(handle, name);
    if (!symbol) {
        missing = name;
        return false;
    }
    into = reinterpret_cast<F>(symbol);
    return true;
}

Loaded open_library()
{
    Loaded loaded;
    // Kept open for the life of the process; its symbols stay out of the global scope.
    void* handle = ::dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        loaded.error = ApiError { "internal",
            std::string("The HTTP client could not load ") + kLibraryName + ": " + (why ? why : "unknown error") };
        return loaded;
    }
    CurlLibrary& t = loaded.table;
    CURLcode (*global_init)(long) = nullptr;
    std::string missing;
    // The && chain stops at the first failed lookup, so `missing` names that symbol: without
    // curl_easy_pause, four lookups succeed and the message ends in "curl_easy_pause".
    bool found = find_symbol(handle, "curl_global_init", global_init, missing)
        && find_symbol(handle, "curl_easy_init", t.easy_init, missing)
        && find_symbol(handle, "curl_easy_setopt", t.easy_setopt, missing)
        && find_symbol(handle, "curl_easy_getinfo", t.easy_getinfo, missing)
        && find_symbol(handle, "curl_easy_pause", t.easy_pause, missing)
        && find_symbol(handle, "curl_easy_cleanup", t.easy_cleanup, missing)
        && find_symbol(handle, "curl_easy_strerror", t.easy_strerror, missing)
        && find_symbol(handle, "curl_multi_init", t.multi_init, missing)
        && find_symbol(handle, "curl_multi_setopt", t.multi_setopt, missing)
        && find_symbol(handle, "curl_multi_add_handle", t.multi_add_handle, missing)
        && find_symbol(handle, "curl_multi_remove_handle", t.multi_remove_handle, missing)
        && find_symbol(handle, "curl_multi_socket_action", t.multi_socket_action, missing)
        && find_symbol(handle, "curl_multi_info_read", t.multi_info_read, missing)
        && find_symbol(handle, "curl_multi_cleanup", t.multi_cleanup, missing)
        && find_symbol(handle, "curl_multi_strerror", t.multi_strerror, missing)
        && find_symbol(handle, "curl_slist_append", t.slist_append, missing)
        && find_symbol(handle, "curl_slist_free_all", t.slist_free_all, missing);
    if (!found) {
        loaded.error = ApiError { "internal",
            std::string("The HTTP client could not use ") + kLibraryName + ": it has no " + missing };
        return loaded;
    }
    if (CURLcode code = global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK)
        loaded.error = ApiError { "internal",
            std::string("The HTTP client could not be set up (curl error ") + std::to_string(code) + ")" };
    return loaded;
}

const Loaded& loaded_library()
{
    // Threads that race here wait for one initialisation. A failure is kept as well, so nothing is
    // retried until the process restarts.
    static const Loaded loaded = open_library();
    return loaded;
}

} // namespace

Result<const CurlLibrary*> load_curl_library()
{
    const Loaded& loaded = loaded_library();
    if (loaded.error)
        return fail(*loaded.error);
    return &loaded.table;
}

const CurlLibrary& curl_library()
{
    const Loaded& loaded = loaded_library();
    // Only code holding a handle the library made gets here.
    if (loaded.error)
        std::abort();
    return loaded.table;
}

} // namespace vindo::net
