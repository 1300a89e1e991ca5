// The find tool: a bounded folder walk and shell-style glob matching.
//
// Matching uses the classic greedy scan with one remembered star (within a part) and one
// remembered "**" (across parts). Every other pattern element consumes exactly one byte or one
// part, so resuming after the latest star is enough and the work stays proportional to pattern
// times text, where naive backtracking over several stars is exponential.

#include <algorithm>
#include <chrono>
#include <future>

#include <dirent.h>
#include <fcntl.h>

#include "engine/tools/work_tool.hpp"

#include "util/paths.hpp"
#include "util/util.hpp"

namespace vindo::engine {

namespace {

// Used when the call names no limit. A larger request is lowered to kFindMax, so 50000 becomes
// 10000.
constexpr std::size_t kFindDefault = 1000;
constexpr std::size_t kFindMax = 10000;
// Checked once after each folder, not per entry, so the folder being read is finished before the
// walk stops.
constexpr auto kFindBudget = std::chrono::seconds(20);

// Compared with the whole entry name at any depth. Such a folder can still be a result itself;
// what lies inside it is not walked.
const char* const kSkippedFolders[]
    = { ".git", "node_modules", ".build", "target", "DerivedData", ".venv", "__pycache__" };

// One pattern element. `byte` has meaning for Byte and `set` for Set. `set` is a view into the
// pattern, so the pattern's text must outlive the tokens.
struct Token {
    enum class Kind { Byte, Any, Set, Star } kind;
    char byte = 0;
    std::string_view set;
};

// Turns a pattern into elements in order: "a[bc]*" gives Byte 'a', Set "bc", Star.
std::vector<Token> tokenize(std::string_view pattern)
{
    std::vector<Token> tokens;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        char c = pattern[i];
        if (c == '*') {
            tokens.push_back({ Token::Kind::Star, 0, {} });
        } else if (c == '?') {
            tokens.push_back({ Token::Kind::Any, 0, {} });
        } else if (c == '[') {
            // A set needs a closing bracket and at least one byte inside. Otherwise the '[' stands
            // for itself: "[]" becomes the two bytes '[' and ']', and "[ab" becomes three.
            auto close = pattern.find(']', i + 1);
            if (close != std::string_view::npos && close > i + 1) {
                tokens.push_back({ Token::Kind::Set, 0, pattern.substr(i + 1, close - i - 1) });
                // The loop's own ++i then steps past the closing bracket.
                i = close;
            } else {
                tokens.push_back({ Token::Kind::Byte, '[', {} });
            }
        } else {
            tokens.push_back({ Token::Kind::Byte, c, {} });
        }
    }
    return tokens;
}

bool token_matches(const Token& t, char c)
{
    switch (t.kind) {
    case Token::Kind::Byte:
        return t.byte == c;
    case Token::Kind::Any:
        return true;
    case Token::Kind::Set:
        // Membership is a plain byte search in the bracket text, so "[a-c]" accepts 'a', '-' and
        // 'c'.
        return t.set.find(c) != std::string_view::npos;
    case Token::Kind::Star:
        // The matcher handles a star before it asks here; a star consumes no byte of its own.
        return false;
    }
    return false;
}

} // namespace

