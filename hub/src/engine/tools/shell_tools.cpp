/*
 * Carries out workspace tool calls: the name and arguments are checked first, then the call goes
 * to grep, to bash or to the sandboxed file helper. A bash call first collects evidence about the
 * files a plain reading command names, then starts the command in the sandbox and reads both pipes
 * until they close, the deadline passes or a stop arrives. Each piece of output is decoded per
 * stream, passed to the live sink and added to one bounded buffer. After the exit, the reply is
 * built from the end of that buffer, and longer output goes to a file.
 */
#include "engine/tools/shell_tools.hpp"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>

#include <boost/asio/this_coro.hpp>

#include "engine/tools/file_tool_async.hpp"
#include "engine/tools/work_tool.hpp"
#include "process/process_async.hpp"
#include "util/util.hpp"

namespace vindo::engine {

namespace {

constexpr std::size_t kReadChunk = 16384;
// Output may grow to 16 MiB before it is cut back to 8, so about 8 MiB more must arrive before the
// next cut, and the costly move of the buffer stays rare.
constexpr std::size_t kKeptMax = 16 * 1024 * 1024;
constexpr std::size_t kKeptAfterCut = 8 * 1024 * 1024;
constexpr std::size_t kTailLines = 2000;
constexpr std::size_t kTailBytes = 51200;
// Both the default and the upper bound.
constexpr std::uint64_t kBashTimeoutMax = 600;
constexpr auto kTermGrace = std::chrono::seconds(2);
constexpr auto kExitWait = std::chrono::seconds(5);

// Drops the front of the kept output so it holds at most the last 8 MiB, starting on a character.
void cut_kept(std::string& kept)
{
    // Needs more than 8 MiB in `kept`, or the subtraction wraps; take_output calls it above 16 MiB
    // only. Stepping over continuation bytes can make the result a few bytes shorter.
    std::size_t cut = kept.size() - kKeptAfterCut;
    while (cut < kept.size() && (static_cast<unsigned char>(kept[cut]) & 0xC0) == 0x80)
        ++cut;
    kept.erase(0, cut);
}

// `kept` is the end of the decoded output of both streams in order of arrival, and `bytes` is the
// length of all of it. `kept` being shorter than `bytes` means the front was cut.
struct BashRun {
    std::string kept;
    std::uint64_t bytes = 0;
    // Undecoded bytes per stream that may still become a character. One buffer per pipe, so a
    // character split between two reads of one stream is not broken by the other stream's output.
    std::string pending[3];
};

// If a read ends after the first byte of "é", that byte is held back and decoded with the next
// read. With `final` set nothing is held, so a character that was never completed comes out in its
// lossy form.
void take_output(BashRun& run, int stream, const char* data, std::size_t n, const ToolOutputSink& sink, bool final)
{
    // Indexed by the pipe number, 1 or 2.
    std::string& pending = run.pending[stream];
    pending.append(data, n);
    std::size_t hold = final ? 0 : incomplete_utf8_tail(pending);
    std::string text = lossy_utf8(std::string_view(pending).substr(0, pending.size() - hold));
    pending.erase(0, pending.size() - hold);
    if (text.empty())
        return;
    // The sink gets all the text, including what is later cut from `kept`.
    if (sink)
        sink(text);
    run.bytes += text.size();
    run.kept += text;
    if (run.kept.size() > kKeptMax)
        cut_kept(run.kept);
}

} // namespace

std::pair<std::string, bool> last_lines(std::string_view text)
{
    // Line starts, each line keeping its line break.
    std::vector<std::size_t> starts;
    std::size_t pos = 0;
    while (pos < text.size()) {
        starts.push_back(pos);
        std::size_t nl = text.find('\n', pos);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
    }
    // Walks back from the last line, taking whole lines until the next would break a bound. Of
    // 2500 short lines the last 2000 are returned, with true. A last line that alone exceeds
    // 51,200 bytes gives an empty tail, with true.
    std::size_t taken = 0, bytes = 0, from = text.size();
    for (std::size_t i = starts.size(); i-- > 0;) {
        std::size_t end = i + 1 < starts.size() ? starts[i + 1] : text.size();
        std::size_t len = end - starts[i];
        if (taken >= kTailLines || bytes + len > kTailBytes)
            break;
        bytes += len;
        ++taken;
        from = starts[i];
    }
    return { std::string(text.substr(from)), taken < starts.size() };
}

awaitable<Result<Outcome>> run_bash_tool(Workspace workspace, json arguments, ToolOutputSink sink, StopSignalPtr stop)
{
    if (!stop)
        stop = new_stop_signal();
    // Only a plain reading command names files whose hashes the helper would read; for any other
    // its answer is an empty list, known without starting a sandboxed process for it.
    json evidence = json::array();
    if (!evidence_candidates(arg_str(arguments, "command")).empty()) {
        auto evidence_reply = co_await run_sandboxed_file_tool(workspace, "evidence", arguments, stop);
        // The command is not run when its evidence could not be collected.
        if (!evidence_reply)
            co_return fail(evidence_reply.error());
        // Null means the helper gave no list, as distinct from the empty list above.
        evidence = nullptr;
        if (evidence_reply->details.is_object() && evidence_reply->details.contains("knowledgeEvidence"))
            evidence = evidence_reply->details["knowledgeEvidence"];
    }

    std::string text = arg_str(arguments, "command");
    std::uint64_t seconds = kBashTimeoutMax;
    // 0 becomes 1 and 5000 becomes 600.
    if (auto t = arg_u64(arguments, "timeout"))
        seconds = std::clamp<std::uint64_t>(*t, 1, kBashTimeoutMax);

    ChildCommand command;
    command.program = "/bin/bash";
    command.args = { "-c", text };
    command.cwd = workspace.root;
    set_child_environment(command, workspace.environment);
    if (!workspace.sandbox)
        co_return fail("sandbox_unavailable", "bash requires an agent sandbox");
    CO_TRY_ASSIGN(ChildCommand wrapped, sandboxed_command(*workspace.sandbox, std::move(command)));
    wrapped.in = Stdio::Null;
    wrapped.out = wrapped.err = Stdio::Pipe;
    wrapped.new_process_group = true;

    auto ex = co_await boost::asio::this_coro::executor;
    auto start = std::chrono::steady_clock::now();
    auto started = AsyncChild::start(ex, wrapped);
    if (!started)
        co_return fail("internal", "Could not start bash: " + started.error().message);
    std::unique_ptr<AsyncChild> child = std::move(*started);
    // One deadline for the whole run; new output does not extend it.
    auto deadline = start + std::chrono::seconds(seconds);

    BashRun run;
    std::string reason;
    std::vector<char> buf(kReadChunk);
    // Follows the pipes, not bash itself. A background child that inherited them, as with "sleep
    // 900 &", keeps the loop going after bash has exited, up to the deadline.
    while (child->has_stdout() || child->has_stderr()) {
        auto next = co_await race(child->wait_output(), sleep_until(deadline), wait_for_stop(stop));
        if (next.index() == 1) {
            reason = "timeout";
            break;
        }
        if (next.index() == 2) {
            reason = "stopped";
            break;
        }
        auto& which = std::get<0>(next);
        int stream = which ? *which : 0;
        if (stream == 0) {
            // A failed wait: give up on both pipes rather than spin.
            child->close_stdout();
            child->close_stderr();
            break;
        }
        auto n = child->read_now(stream, buf.data(), buf.size());
        if (n && !*n)
            continue; // nothing there after all
        // A read error is treated like the end of that stream; the other one is read on.
        if (!n || **n == 0) {
            if (stream == 1)
                child->close_stdout();
            else
                child->close_stderr();
            continue;
        }
        take_output(run, stream, buf.data(), **n, sink, false);
    }
    // Flushes the bytes still held back for each stream. This has to come before `kept` is
    // measured and cut into the reply.
    take_output(run, 1, "", 0, sink, true);
    take_output(run, 2, "", 0, sink, true);

    std::optional<ExitStatus> status;
    if (!reason.empty()) {
        child->close_stdout();
        child->close_stderr();
        status = co_await child->terminate(kTermGrace);
    } else {
        // A process can close its output and keep running, so the wait for its exit is bounded.
        auto waited = co_await child->wait_for(kExitWait);
        if (waited && *waited)
            status = **waited;
    }
    auto duration = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);

