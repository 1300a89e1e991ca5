// Words to full-text queries, ranked search with the project's notes first, and near-duplicates.

#include <gtest/gtest.h>

#include "memory/note.hpp"
#include "memory/search.hpp"
#include "memory/words.hpp"
#include "store/hub.hpp"
#include "store/projects.hpp"
#include "support/test_hub.hpp"

namespace vindo::memory {
namespace {

using test::TestHub;

MemoryNote insert_note(Db& db, std::string topic, std::string text, std::string body = "", std::string scope = "",
    std::string status = "active")
{
    NewNote note { "knowledge", std::move(topic), std::move(text), std::move(status), json::object(), {} };
    auto inserted = with_transaction(db, [&](DbConn& c) { return insert_memory_note(c, note, body, scope); });
    EXPECT_TRUE(inserted) << inserted.error().message;
    return *inserted;
}

std::vector<std::int64_t> ids_of(const std::vector<MemoryNote>& notes)
{
    std::vector<std::int64_t> ids;
    for (const auto& n : notes)
        ids.push_back(n.id);
    return ids;
}

TEST(SearchTerms, WordsBecomePrefixTerms)
{
    EXPECT_FALSE(search_terms("a . - ! x"));
    EXPECT_EQ(*search_terms("well-known 42"), "\"well\"* OR \"known\"* OR \"42\"*");
    EXPECT_EQ(*search_terms("Decisions"), "(\"decisions\"* OR \"decis\"*)");
    EXPECT_EQ(*search_terms("\u00c9COLES"), "(\"\u00e9coles\"* OR \"\u00e9cole\"*)");
    std::string twenty;
    for (int i = 0; i < 20; ++i)
        twenty += "w" + std::to_string(i) + " ";
    auto terms = *search_terms(twenty);
    EXPECT_NE(terms.find("\"w15\"*"), std::string::npos);
    EXPECT_EQ(terms.find("\"w16\"*"), std::string::npos);
}

TEST(Search, RanksTopicFirstAndPutsTheProjectFirst)
{
    TestHub t;
    test::TempHome folder;
    auto project = create_project(t.hub(), folder.str(), std::nullopt);
    ASSERT_TRUE(project);
    const std::string scope = "project:" + project->id;
    auto in_body = insert_note(t.db(), "Misc", "Nothing here", "the zebras runbook");
    auto in_topic = insert_note(t.db(), "Zebra", "Nothing here");
    auto retired = insert_note(t.db(), "Zebra", "Old", "", "", "retired");
    std::vector<std::int64_t> local;
    for (int i = 0; i < 3; ++i)
        local.push_back(insert_note(t.db(), "Notes", "deploy step " + std::to_string(i), "", scope).id);
    for (int i = 0; i < 7; ++i)
        insert_note(t.db(), "Notes", "deploy elsewhere " + std::to_string(i));

    auto ranked = search_memory_notes(t.hub(), "ZEBRAS", std::nullopt, { "active" }, 2, std::nullopt);
    ASSERT_TRUE(ranked) << ranked.error().message;
    EXPECT_EQ(ids_of(*ranked), (std::vector<std::int64_t> { in_topic.id, in_body.id }));

    auto first = search_memory_notes(t.hub(), "deploy", std::nullopt, { "active" }, 8, project->id);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->size(), 8u);
    auto all = ids_of(*first);
    std::vector<std::int64_t> head(all.begin(), all.begin() + 3);
    std::sort(head.begin(), head.end());
    EXPECT_EQ(head, local);
    for (std::size_t i = 3; i < first->size(); ++i)
        EXPECT_EQ((*first)[i].scope, "");

    auto any_status = search_memory_notes(t.hub(), "old", std::nullopt, { "bogus" }, 8, std::nullopt);
    EXPECT_EQ(ids_of(*any_status), (std::vector<std::int64_t> { retired.id }));
    EXPECT_EQ(search_memory_notes(t.hub(), "!", std::nullopt, {}, 8, std::nullopt).error().message,
        "The query needs at least one word");
}

TEST(NearDuplicates, WordKeysAndTheBestCandidate)
{
    EXPECT_EQ(note_word_set("Uses SQLite databases."), note_word_set("use sqlite database"));
    EXPECT_EQ(note_word_set("Databases class bus users"), (WordSet { "bus", "class", "datab", "user" }));
    EXPECT_TRUE(note_word_set("Go UI a the").empty());
    EXPECT_FALSE(is_near_duplicate(note_word_set("Go UI"), "Go UI"));
    EXPECT_TRUE(is_near_duplicate(
        note_word_set("alpha bravo charlie"), "alpha bravo charlie delta echo foxtrot golf hotel india juliet"));
    EXPECT_FALSE(is_near_duplicate(note_word_set("alpha bravo"), "alpha bravo charlie delta"));

    TestHub t;
    insert_note(t.db(), "Editor", "Prefers vim keybindings everywhere");
    auto later = insert_note(t.db(), "editor", "Prefers vim keybindings everywhere");
    insert_note(t.db(), "Editor", "Prefers vim keybindings everywhere", "", "", "retired");
    auto found = find_duplicate_note(t.db(), "EDITOR", "prefers Vim keybinding everywhere!", "");
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->id, later.id);
    EXPECT_FALSE(*find_duplicate_note(t.db(), "Editor", "Prefers vim keybindings everywhere", "project:x"));
}

} // namespace
} // namespace vindo::memory
