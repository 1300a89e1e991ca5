#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <libsoup/soup.h>

#include "BrowserCore/favicon_request.hpp"

namespace vindo::browser {

inline constexpr int kIconSide = 32;
// No page icon is drawn from a larger image: decoding one would take a second and a gigabyte.
inline constexpr int kIconMaxDeclaredSide = 4096;

// An HTTP session for page icons, with the wait for the next bytes as its time-out.
SoupSession* make_icon_session();
// Runs the icon request over the session: the request decides, after the head and after every
// piece of the body, whether the download goes on; the whole download ends with a time-out error
// once `overall` has passed.
void fetch_icon(SoupSession* session, std::shared_ptr<browser_core::FaviconRequest> request,
    std::chrono::milliseconds overall = browser_core::kFaviconResourceTimeout);
// The first image of the bytes redrawn as a 32 by 32 PNG (stretched to fill); nothing when the
// bytes are no image or the image declares a side larger than kIconMaxDeclaredSide.
std::optional<std::string> icon_png(const std::string& bytes);
// icon_png on a worker thread; `done` runs on the calling thread's main context.
void icon_png_async(std::string bytes, std::function<void(std::optional<std::string>)> done);

} // namespace vindo::browser
