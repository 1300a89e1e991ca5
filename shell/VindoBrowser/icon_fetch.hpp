#pragma once

#include <memory>
#include <optional>
#include <string>

#include <libsoup/soup.h>

#include "BrowserCore/favicon_request.hpp"

namespace vindo::browser {

// An HTTP session for page icons, with the request's time-outs.
SoupSession* make_icon_session();
// Runs the icon request over the session: the request decides, after the head and after every
// piece of the body, whether the download goes on.
void fetch_icon(SoupSession* session, std::shared_ptr<browser_core::FaviconRequest> request);
// The first image of the bytes redrawn as a 32 by 32 PNG (stretched to fill); nothing when the
// bytes are no image.
std::optional<std::string> icon_png(const std::string& bytes);

} // namespace vindo::browser
