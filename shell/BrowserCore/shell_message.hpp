#pragma once
// The bridge between the hub's web interface and the shell: which script messages are taken, the
// parser of incoming messages, and the outgoing messages held until the interface is ready.
#include "BrowserCore/browser_rules.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vindo::browser_core {

inline constexpr std::size_t kMaxPageEmptyText = 16384;
inline constexpr std::size_t kMaxWindowTitle = 1024;
inline constexpr std::size_t kMaxNotifyText = 16384;

struct ShellMessage {
    std::string type;
    nlohmann::json fields; // the whole body as posted, "type" included
    std::optional<std::string> tabID; // "tabId" as sent, not normalised
    std::optional<Url> url; // "url" when navigable

    // Nothing when the body is not a known, well-formed message.
    static std::optional<ShellMessage> parse(const nlohmann::json& body);
};

// Where a script message came from, as the web view reports it.
struct ScriptMessageSource {
    bool fromUIWebView = false;
    bool mainFrame = false;
    std::optional<std::string> frameURL; // the frame request's URL, when it has one
};

// Whether a script message may be handled: from the interface's own web view and main frame,
// and from the service's origin once its base is known.
bool bridgeAccepts(const ScriptMessageSource& source, const std::optional<Url>& base);

// 8-4-4-4-12 hexadecimal digits, either case.
bool isTabIdentifier(std::string_view text);

// User-perceived characters of UTF-8 text (invalid bytes count one each).
std::size_t characterCount(std::string_view text);

// Outgoing messages held while the interface is not ready. An interface that never becomes ready
// must not make the shell grow without limit: a newer "tab.updated" replaces the one held for the
// same tab (each carries the tab's whole state), and past the capacity the oldest message is
// dropped and handed back so the caller can report it.
class PendingMessages {
public:
    static constexpr std::size_t kDefaultCapacity = 1000;
    explicit PendingMessages(std::size_t capacity = kDefaultCapacity);

    // Returns the messages dropped to make room (oldest first); empty in the usual case.
    std::vector<nlohmann::json> push(nlohmann::json message);
    // Takes every held message, oldest first, and leaves the holder empty.
    std::vector<nlohmann::json> take();
    std::size_t size() const { return held_.size(); }
    bool empty() const { return held_.empty(); }

private:
    std::size_t capacity_;
    std::deque<nlohmann::json> held_;
};

// The script that hands one message to the interface; nothing when it cannot be serialised.
std::optional<std::string> receiveScript(const nlohmann::json& message);

} // namespace vindo::browser_core
