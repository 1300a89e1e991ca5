#pragma once
// The local files the shell itself loaded into one page tab: the page may move between exactly
// those files (any query or fragment of them) and no others.
#include "BrowserCore/browser_rules.hpp"

#include <set>
#include <string>

namespace vindo::browser_core {

struct LocalFileAccess {
    std::set<std::string> documents; // normalised file URLs

    static std::optional<Url> normalized(boost::urls::url_view url);
    void grant(boost::urls::url_view url);
    bool allows(boost::urls::url_view url) const;
};

} // namespace vindo::browser_core
