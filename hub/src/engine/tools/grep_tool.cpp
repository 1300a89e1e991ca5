// The grep workspace tool: the system's grep over the project under the agent sandbox. Output is
// consumed as it arrives, so a search with millions of matches costs only the lines the result
// shows; a stop kills grep's process group at once.

#include <csignal>

#include "engine/tools/shell_tools.hpp"
#include "engine/tools/tools.hpp"
#include "process/process_async.hpp"
#include "sandbox/policy.hpp"
#include "util/whitespace.hpp"

namespace vindo {

namespace {

constexpr std::size_t kDefaultLimit = 100;
constexpr std::size_t kMaxLimit = 2000;
// Counted in characters, not bytes.
constexpr std::size_t kLineChars = 500;
// Standard error is shown only when grep fails; a page of it is plenty.
constexpr std::size_t kErrorBytes = 64 * 1024;
constexpr const char* kExcludedDirs[]
    = { ".git", "node_modules", ".build", "target", "DerivedData", ".venv", "__pycache__" };

// An absent field, or one that is not a boolean, such as 1 or "true", counts as false.
bool flag(const json& args, const char* key)
{
    const json* v = find_field(args, key);
    return v && v->is_boolean() && v->get<bool>();
}

// The first `n` characters of UTF-8 text.
std::string first_chars(std::string_view s, std::size_t n)
{
    std::size_t i = 0, count = 0;
    while (i < s.size() && count < n) {
        const auto c = static_cast<unsigned char>(s[i]);
        // The lead byte tells the character's length, and a stray continuation byte counts as one
        // character. For "aéb" and n = 2, `i` goes from 0 to 1 to 3, so "aé" is kept whole. The
        // min below covers text that ends inside a character.
        std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        i = std::min(s.size(), i + len);
        ++count;
    }
    return std::string(s.substr(0, i));
}

// Splits grep's output into lines as it arrives, counting all of them and keeping the first
// `limit`, each only as long as the result can show.
struct LineCollector {
    std::size_t limit = kDefaultLimit;
    std::string prefix; // the search path with one trailing "/"
    // Goes on counting past `limit`, so the result can name the total.
    std::size_t count = 0;
    std::vector<std::string> kept;
    // Start of the line being read, cut at keep_bytes().
    std::string partial;
    // Needed beside `partial`, which stays empty once the limit is reached; without it an
    // unfinished last line would go uncounted.
    bool partial_started = false;

    // Room for the prefix that end_line strips, 500 characters of up to four bytes, and four spare
    // bytes: a prefix of 10 bytes gives 10 + 2000 + 4 = 2014.
    std::size_t keep_bytes() const { return prefix.size() + kLineChars * 4 + 4; }

    // Chunks may end anywhere. "x\ny" followed by "z\n" yields the lines "x" and "yz": "y" waits
    // in `partial` until its line break arrives.
    void feed(std::string_view data)
    {
        while (!data.empty()) {
            const std::size_t nl = data.find('\n');
            std::string_view piece = data.substr(0, nl);
            // The size test also keeps the subtraction below from wrapping. Bytes past the cap are
            // dropped, but the search for the line break goes on.
            if (count < limit && partial.size() < keep_bytes())
                partial.append(piece.substr(0, keep_bytes() - partial.size()));
            partial_started = true;
            if (nl == std::string_view::npos)
                return;
            end_line();
            data.remove_prefix(nl + 1);
        }
    }

    void end_line()
    {
        // Tested before the increment, so exactly the first `limit` lines are stored.
        if (count < limit) {
            std::string line = lossy_utf8(partial);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            std::string_view view = line;
            // Shows paths relative to the searched folder: with prefix "src/", "src/a.cpp:3:x"
            // becomes "a.cpp:3:x". A line that starts otherwise is left whole.
            if (view.substr(0, prefix.size()) == prefix)
                view.remove_prefix(prefix.size());
            kept.push_back(first_chars(view, kLineChars));
        }
        ++count;
        partial.clear();
        partial_started = false;
    }

