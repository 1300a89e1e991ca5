#pragma once
// A quick look at a companion session's journal without reading it whole: where it lies, its
// size, its message count, its working folder and its model binding. Every read is bounded and
// nothing here fails its caller: what cannot be read is left out of the preview.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "import/catalog.hpp"
#include "util/json.hpp"

namespace vindo::import {

struct SessionPreview {
    std::optional<std::uint64_t> rows;
    std::optional<std::string> cwd;
    std::optional<json> binding; // an object
    std::uint64_t bytes = 0;
};

// The session's journal inside `root` (never through a link that leads out of it), as built
// from the root rather than in canonical form.
std::optional<std::string> session_journal_path(const std::string& root, const CompanionSession& session);
std::optional<SessionPreview> preview_session(const std::string& root, const CompanionSession& session);

// The first two complete, non-empty lines within the first MiB, each parsed as JSON.
std::pair<std::optional<json>, std::optional<json>> read_journal_head(const std::string& journal);
// The `<journal>.meta` sidecar, when it is at most 64 MiB and valid JSON.
std::optional<json> read_session_meta(const std::string& journal);
std::optional<std::uint64_t> count_journal_rows(
    const std::string& journal, std::uint64_t size, const std::optional<json>& meta);
std::optional<json> read_session_binding(
    const std::string& journal, const std::optional<json>& second, const std::optional<json>& meta);

} // namespace vindo::import