    auto [tail, left_out] = last_lines(run.kept);
    std::string body = tail;
    json details = json::object();
    // Text can be missing from the tail in two ways: last_lines left lines out, or cut_kept had
    // already dropped the front.
    if (left_out || run.kept.size() < run.bytes) {
        std::error_code ec;
        std::filesystem::create_directories(workspace.outputs, ec);
        std::string path = workspace.outputs + "/bash-" + new_id() + ".txt";
        bool written = false;
        // If the folder or file cannot be written, the reply is the bare tail, without the note
        // and without "fullOutput".
        if (!ec) {
            std::ofstream file(path, std::ios::binary | std::ios::trunc);
            file.write(run.kept.data(), static_cast<std::streamsize>(run.kept.size()));
            // Closed before the check, because buffered data may fail to be written only at this
            // point.
            file.close();
            written = file.good();
        }
        if (written) {
            std::size_t lines = 0;
            std::size_t p = 0;
            // A last line without a line break counts too: "a\nb" gives 2.
            while (p < tail.size()) {
                ++lines;
                auto nl = tail.find('\n', p);
                p = nl == std::string::npos ? tail.size() : nl + 1;
            }
            body = "[Output truncated; the last " + std::to_string(lines) + " lines are below. Full output: " + path
                + "]\n" + tail;
            details["fullOutput"] = path;
        }
    }
    std::optional<int> exit_code = status ? status->code : std::nullopt;
    std::string ending;
    // The reason is tested first, because a command ended by the hub would otherwise be described
    // by its exit code or signal.
    if (reason == "timeout")
        ending = "\n\nCommand timed out after " + std::to_string(seconds) + " s";
    else if (reason == "stopped")
        ending = "\n\nCommand stopped";
    else if (exit_code && *exit_code != 0)
        ending = "\n\nCommand exited with code " + std::to_string(*exit_code);
    else if (!exit_code)
        ending = "\n\nCommand ended by a signal";
    if (body.empty() && ending.empty())
        body = "(no output)";
    // An ending is added in all cases but exit code 0, so it doubles as the error mark: "exit 3"
    // gives an error with "Command exited with code 3".
    bool is_error = !ending.empty();

