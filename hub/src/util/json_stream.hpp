#pragma once
// A JSON reader that takes its text in pieces and makes each string once. It drives the same SAX
// handlers as nlohmann's reader, which keeps a second copy of every token it reads (for its error
// messages) and grows both copies by doubling: for a long reply's event or row, whose one string
// is tens of megabytes, that was three to four times the text held at once.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace vindo {

// Reads one JSON document, piece after piece, into `sax`. It accepts exactly the documents
// parse_json accepts (a leading byte-order mark, no NUL byte, no nesting deeper than
// kJsonMaxDepth) and makes the same calls nlohmann's reader would make for them. It says only
// whether a text was read: a caller that shows the reason runs nlohmann's reader for it.
class JsonPieceReader {
public:
    // `sax` must outlive the reader.
    explicit JsonPieceReader(nlohmann::json_sax<json>& sax);
    ~JsonPieceReader();
    JsonPieceReader(const JsonPieceReader&) = delete;
    JsonPieceReader& operator=(const JsonPieceReader&) = delete;

    // False once the text is known to be no document or the handler stopped; later pieces are
    // then ignored.
    bool feed(std::string_view piece);
    // The text has ended: whether it was one whole document that the handler took.
    bool finish();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The whole text at once: its strings are sized from the text before they are made, so each is
// allocated once, at its length.
bool read_json_sax(std::string_view text, nlohmann::json_sax<json>& sax);

// A handler of the readers above that also derives from this is asked, at each string value, for
// a text the caller already holds; a string value equal to it is not made, and repeated() is
// called in place of string(). For a document that repeats a long text the caller keeps (a reply's
// last events repeat its whole text), so that the text is not held twice.
class JsonHeldText {
public:
    // The text to compare the next string value with, or null.
    virtual const std::string* held_text() = 0;
    // The string value just read equals held_text().
    virtual bool repeated() = 0;

protected:
    ~JsonHeldText() = default;
};

// parse_json for a text that may repeat `held`: the first string value equal to it is left empty
// in the document, and `repeat` points to that value's string (whose address stays while the
// value is moved about, never copied), for the caller to fill; null when no value repeated it.
Result<json> parse_json_repeating(std::string_view text, const std::string& held, std::string*& repeat);

} // namespace vindo
