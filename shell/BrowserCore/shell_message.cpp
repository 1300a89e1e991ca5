/*
 * Checks incoming script messages, and holds and encodes outgoing ones. bridgeAccepts judges where
 * a message came from; ShellMessage::parse then looks up what its type needs and refuses it unless
 * those fields are present and within their limits, so the controller can dereference tabID and
 * url without checking again. In the other direction, PendingMessages keeps a bounded queue until
 * take empties it, and receiveScript turns one JSON message into a script call.
 */
#include "BrowserCore/shell_message.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/utext.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace vindo::browser_core {
namespace {

using json = nlohmann::json;

// An absent or non-string value fails just like a long one, so a true result lets the caller read
// the key as a string. The limit is inclusive and counts characters, not bytes.
bool textAtMost(const json& body, const char* key, std::size_t limit)
{
    auto it = body.find(key);
    return it != body.end() && it->is_string() && characterCount(it->get_ref<const std::string&>()) <= limit;
}

enum class Needs { nothing, tab, tabAndUrl, pageText, title, notify };

// A type missing from this table is refused by parse and never reaches handleShellMessage, so a
// new message type needs an entry here as well as a branch there.
std::optional<Needs> requirements(std::string_view type)
{
    if (type == "ready" || type == "address.focus")
        return Needs::nothing;
    if (type == "tab.open" || type == "tab.show" || type == "tab.navigate")
        return Needs::tabAndUrl;
    if (type == "tab.park" || type == "tab.close" || type == "tab.back" || type == "tab.forward" || type == "tab.reload"
        || type == "tab.stop")
        return Needs::tab;
    if (type == "page.empty")
        return Needs::pageText;
    if (type == "window.title")
        return Needs::title;
    if (type == "notify")
        return Needs::notify;
    return std::nullopt;
}

} // namespace

bool isTabIdentifier(std::string_view text)
{
    // 32 digits and 4 dashes make 36.
    if (text.size() != 36)
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-')
                return false;
        } else if (!std::isxdigit(static_cast<unsigned char>(text[i]))) {
            return false;
        }
    }
    return true;
}

std::size_t characterCount(std::string_view text)
{
    UErrorCode status = U_ZERO_ERROR;
    UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    // Byte length stands in whenever ICU fails. It is at least the character count, so a limit can
    // only become stricter.
    if (U_FAILURE(status))
        return text.size();
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !it) {
        utext_close(ut);
        return text.size();
    }
    it->setText(ut, status);
    std::size_t count = 0;
    if (U_SUCCESS(status)) {
        it->first();
        // Each step ends one character: "ab" has boundaries 0, 1 and 2, first() sits on 0, and two
        // steps give 2. Empty text gives 0.
        while (it->next() != icu::BreakIterator::DONE)
            ++count;
    } else {
        count = text.size();
    }
    utext_close(ut);
    return count;
}

std::optional<ShellMessage> ShellMessage::parse(const json& body)
{
    if (!body.is_object())
        return std::nullopt;
    auto type = body.find("type");
    if (type == body.end() || !type->is_string())
        return std::nullopt;
    ShellMessage message;
    message.type = type->get<std::string>();
    // A tabId or url of the wrong type is left unset here; the message is refused further down
    // only if its type needs that field.
    if (auto id = body.find("tabId"); id != body.end() && id->is_string())
        message.tabID = id->get<std::string>();
    if (auto url = body.find("url"); url != body.end() && url->is_string())
        message.url = navigableURL(url->get_ref<const std::string&>());

    auto needs = requirements(message.type);
    if (!needs)
        return std::nullopt;
    switch (*needs) {
    case Needs::nothing:
        break;
    case Needs::tabAndUrl:
        if (!message.url)
            return std::nullopt;
        // These types need a valid tab identifier as well as the URL.
        [[fallthrough]];
    case Needs::tab:
        if (!message.tabID || !isTabIdentifier(*message.tabID))
            return std::nullopt;
        break;
    case Needs::pageText:
        if (!textAtMost(body, "text", kMaxPageEmptyText))
            return std::nullopt;
        break;
    case Needs::title:
        if (!textAtMost(body, "title", kMaxWindowTitle))
            return std::nullopt;
        break;
    case Needs::notify:
        // All three keys must be present, though each may be empty, and the limit applies to each
        // one separately.
        for (const char* key : { "title", "body", "tag" })
            if (!textAtMost(body, key, kMaxNotifyText))
                return std::nullopt;
        break;
    }
    message.fields = body;
    return message;
}

bool bridgeAccepts(const ScriptMessageSource& source, const std::optional<Url>& base)
{
    if (!source.fromUIWebView || !source.mainFrame || !base || !source.frameURL)
        return false;
    // Origins are compared on parsed URLs, so a frame URL that does not parse is refused.
    auto frame = parseUrl(*source.frameURL);
    return frame && sameOrigin(*frame, *base);
}

// A capacity of 0 is raised to 1; otherwise push would hand every message straight back.
PendingMessages::PendingMessages(std::size_t capacity)
    : capacity_(std::max<std::size_t>(capacity, 1))
{
}

std::vector<json> PendingMessages::push(json message)
{
    // A held summary of the same tab is stale once a newer one comes; the newer one takes the place
    // at the end so it still follows everything posted before it.
    if (message.is_object() && message.value("type", "") == "tab.updated") {
        auto tab = message.find("tabId");
        if (tab != message.end()) {
            auto stale = std::find_if(held_.begin(), held_.end(), [&](const json& held) {
                if (!held.is_object() || held.value("type", "") != "tab.updated")
                    return false;
                auto heldTab = held.find("tabId");
                return heldTab != held.end() && *heldTab == *tab;
            });
            // Erasing before the append means that a replacement in a full queue drops nothing.
            if (stale != held_.end())
                held_.erase(stale);
        }
    }
    held_.push_back(std::move(message));
    std::vector<json> dropped;
    // With capacity 2 and A, B held, pushing C returns A and leaves B, C.
    while (held_.size() > capacity_) {
        dropped.push_back(std::move(held_.front()));
        held_.pop_front();
    }
    return dropped;
}

std::vector<json> PendingMessages::take()
{
    std::vector<json> out(std::make_move_iterator(held_.begin()), std::make_move_iterator(held_.end()));
    // Moved-from elements still occupy the queue until it is cleared.
    held_.clear();
    return out;
}

std::optional<std::string> receiveScript(const json& message)
{
    std::string text;
    try {
        // Strict handling throws on invalid UTF-8, which becomes an empty result instead of an
        // altered message.
        text = message.dump(-1, ' ', false, json::error_handler_t::strict);
    } catch (const json::exception&) {
        return std::nullopt;
    }
    // A script must not end its own string context early; escaping "/" keeps "</script>" and
    // friends inert, as the platform's JSON writer does by default.
    std::string escaped;
    escaped.reserve(text.size());
    bool inString = false, escape = false;
    for (char c : text) {
        if (inString) {
            // The character after a backslash is copied unread, so an escaped quote does not end
            // the string.
            if (escape) {
                escape = false;
            } else if (c == '\\') {
                escape = true;
            } else if (c == '"') {
                inString = false;
            } else if (c == '/') {
                // The string "a/b" becomes "a\/b", which reads back as the same text.
                escaped += "\\/";
                continue;
            }
        } else if (c == '"') {
            inString = true;
        }
        escaped.push_back(c);
    }
    return "window.vindoShell?.receive(" + escaped + ")";
}

} // namespace vindo::browser_core
