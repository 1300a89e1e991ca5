/*
 * Serves one tool request per run: JSON is read from standard input, turned into a `Workspace` and
 * a tool name, executed, and answered as one JSON outcome on standard output. The names `hash`,
 * `evidence`, `file_text` and `instructions` are queries handled directly. Any other name must
 * appear in the workspace tool definitions and pass their argument check. A malformed request
 * makes the run return an error without writing a reply, while a tool that fails still produces a
 * reply marked as an error.
 */
#include "engine/tools/work_tool.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/util.hpp"

extern char** environ;

namespace vindo::engine {

namespace {

constexpr std::size_t kMaxRequestBytes = 64 * 1024 * 1024;
constexpr std::size_t kMaxEvidenceBytes = 16 * 1024 * 1024;
// Also the default of `file_text`; a request's `limit` can lower it but not raise it.
constexpr std::size_t kMaxFileTextBytes = 262144;
constexpr std::size_t kMaxEvidencePaths = 32;

ApiError work_tool_error(const std::string& code, const std::string& message)
{
    return ApiError { code, message };
}

ChildEnvironment process_environment()
{
    ChildEnvironment env;
    // `environ` itself can be null, for example after `clearenv`, hence the test of `e` before
    // `*e`.
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        // Only the first `=` separates, so `A=b=c` becomes `A` with the value `b=c`.
        auto eq = entry.find('=');
        if (eq == std::string_view::npos)
            continue;
        env.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    return env;
}

// Reads standard input to its end, but never more than the limit and one byte.
Result<std::string> read_request()
{
    TRY_ASSIGN(std::string data, read_at_most(STDIN_FILENO, kMaxRequestBytes));
    // The one byte read past the limit is what tells an oversized request from one of exactly 64
    // MiB, which is accepted.
    if (data.size() > kMaxRequestBytes)
        return fail(work_tool_error("invalid", "Filesystem request exceeds 64 MiB"));
    return data;
}

Result<void> write_reply(const std::string& text)
{
    return write_all(STDOUT_FILENO, text);
}

bool is_white_space(unsigned char c)
{
    // The range covers tab, line feed, vertical tab, form feed and carriage return. Unlike
    // `isspace`, the result does not depend on the locale.
    return c == ' ' || (c >= 0x09 && c <= 0x0D);
}

// Unicode white space other than ASCII, as UTF-8 byte length at `i`, or 0.
std::size_t unicode_space_at(std::string_view s, std::size_t i)
{
    // Reads past the end give 0, which matches none of the patterns, so a sequence cut off at the
    // end needs no bounds check.
    auto b = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
    unsigned c = b(i);
    // U+0085 and U+00A0; the tests below cover U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F,
    // U+205F and U+3000.
    if (c == 0xC2 && (b(i + 1) == 0x85 || b(i + 1) == 0xA0))
        return 2;
    if (c == 0xE1 && b(i + 1) == 0x9A && b(i + 2) == 0x80)
        return 3;
    if (c == 0xE2 && b(i + 1) == 0x80
        && ((b(i + 2) >= 0x80 && b(i + 2) <= 0x8A) || b(i + 2) == 0xA8 || b(i + 2) == 0xA9 || b(i + 2) == 0xAF))
        return 3;
    if (c == 0xE2 && b(i + 1) == 0x81 && b(i + 2) == 0x9F)
        return 3;
    if (c == 0xE3 && b(i + 1) == 0x80 && b(i + 2) == 0x80)
        return 3;
    return 0;
}

// Splits a plain command into words; nullopt for an open quote.
std::optional<std::vector<std::string>> split_words(std::string_view command)
{
    std::vector<std::string> words;
    std::string current;
    bool in_word = false;
    std::size_t i = 0;
    while (i < command.size()) {
        unsigned char c = static_cast<unsigned char>(command[i]);
        std::size_t sp = is_white_space(c) ? 1 : unicode_space_at(command, i);
        if (sp) {
            // Empty words, such as a lone `""`, are dropped, so each word returned has a first
            // character for `evidence_candidates` to inspect.
            if (in_word && !current.empty())
                words.push_back(current);
            current.clear();
            in_word = false;
            i += sp;
            continue;
        }
        // Quoted text joins the word around it: `"a b"c` is the single word `a bc`. Everything up
        // to the matching quote is literal, which holds because `evidence_candidates` has already
        // turned away commands with backslashes, `$` or backticks.
        if (c == '\'' || c == '"') {
            auto close = command.find(static_cast<char>(c), i + 1);
            if (close == std::string_view::npos)
                return std::nullopt;
            current.append(command.substr(i + 1, close - i - 1));
            in_word = true;
            i = close + 1;
            continue;
        }
        current.push_back(static_cast<char>(c));
        in_word = true;
        ++i;
    }
    if (in_word && !current.empty())
        words.push_back(current);
    return words;
}

} // namespace

Result<std::string> read_tool_file(const std::string& path, std::size_t limit)
{
    TRY_ASSIGN(OpenedFile file, open_for_reading(path));
    if (S_ISDIR(file.mode))
        return fail(io_error(EISDIR));
    // Refuses pipes, sockets and devices, which have no fixed content and could block the read or
    // never end.
    if (!S_ISREG(file.mode))
        return fail(io_error_text("Not a regular file"));
    TRY_ASSIGN(std::string out,
        read_at_most(file.fd.get(), limit, std::min<std::size_t>(static_cast<std::size_t>(file.size), limit)));
    // Judged by the bytes actually read, not by the reported size, so a file that grows in the
    // meantime is still caught.
    if (out.size() > limit)
        return fail(io_error_text("File is larger than " + std::to_string(limit) + " bytes"));
    return out;
}

// Gives null instead of an error when the file cannot be read. `evidence_query` leaves such files
// out, while `hash_query` passes the null on as its details. The hash covers the raw bytes; only
// the path is converted for JSON.
json file_evidence(const std::string& path)
{
    auto bytes = read_bounded_file(path, kMaxEvidenceBytes);
    if (!bytes)
        return nullptr;
    return json { { "path", lossy_utf8(path) }, { "hash", sha256_hex(*bytes) } };
}

Outcome hash_query(const json& args)
{
    return Outcome { "", file_evidence(arg_str(args, "path")), false };
}

Result<Outcome> file_text_query(const json& args)
{
    std::size_t limit = kMaxFileTextBytes;
    if (auto l = arg_u64(args, "limit"); l && *l < kMaxFileTextBytes)
        limit = static_cast<std::size_t>(*l);
    TRY_ASSIGN(std::string text, read_bounded_file(arg_str(args, "path"), limit));
    // The text travels back inside a JSON string, which cannot carry arbitrary bytes.
    if (!is_utf8(text))
        return fail("invalid", "Evidence is not UTF-8 text");
    return Outcome { std::move(text), nullptr, false };
}

// Guesses which files a simple command printed, preferring no answer to a wrong one. The paths
// come back as typed; resolving them is left to `evidence_query`.
std::vector<std::string> evidence_candidates(const std::string& command)
{
    std::vector<std::string> out;
    // Any of these characters can mean pipes, redirection, expansion or several commands, which
    // plain word splitting cannot follow. They are refused even inside quotes, so `cat 'a;b'`
    // gives nothing.
    if (command.find_first_of("\\\n<>;`|$&") != std::string::npos)
        return out;
    auto words = split_words(command);
    if (!words || words->empty())
        return out;
    // Reduces `/bin/cat` to `cat`.
    std::string program = (*words)[0];
    if (auto slash = program.rfind('/'); slash != std::string::npos)
        program = program.substr(slash + 1);
    std::vector<std::string> candidates;
    if (program == "cat") {
        for (std::size_t i = 1; i < words->size(); ++i)
            if ((*words)[i][0] != '-')
                candidates.push_back((*words)[i]);
    } else if (program == "head" || program == "tail" || program == "sed") {
        // Only the last word is taken, because earlier ones may be option values or a script: `sed
        // -n 1,5p f` gives `f`. For `head -n 5` the candidate is `5`, which `evidence_query` drops
        // unless a file of that name can be read.
        if (words->size() > 1 && words->back()[0] != '-')
            candidates.push_back(words->back());
    }
    // The cap counts candidates before patterns are removed. A word such as `*.c` is skipped
    // because the shell would have expanded it, and its matches are not known here.
    for (std::size_t i = 0; i < candidates.size() && i < kMaxEvidencePaths; ++i)
        if (candidates[i].find_first_of("*?[]") == std::string::npos)
            out.push_back(std::move(candidates[i]));
    return out;
}

Outcome evidence_query(const Workspace& ws, const json& args)
{
    json list = json::array();
    for (const std::string& c : evidence_candidates(arg_str(args, "command"))) {
        json evidence = file_evidence(expand_home(ws, c));
        if (!evidence.is_null())
            list.push_back(std::move(evidence));
    }
    return Outcome { "", json { { "knowledgeEvidence", list } }, false };
}

// Failures leave by two routes. A missing root, an unknown tool or arguments that do not fit come
// back as an error result, while a failure of the query or tool itself becomes an `Outcome` with
// the error flag.
Result<Outcome> handle_work_tool_request(const json& request, const WorkToolServices& services)
{
    const json* root = request.is_object() ? find_field(request, "root") : nullptr;
    if (!root || !root->is_string())
        return fail(work_tool_error("invalid", "Missing workspace"));
    Workspace ws;
    ws.root = root->get<std::string>();
    // Taken from this process, so `~/` in a tool path follows the HOME the helper was started
    // with.
    ws.environment = process_environment();
    const json* ro = find_field(request, "readOnly");
    // With `readOnly` true, `write` and `edit` are missing from the definitions used below and are
    // answered as unknown tools.
    ws.read_only = ro && ro->is_boolean() && ro->get<bool>();
    const json* name_field = find_field(request, "name");
    std::string name = name_field && name_field->is_string() ? name_field->get<std::string>() : std::string();
    const json* args_field = find_field(request, "args");
    // Absent arguments become null: the queries then see empty strings, and the argument check
    // refuses null for every filesystem tool.
    json args = args_field ? *args_field : json(nullptr);

    Result<Outcome> result = Outcome {};
    if (name == "hash") {
        result = hash_query(args);
    } else if (name == "evidence") {
        result = evidence_query(ws, args);
    } else if (name == "file_text") {
        result = file_text_query(args);
    } else if (name == "instructions") {
        if (!services.compose_instructions) {
            result = fail("internal", "Instructions are not available in this helper");
        } else {
            std::optional<std::string> project, home;
            if (const json* p = find_field(args, "project"); p && p->is_string())
                project = p->get<std::string>();
            if (const json* h = find_field(args, "home"); h && h->is_string())
                home = h->get<std::string>();
            // The keys let the hub use the text again, without another helper, while they hold.
            std::vector<FileKey> seen;
            // Composing fills `seen`, so it has to finish before the keys are turned into JSON.
            std::string text = services.compose_instructions(project, home, arg_str(args, "extra"), true, &seen);
            result = Outcome { std::move(text), json { { "keys", file_keys_json(seen) } }, false };
        }
    } else {
        auto defs = workspace_tool_definitions(ws.read_only);
        auto def = std::find_if(defs.begin(), defs.end(), [&](const ToolDef& d) { return d.name == name; });
        if (def == defs.end())
            return fail(work_tool_error("invalid", "Unknown filesystem tool"));
        TRY(check_tool_arguments(def->parameters, args));
        // `grep`, and `bash` when not read-only, pass the lookup because they are defined, but
        // they have no branch here and get the refusal at the end.
        if (name == "read")
            result = read_tool(ws, args);
        else if (name == "ls")
            result = ls_tool(ws, args);
        else if (name == "find")
            result = find_tool(ws, args);
        else if (name == "write")
            result = write_tool(ws, args);
        else if (name == "edit")
            result = edit_tool(ws, args);
        else
            result = Outcome { "This helper accepts only filesystem tools", nullptr, true };
    }
    // Turned into an outcome so that `run_work_tool` still writes a reply with the message.
    if (!result)
        return Outcome { result.error().message, nullptr, true };
    return result;
}

// Each step returns early on failure, and writing comes last, so standard output receives nothing
// from here unless a complete outcome exists.
Result<void> run_work_tool(const WorkToolServices& services)
{
    TRY_ASSIGN(std::string bytes, read_request());
    TRY_ASSIGN(json request, parse_json(bytes));
    TRY_ASSIGN(Outcome outcome, handle_work_tool_request(request, services));
    return write_reply(outcome_json(outcome));
}

} // namespace vindo::engine