    // Must be called once the output has ended, to take in a last line that has no line break.
    void finish()
    {
        if (partial_started)
            end_line();
    }
};

} // namespace

awaitable<Result<engine::Outcome>> engine::run_grep_tool(
    engine::Workspace workspace, json arguments, StopSignalPtr stop)
{
    // The waits and tests below use the signal without a null check.
    if (!stop)
        stop = new_stop_signal();
    std::string path_arg = engine::arg_str(arguments, "path");
    const std::string search = engine::expand_home(workspace, path_arg.empty() ? "." : path_arg);
    std::size_t limit = kDefaultLimit;
    if (auto l = engine::arg_u64(arguments, "limit"))
        limit = static_cast<std::size_t>(std::min<std::uint64_t>(*l, kMaxLimit));

    ChildCommand command;
    command.program = "/usr/bin/grep";
    // Recursive, with line numbers, and treating binary files as having no match.
    command.args.push_back("-rnI");
    for (const char* dir : kExcludedDirs)
        command.args.push_back(std::string("--exclude-dir=") + dir);
    if (flag(arguments, "ignoreCase"))
        command.args.push_back("-i");
    // The pattern is plain text with -F and an extended regular expression with -E.
    command.args.push_back(flag(arguments, "literal") ? "-F" : "-E");
    // With -e, a pattern that begins with '-' is not read as an option; "--" does the same for the
    // search path.
    command.args.push_back("-e");
    command.args.push_back(engine::arg_str(arguments, "pattern"));
    command.args.push_back("--");
    command.args.push_back(search);
    command.cwd = workspace.root;
    set_child_environment(command, workspace.environment);
    // There is no fallback: without a sandbox grep is not started.
    if (!workspace.sandbox)
        co_return fail("sandbox_unavailable", "grep requires an agent sandbox");
    CO_TRY_ASSIGN(ChildCommand wrapped, sandboxed_command(*workspace.sandbox, std::move(command)));
    wrapped.in = Stdio::Null;
    wrapped.out = Stdio::Pipe;
    wrapped.err = Stdio::Pipe;

    auto ex = co_await boost::asio::this_coro::executor;
    auto started = AsyncChild::start(ex, wrapped);
    if (!started)
        co_return fail("internal", "Could not run grep: " + started.error().message);
    std::unique_ptr<AsyncChild> child = std::move(*started);

    LineCollector lines;
    lines.limit = limit;
    lines.prefix = search;
    // Brings the path to exactly one trailing slash: "src" and "src//" both give "src/", and "/"
    // stays "/".
    while (!lines.prefix.empty() && lines.prefix.back() == '/')
        lines.prefix.pop_back();
    lines.prefix += "/";
    std::string errors;
    bool out_open = true, err_open = true;
    std::string buf(64 * 1024, '\0');
    // Runs until both pipes have ended, since either may close first. Both are drained together so
    // that grep cannot block on a full one.
    while (out_open || err_open) {
        auto ready = co_await race(child->wait_output(), wait_for_stop(stop));
        // The second test catches a stop that arrives together with output.
        if (ready.index() == 1 || stop->is_stopped()) {
            child->signal_group(SIGKILL);
            child.reset(); // reaps, and kills what is left of the group
            co_return fail("stopped", "Stopped");
        }
        auto which = std::get<0>(ready);
        if (!which)
            co_return fail(which.error());
        // 1 is standard output and 2 standard error; 0 names no pipe, so there is nothing left to
        // read.
        if (*which == 0)
            break;
        auto n = child->read_now(*which, buf.data(), buf.size());
        if (!n)
            co_return fail(n.error());
        // An empty optional means no data right now, so wait again. A count of zero, tested next,
        // means the pipe has ended.
        if (!*n)
            continue;
        if (**n == 0) {
            if (*which == 1) {
                out_open = false;
                child->close_stdout();
            } else {
                err_open = false;
                child->close_stderr();
            }
            continue;
        }
        // Error text past the cap is still read and then dropped, and lines past the limit are
        // still fed for the count.
        std::string_view data(buf.data(), **n);
        if (*which == 1)
            lines.feed(data);
        else if (errors.size() < kErrorBytes)
            errors.append(data.substr(0, kErrorBytes - errors.size()));
    }
    lines.finish();

    // Closed pipes do not prove that grep has exited, so this wait can be stopped too.
    auto exited = co_await race(child->wait(), wait_for_stop(stop));
    if (exited.index() == 1) {
        child.reset();
        co_return fail("stopped", "Stopped");
    }
    auto status = std::get<0>(exited);
    if (!status)
        co_return fail(status.error());
    // grep exits with 0 for matches and 1 for none, both normal here; 2 and above, or a signal, is
    // a failure.
    if (status->signal || !status->code || *status->code > 1) {
        // A cut at the byte limit may split a character: it ends at the last whole one.
        std::size_t end = errors.size();
        if (end == kErrorBytes)
            while (end > 0 && (static_cast<unsigned char>(errors[end - 1]) & 0xC0) == 0x80)
                --end;
        if (end > 0 && end == kErrorBytes && static_cast<unsigned char>(errors[end - 1]) >= 0xC0)
            --end;
        std::string text(trim_ascii_space(lossy_utf8(std::string_view(errors).substr(0, end))));
        if (text.empty())
            text = status->signal ? "grep was ended by signal " + std::to_string(*status->signal)
                                  : "grep failed with exit status " + std::to_string(status->code.value_or(-1));
        // Returned as an Outcome with the error flag set, not through fail(), so grep's own
        // message, such as a bad pattern, becomes the tool's text.
        co_return engine::Outcome { std::move(text), nullptr, true };
    }

    std::string shown;
    for (std::size_t i = 0; i < lines.kept.size(); ++i) {
        if (i)
            shown += "\n";
        shown += lines.kept[i];
    }
    if (lines.kept.empty())
        shown = "No matches.";
    // With the default limit and 2500 matching lines this adds "[100 of 2500 matches shown]".
    if (lines.count > limit)
        shown += "\n[" + std::to_string(limit) + " of " + std::to_string(lines.count) + " matches shown]";
    json details { { "count", lines.count }, { "path", engine::relative_display_path(workspace.root, search) } };
    co_return engine::Outcome { std::move(shown), std::move(details), false };
}

} // namespace vindo
