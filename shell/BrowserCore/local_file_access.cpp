/*
 * Reduces a file URL to a text without query or fragment, which grant stores and allows looks up;
 * any other scheme, or none, yields nothing and so is neither granted nor allowed.
 */
#include "BrowserCore/local_file_access.hpp"

#include <algorithm>
#include <cctype>

namespace vindo::browser_core {

std::optional<Url> LocalFileAccess::normalized(boost::urls::url_view url)
{
    if (!url.has_scheme())
        return std::nullopt;
    std::string scheme(url.scheme());
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
        [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (scheme != "file")
        return std::nullopt;
    Url out(url);
    out.remove_query();
    out.remove_fragment();
    // Resolves dot segments, so /a/b/../c.html and /a/c.html give the same entry.
    out.normalize_path();
    return out;
}

void LocalFileAccess::grant(boost::urls::url_view url)
{
    if (auto normal = normalized(url))
        documents.insert(std::string(normal->buffer()));
}

bool LocalFileAccess::allows(boost::urls::url_view url) const
{
    auto normal = normalized(url);
    return normal && documents.contains(std::string(normal->buffer()));
}

} // namespace vindo::browser_core