// "a*b" against "acbb": 'a' matches and the star is remembered with resume = 1. 'c' fails, so
// resume becomes 2; 'b' matches but the pattern is used up with one byte left, so resume becomes
// 3, and the last 'b' ends both together.
bool glob_match_segment(std::string_view pattern, std::string_view name)
{
    auto tokens = tokenize(pattern);
    std::size_t p = 0, n = 0;
    std::size_t star = std::string::npos, resume = 0;
    while (n < name.size()) {
        if (p < tokens.size() && tokens[p].kind == Token::Kind::Star) {
            star = p++;
            resume = n;
        } else if (p < tokens.size() && token_matches(tokens[p], name[n])) {
            ++p;
            ++n;
        } else if (star != std::string::npos) {
            // Lets the star take one more byte and retries what follows it. `resume` only grows,
            // which bounds the number of retries.
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    // The name is used up, so what remains of the pattern may only be stars, which can match
    // nothing. An empty name therefore matches "" and "*".
    while (p < tokens.size() && tokens[p].kind == Token::Kind::Star)
        ++p;
    return p == tokens.size();
}

bool glob_match_from(const std::vector<std::string_view>& pattern, const std::vector<std::string_view>& path)
{
    std::size_t p = 0, n = 0;
    std::size_t star = std::string::npos, resume = 0;
    while (n < path.size()) {
        if (p < pattern.size() && pattern[p] == "**") {
            star = p++;
            resume = n;
        } else if (p < pattern.size() && glob_match_segment(pattern[p], path[n])) {
            ++p;
            ++n;
        } else if (star != std::string::npos) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == "**")
        ++p;
    return p == pattern.size();
}

bool glob_matches(std::string_view pattern, std::string_view path)
{
    while (pattern.size() >= 2 && pattern.compare(0, 2, "./") == 0)
        pattern.remove_prefix(2);
    auto pattern_parts = split_path(pattern);
    auto path_parts = split_path(path);
    if (pattern_parts.empty())
        return false;
    // A pattern of one part is tested against the last part of the path alone, so "*.cpp" finds
    // "src/a/b.cpp" at any depth. A lone "**" goes to the general matcher, where it spans all
    // parts.
    if (pattern_parts.size() == 1 && pattern_parts[0] != "**") {
        if (path_parts.empty())
            return false;
        return glob_match_segment(pattern_parts[0], path_parts.back());
    }
    return glob_match_from(pattern_parts, path_parts);
}

// Depth first with an explicit stack, so deep trees do not use up the call stack. Matches directly
// in a folder come before those in its subfolders, and the subfolder pushed last is walked first:
// the contents of "b" come before those of "a".
FindWalk find_walk_task(const std::string& base, const std::string& pattern, std::size_t limit)
{
    FindWalk walk;
    auto start = std::chrono::steady_clock::now();
    // Each entry: the folder's path on disk and its path relative to the base.
    std::vector<std::pair<std::string, std::string>> stack;
    stack.emplace_back(base, "");
    while (!stack.empty()) {
        // Moved out before the pop, because the later emplace_back calls may reallocate the stack
        // while both strings are still needed.
        auto [folder, relative] = std::move(stack.back());
        stack.pop_back();
        DIR* dir = ::opendir(folder.c_str());
        // A folder that cannot be opened, the base included, adds nothing and the walk goes on.
        if (dir) {
            // The folder is read to its end and closed before any match or early return, so one
            // handle is open at a time. readdir promises no order; the sort makes the results
            // repeatable.
            std::vector<std::pair<std::string, bool>> entries;
            while (dirent* e = ::readdir(dir)) {
                std::string_view name = e->d_name;
                if (name == "." || name == "..")
                    continue;
                bool is_dir = entry_is_directory(::dirfd(dir), e->d_name, e->d_type);
                entries.emplace_back(std::string(name), is_dir);
            }
            ::closedir(dir);
            std::sort(entries.begin(), entries.end());
            for (const auto& [name, is_dir] : entries) {
                // Matching and display use this readable form, while `disk` below keeps the raw
                // bytes, so a folder whose name is not valid UTF-8 can still be opened.
                std::string rel = relative.empty() ? lossy_utf8(name) : relative + "/" + lossy_utf8(name);
                if (glob_matches(pattern, rel)) {
                    // The slash marks a folder in the results; the pattern was matched without it.
                    walk.paths.push_back(is_dir ? rel + "/" : rel);
                    // Reaching the limit counts as stopping early, even if no further path would
                    // have matched.
                    if (walk.paths.size() >= limit) {
                        walk.stopped_early = true;
                        return walk;
                    }
                }
                if (is_dir && std::none_of(std::begin(kSkippedFolders), std::end(kSkippedFolders), [&](const char* s) {
                        return name == s;
                    })) {
                    // Keeps a base of "/" from giving "//usr".
                    std::string disk = folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
                    stack.emplace_back(std::move(disk), std::move(rel));
                }
            }
        }
        if (std::chrono::steady_clock::now() - start > kFindBudget) {
            walk.stopped_early = true;
            return walk;
        }
    }
    return walk;
}

Result<Outcome> find_tool(const Workspace& ws, const json& args)
{
    std::string folder = arg_str(args, "path");
    if (folder.empty())
        folder = ".";
    std::string base = expand_home(ws, folder);
    std::size_t limit = kFindDefault;
    if (auto l = arg_u64(args, "limit"))
        limit = static_cast<std::size_t>(std::min<std::uint64_t>(*l, kFindMax));
    std::string pattern = arg_str(args, "pattern");
    FindWalk walk;
    // get() waits for the walk, so the captured references stay valid, and it rethrows here
    // whatever the walk threw.
    try {
        // The walk runs as its own job so a failure inside it cannot take the helper down silently.
        walk = std::async(std::launch::async, [&] { return find_walk_task(base, pattern, limit); }).get();
    } catch (...) {
        return fail("internal", "find stopped unexpectedly");
    }
    std::string output;
    for (std::size_t i = 0; i < walk.paths.size(); ++i) {
        if (i > 0)
            output += "\n";
        output += walk.paths[i];
    }
    if (walk.paths.empty())
        output = "No paths match.";
    // Added to either text: a walk that runs out of time without a match gives "No paths match."
    // followed by "[Stopped after 0 results]".
    if (walk.stopped_early)
        output += "\n[Stopped after " + std::to_string(walk.paths.size()) + " results]";
    json details = { { "path", relative_display_path(ws.root, base) }, { "count", walk.paths.size() } };
    return Outcome { std::move(output), std::move(details), false };
}

} // namespace vindo::engine
