// The memory the kept model contexts hold once their chats are idle: 32 chats of 10,000 rows
// (about 6.6 MB each in hub.db), each read as a turn reads it and then left as a run leaves it.
// Printed: what the kept lists count as holding, and this process's resident memory above what it
// held before the reads, first with no bound (every chat's list kept, as a cache counted in chats
// kept them) and then with the bound in bytes the kept lists keep to.
//   bench_kept_contexts

#include <malloc.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "store/context_cache.hpp"
#include "store/db.hpp"
#include "store/rows.hpp"

namespace {

constexpr int kChats = 32;
constexpr int kRows = 10000;

[[noreturn]] void die(const std::string& why)
{
    std::fprintf(stderr, "bench_kept_contexts: %s\n", why.c_str());
    std::exit(1);
}

double resident_mib()
{
    std::ifstream status("/proc/self/status");
    for (std::string key; status >> key;) {
        double value = 0;
        if (key == "VmRSS:" && status >> value)
            return value / 1024.0;
    }
    return 0;
}

// A chat of kRows rows of about 640 bytes: questions and answers of text.
void fill(vindo::Db& db, const std::string& chat)
{
    auto r = vindo::with_transaction(db, [&](vindo::DbConn& c) -> vindo::Result<void> {
        TRY_ASSIGN(vindo::Statement chat_row,
            c.prepare("INSERT INTO chats(id, created_at, updated_at, activity_at, last_seq) VALUES (?1, 0, 0, 0, ?2)"));
        chat_row.bind(1, chat).bind(2, static_cast<std::int64_t>(kRows));
        TRY(chat_row.run());
        TRY_ASSIGN(vindo::Statement rows,
            c.prepare("WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < ?2) "
                      "INSERT INTO rows(chat_id, seq, kind, status, created_at, updated_at, body) "
                      "SELECT ?1, i, CASE WHEN i % 2 THEN 'user' ELSE 'assistant' END, 'done', 0, 0, "
                      "json_object('text', 'message number ' || i || ' ' || printf('%.600c', 'w')) FROM s"));
        rows.bind(1, chat).bind(2, static_cast<std::int64_t>(kRows));
        return rows.run();
    });
    if (!r)
        die(r.error().message);
}

} // namespace

int main()
{
    std::string folder = (std::filesystem::temp_directory_path() / "vindo-bench-kept.XXXXXX").string();
    if (!mkdtemp(folder.data()))
        die("cannot make a folder");
    {
        auto opened = vindo::open_database(folder + "/hub.db");
        if (!opened)
            die(opened.error().message);
        auto db = *opened;
        for (int c = 0; c < kChats; ++c)
            fill(*db, "chat" + std::to_string(c));
        const double disk_mib
            = static_cast<double>(std::filesystem::file_size(folder + "/hub.db")) / kChats / 1048576.0;
        malloc_trim(0);
        const double idle = resident_mib();
        vindo::set_kept_context_limit(*db, SIZE_MAX);
        for (int c = 0; c < kChats; ++c) {
            const std::string chat = "chat" + std::to_string(c);
            auto kept = vindo::read_model_context_cached(*db, chat);
            if (!kept || (*kept)->size() != static_cast<std::size_t>(kRows))
                die("the context read failed");
            // The turn ends: its run lets the list go.
            kept->reset();
            vindo::release_context(*db, chat);
        }
        std::printf(
            "%d chats of %d rows, %.1f MB each in hub.db, each read once and left idle\n", kChats, kRows, disk_mib);
        malloc_trim(0);
        std::printf("no bound:       kept lists %4.0f MiB counted, resident memory above idle %4.0f MiB\n",
            static_cast<double>(vindo::kept_context_bytes(*db)) / 1048576.0, resident_mib() - idle);
        vindo::set_kept_context_limit(*db, vindo::kKeptContextBytes);
        malloc_trim(0);
        std::printf("bound %.0f MiB:  kept lists %4.0f MiB counted, resident memory above idle %4.0f MiB\n",
            static_cast<double>(vindo::kKeptContextBytes) / 1048576.0,
            static_cast<double>(vindo::kept_context_bytes(*db)) / 1048576.0, resident_mib() - idle);
    }
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return 0;
}
