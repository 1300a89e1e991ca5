#pragma once
// The text a search finds a row by, from the row's kind and body.

#include <cstddef>
#include <string>
#include <string_view>

#include "store/db.hpp"
#include "util/json_fwd.hpp"

namespace vindo {

class BlobReader;

// The text a person would search for in a row of this kind (may be empty).
std::string row_search_text(const std::string& kind, const json& body);
// Whether rows of this kind can have search text at all.
bool kind_has_text(const std::string& kind);

// How much of a stored body is read at a time when its search text is taken from it.
constexpr std::size_t kBodyPiece = 64 * 1024;

// row_search_text of the body as stored (of null when it is no JSON), read `piece` bytes at a time
// in one pass that keeps only what the text takes, without building the document: a reply row's
// body holds its calls' arguments twice over, many times the text it is found by.
std::string body_search_text(const std::string& kind, std::string_view body, std::size_t piece = kBodyPiece);
// The same for the body of the row `bodies` has open, read from its stored pages.
Result<std::string> stored_search_text(BlobReader& bodies, const std::string& kind);

} // namespace vindo