    details["exitCode"] = exit_code ? json(*exit_code) : json(nullptr);
    details["durationMs"] = duration.count();
    details["bytes"] = run.bytes;
    details["ended"] = reason.empty() ? json(nullptr) : json(reason);
    // Evidence goes only with a command that succeeded.
    if (!is_error)
        details["knowledgeEvidence"] = evidence;
    co_return Outcome { body + ending, std::move(details), is_error };
}

awaitable<Result<Outcome>> run_workspace_tool(
    Workspace workspace, std::string name, json arguments, ToolOutputSink sink, StopSignalPtr stop)
{
    // The definitions depend on the mode, so a tool withheld from a read-only workspace is refused
    // here as not found. `def` points into this local list, which must stay alive until the
    // arguments are checked.
    auto defs = workspace_tool_definitions(workspace.read_only);
    auto def = std::find_if(defs.begin(), defs.end(), [&](const ToolDef& d) { return d.name == name; });
    if (def == defs.end())
        co_return Outcome { "Tool " + name + " not found", nullptr, true };
    CO_TRY(check_tool_arguments(def->parameters, arguments));
    if (name == "grep")
        co_return co_await run_grep_tool(std::move(workspace), std::move(arguments), std::move(stop));
    if (name == "bash")
        co_return co_await run_bash_tool(std::move(workspace), std::move(arguments), std::move(sink), std::move(stop));
    co_return co_await run_sandboxed_file_tool(
        std::move(workspace), std::move(name), std::move(arguments), std::move(stop));
}

} // namespace vindo::engine
