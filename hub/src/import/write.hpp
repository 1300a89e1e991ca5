#pragma once
// Writes one companion chat as a hub chat: read and plan the journal, insert the chat as
// 'importing', append its rows in bounded batches, then open it. A chat that fails or is
// cancelled half-way is deleted again, so no half-written chat stays.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "import/catalog.hpp"
#include "import/convert.hpp"
#include "store/chats.hpp"
#include "util/error.hpp"

namespace vindo {
struct Hub;
}

namespace vindo::import {

inline constexpr std::size_t kImportBatchRows = 500;
inline constexpr std::size_t kImportBatchBytes = 4194304;

struct ChatToWrite {
    std::string journal;
    std::uint64_t size = 0;
    std::string draft;
    std::optional<std::string> parent_id;
    std::optional<std::string> task_name;
    std::optional<std::string> project_id;
    std::optional<std::string> connection_id;
    CompanionSession session;
};

struct ImportedChat {
    Chat chat;
    std::vector<std::string> notes;
    std::uint64_t rows = 0;
};

using ImportProgressFn = std::function<void(double fraction)>;

Result<ImportedChat> write_imported_chat(
    Hub& hub, const ChatToWrite& entry, const CancelFlag& cancel, const ImportProgressFn& progress);
Result<void> append_imported_rows(Hub& hub, const std::string& chat_id, const std::vector<ImportedRow>& rows);

// The writer's automatic checkpoint threshold while an import writes chats, and back.
void raise_wal_autocheckpoint(Hub& hub);
void restore_wal_autocheckpoint(Hub& hub);

// "off" -> "none", "max" -> "xhigh", "default" or nothing -> none, others unchanged.
std::optional<std::string> effort_from_thinking(const std::optional<std::string>& level);

} // namespace vindo::import
