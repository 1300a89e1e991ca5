/*
 * Builds the command and JSON request for a file tool child and turns its exit status and output
 * into an Outcome; the blocking form chains these steps around `run_process`.
 */
#include "engine/tools/file_tool_runner.hpp"

#include "sandbox/policy.hpp"
#include "util/whitespace.hpp"

namespace vindo::engine {

Result<ChildCommand> file_tool_command(const Workspace& ws)
{
    // There is no unsandboxed fallback, and the dereference at the end relies on this check.
    if (!ws.sandbox)
        return fail("sandbox_unavailable", "Agent filesystem operations require a sandbox");
    TRY_ASSIGN(std::string exe, work_tool_exe());
    ChildCommand command;
    command.program = exe;
    command.args = { "work-tool" };
    command.cwd = ws.root;
    set_child_environment(command, ws.environment);
    // Wrapping comes last so that it covers the program, arguments, folder and environment set
    // above.
    return sandboxed_command(*ws.sandbox, std::move(command));
}

Result<std::string> file_tool_request(const Workspace& ws, const std::string& name, const json& args)
{
    json request = json::object();
    request["root"] = ws.root;
    request["readOnly"] = ws.read_only;
    request["name"] = name;
    request["args"] = args;
    return dump_json(request);
}

Result<Outcome> file_tool_reply(const ExitStatus& status, const std::string& out, const std::string& err)
{
    // On a failed exit stdout is ignored and stderr, made valid UTF-8 and trimmed, becomes the
    // message.
    if (!status.success())
        return fail("sandbox_execution",
            "Sandboxed filesystem tool could not run: " + std::string(trim_ascii_space(lossy_utf8(err))));
    return parse_outcome(out);
}

Result<Outcome> run_file_tool_blocking(const Workspace& ws, const std::string& name, const json& args)
{
    TRY_ASSIGN(ChildCommand command, file_tool_command(ws));
    TRY_ASSIGN(std::string request, file_tool_request(ws, name, args));
    auto ran = run_process(std::move(command), request, kFileToolDeadline);
    if (!ran) {
        // A "timeout" counts as a failed run and "io" as a failed start; other codes pass through
        // unchanged.
        if (ran.error().code == "timeout")
            return fail("sandbox_execution", "Sandboxed filesystem tool could not run: " + ran.error().message);
        if (ran.error().code == "io")
            return fail("sandbox_unavailable", "Could not start sandboxed filesystem tool: " + ran.error().message);
        return fail(ran.error());
    }
    return file_tool_reply(ran->status, ran->out, ran->err);
}

} // namespace vindo::engine
