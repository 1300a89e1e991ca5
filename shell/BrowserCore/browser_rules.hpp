#pragma once
// Decisions about addresses that the shell takes in several places: what a typed address loads,
// which addresses a page tab may load, which origin a message or navigation comes from, how a
// terminal tab is addressed, zoom keys and download names. Pure functions of their arguments.
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vindo::browser_core {

using Url = boost::urls::url;

inline constexpr std::size_t kMaxAddressBytes = 32768;

// Parses any URI reference (a relative one parses too but passes none of the rules).
std::optional<Url> parseUrl(std::string_view text);

// The URL of the text when a page tab may load it; the letters of the text stay as they are.
std::optional<Url> navigableURL(std::string_view text);

// What the address bar loads for the submitted text: the address itself, an https address, or a
// web search for the text. Nothing for an address that names a user or a password: no tab loads
// one, and the text must not leave the machine as a search either.
std::optional<Url> urlForAddressInput(std::string_view text);

// Whether the submitted text is an address with a user name or a password in it (with or
// without its scheme typed).
bool addressInputHoldsCredentials(std::string_view text);

// The web search for the text (the endpoint's host is a build setting).
Url webSearchURL(std::string_view text);

// Only `url` must be free of credentials; the base is not examined for them.
bool sameOrigin(boost::urls::url_view url, boost::urls::url_view base);

std::optional<std::uint32_t> effectivePort(boost::urls::url_view url);

bool isTerminal(boost::urls::url_view url);

// The interface page that shows the terminal of one tab. The caller guarantees a UUID tab
// identifier and an http base with a host.
Url terminalPageURL(boost::urls::url_view terminal, std::string_view tabID, boost::urls::url_view base);

std::optional<std::string> zoomHost(boost::urls::url_view url);

// A file name for a download that names no folder.
std::string fileName(std::string_view suggested);

// Whether a navigation may be handed to another application: it must start in the main frame and
// aim at the main frame or a new window (no target frame).
bool allowsExternalOpen(bool sourceIsMainFrame, std::optional<bool> targetIsMainFrame);

// Query-item encoding of a standard URL-components builder: what a query may hold stays, and the
// separators of items ("&", "=") and "+" are encoded so the value reads back unchanged.
std::string encodeQueryItem(std::string_view text);

// The host when the URL has a non-empty one.
std::optional<std::string> hostOf(boost::urls::url_view url);

} // namespace vindo::browser_core
