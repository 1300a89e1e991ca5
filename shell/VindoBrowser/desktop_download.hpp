#pragma once

#include <optional>
#include <string>

#include <webkit/webkit.h>

#include "BrowserCore/platform.hpp"

namespace vindo::browser {

browser_core::LoadError load_error_of(const GError* error, const std::string& failing_url);

// A WebKit download behind the platform interface. The destination is decided when the engine
// asks for it; the delegate answers at once (a later answer would come after the engine gave up).
class DesktopDownload final : public browser_core::Download {
public:
    explicit DesktopDownload(WebKitDownload* download);
    ~DesktopDownload() override;
    DesktopDownload(const DesktopDownload&) = delete;
    DesktopDownload& operator=(const DesktopDownload&) = delete;

    void setDelegate(browser_core::DownloadDelegate* delegate) override { delegate_ = delegate; }
    std::string sourceURL() const override;
    std::optional<std::string> destination() const override { return destination_; }
    void cancel() override;

    gboolean on_decide_destination(const char* suggested);
    void on_progress();
    void on_finished();
    void on_failed(GError* error);

private:
    WebKitDownload* download_;
    browser_core::DownloadDelegate* delegate_ = nullptr;
    std::optional<std::string> destination_;
    bool failed_ = false;
    bool ended_ = false;
};

} // namespace vindo::browser
