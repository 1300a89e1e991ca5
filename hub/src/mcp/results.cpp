// What the mcp tool and the client operations share: servers, folders, rendering, masking and
// the spilling of long outputs.
#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "mcp/client.hpp"
#include "mcp/tool.hpp"
#include "process/child_env.hpp"
#include "store/hub.hpp"
#include "util/util.hpp"

namespace vindo::mcp {

namespace {

// Writes the whole text to a new file that only the hub's user may read: spilled outputs hold
// what a server answered, which may be private.
bool write_private_file(const std::string& path, const std::string& text)
{
    // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link, and
    // O_CLOEXEC keeps the descriptor out of programs the hub starts.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0)
        return false;
    // The mode given to open counts only when the file is created, and the umask can narrow it;
    // this sets exactly 0600 before any text is written.
    if (::fchmod(fd.get(), 0600) != 0)
        return false;
    return static_cast<bool>(write_all(fd.get(), text));
}

// Member names too: a server may key a map by a token ("sessions": {"<token>": "valid"}). Two
// names that read the same once masked keep the member whose name sorts last. Numbers and booleans
// are read as their text, as whoever reads the answer sees them: a PIN handed back as the number
// 48213907 is the secret "48213907", and becomes the mask text.
void mask_strings_in_place(json& value, const std::vector<std::string>& values)
{
    if (value.is_string()) {
        value = mask_secret_values(value.get<std::string>(), values);
    } else if (value.is_number() || value.is_boolean()) {
        const std::string text = dump_json(value);
        // Replaced only when masking changed the text, so other numbers and booleans keep their
        // JSON type. Null is left as it is.
        if (std::string masked = mask_secret_values(text, values); masked != text)
            value = std::move(masked);
    } else if (value.is_array()) {
        for (auto& element : value)
            mask_strings_in_place(element, values);
    } else if (value.is_object()) {
        // Built anew because a member's name cannot be changed in place. Each member is masked
        // before it is moved across.
        json masked = json::object();
        for (auto& [name, member] : value.items()) {
            mask_strings_in_place(member, values);
            masked[mask_secret_values(name, values)] = std::move(member);
        }
        value = std::move(masked);
    }
}

} // namespace

// Returns copies sorted by name, so the order does not depend on how the snapshot lists them.
Result<std::vector<McpServer>> enabled_mcp_servers(Hub& hub)
{
    TRY_ASSIGN(auto all, mcp_servers_snapshot(hub));
    std::vector<McpServer> out;
    for (const auto& s : *all)
        if (s.enabled)
            out.push_back(s);
    std::sort(out.begin(), out.end(), [](const McpServer& a, const McpServer& b) { return a.name < b.name; });
    return out;
}

// The list passed in is expected to hold enabled servers only, as enabled_mcp_servers gives it; no
// `enabled` flag is tested here. The name must match exactly.
Result<McpServer> find_enabled_mcp_server(const std::vector<McpServer>& servers, const std::string& name)
{
    for (const auto& s : servers)
        if (s.name == name)
            return s;
    return fail("mcp_server", "Unknown or disabled MCP server");
}

namespace {

// An absent or empty value, a path that does not exist and one that is no folder all give "/". The
// error_code form of is_directory reports failures without throwing.
std::string existing_folder_or_root(const std::optional<std::string>& home)
{
    std::error_code ec;
    if (home && !home->empty() && std::filesystem::is_directory(*home, ec))
        return *home;
    return "/";
}

} // namespace

// Takes HOME from the environment the hub gives its children, whereas own_home_folder_or_root
// reads that of the hub process itself.
std::string home_folder_or_root(Hub& hub)
{
    return existing_folder_or_root(env_value(hub.child_env, "HOME"));
}

std::string own_home_folder_or_root()
{
    const char* home = std::getenv("HOME");
    // getenv gives null for an unset variable, and a std::string must not be built from null.
    return existing_folder_or_root(home ? std::optional<std::string>(home) : std::nullopt);
}

std::string mcp_workspace_folder(const ToolContext& context)
{
    if (context.project_folder)
        return lossy_utf8(*context.project_folder);
    return home_folder_or_root(*context.hub);
}

// Turns each content block into one text part, joined by newlines. Text is passed on, images
// become "[image]" and other blocks become a short label, so that encoded data does not fill the
// output.
std::string render_mcp_result(const json& result)
{
    std::vector<std::string> parts;
    const json* content = find_field(result, "content");
    if (content && content->is_array() && !content->empty()) {
        for (const auto& block : *content) {
            // Tested before the type, so a block of whatever type that carries a string "text" is
            // shown as that text.
            if (const json* text = find_field(block, "text"); text && text->is_string()) {
                parts.push_back(text->get<std::string>());
                continue;
            }
            const std::string type = string_field(block, "type");
            if (type == "resource") {
                const json* resource = find_field(block, "resource");
                const json* text = resource ? find_field(*resource, "text") : nullptr;
                if (text && text->is_string()) {
                    parts.push_back(text->get<std::string>());
                    continue;
                }
            }
            if (type == "image") {
                parts.push_back("[image]");
                continue;
            }
            // The label is the MIME type if there is one, then the block's type, then "content". A
            // resource without text also ends up here.
            std::string label = "content";
            if (const json* m = find_field(block, "mimeType"); m && m->is_string())
                label = m->get<std::string>();
            else if (const json* t = find_field(block, "type"); t && t->is_string())
                label = t->get<std::string>();
            std::string size;
            if (const json* data = find_field(block, "data"); data && data->is_string()) {
                const std::string& d = data->get_ref<const std::string&>();
                std::size_t pad = 0;
                for (auto it = d.rbegin(); it != d.rend() && *it == '='; ++it)
                    ++pad;
                // Works out the decoded size of base64 without decoding: "QUJDRA==" has 8
                // characters, so 8 / 4 * 3 = 6, less 2 for padding, gives 4 bytes. The comparison
                // below keeps the unsigned subtraction from wrapping when there is more padding
                // than data.
                std::size_t whole = d.size() / 4 * 3;
                size = ", " + std::to_string(whole > pad ? whole - pad : 0) + " bytes";
            }
            parts.push_back("[" + label + " result" + size + "]");
        }
    } else {
        // With no content blocks the whole result is shown as JSON, so the reader still sees what
        // was answered.
        parts.push_back(dump_json(result));
    }
    if (const json* structured = find_field(result, "structuredContent"); structured && !structured->is_null())
        parts.push_back("Structured content:\n" + dump_json(*structured));
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i)
        joined += (i ? "\n" : "") + parts[i];
    // Reached when, for example, the only block is an empty text; the raw JSON is returned instead
    // of nothing.
    if (joined.empty())
        return dump_json(result);
    return joined;
}

// Details that are no object are replaced by an empty one, since "code" has to be stored as a
// member; a "code" already there is overwritten.
Outcome mcp_error_outcome(const ApiError& error, json details)
{
    if (!details.is_object())
        details = json::object();
    details["code"] = error.code;
    return Outcome { error.message, std::move(details), true };
}

std::vector<std::string> mcp_server_secrets(Hub& hub, const McpServer& server)
{
    // Until the login environment is captured, no server has started from it.
    static const ChildEnvironment none;
    return mcp_secret_values(server, hub.child_env.ready() ? hub.child_env.get() : none);
}

// Joins the secrets the server was started with and those its settings hold now, without repeats.
// If the settings changed during a call, an answer may contain either the old or the new value. A
// server that is no longer found adds nothing.
std::vector<std::string> call_secrets(Hub& hub, std::vector<std::string> started_with, const std::string& name)
{
    if (auto now = find_mcp_server(hub, name))
        for (auto& v : mcp_server_secrets(hub, *now))
            if (std::find(started_with.begin(), started_with.end(), v) == started_with.end())
                started_with.push_back(std::move(v));
    return started_with;
}

// Only the message is masked; the error's code passes through unchanged.
ApiError mask_mcp_error(Hub& hub, const McpServer& server, ApiError error)
{
    error.message
        = mask_secret_values(std::move(error.message), call_secrets(hub, mcp_server_secrets(hub, server), server.name));
    return error;
}

// Works on a copy, so the caller's value stays unmasked. With no secrets the copy is returned as
// it is.
json mask_json_strings(const json& value, const std::vector<std::string>& values)
{
    json out = value;
    if (!values.empty())
        mask_strings_in_place(out, values);
    return out;
}

// Text up to kInlineOutputBytes is returned unchanged. Longer text is cut, and `details` gets
// "fullOutput" only if the whole text was written to a file.
std::string spill_long_output(Hub& hub, const std::string& chat_id, const std::string& text, json& details)
{
    if (text.size() <= kInlineOutputBytes)
        return text;
    std::size_t cut = kInlineOutputBytes;
    // Steps back while the first byte to be left out is a UTF-8 continuation byte. If a three-byte
    // character starts one byte before the limit, the cut moves back by one and the character is
    // left out whole.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    // Rounded up, so 51201 bytes read as 51 KiB. The "50 KiB" in the notice is fixed text and has
    // to agree with kInlineOutputBytes.
    const std::size_t total_kib = (text.size() + 1023) / 1024;
    std::string notice = "[Output truncated: the first 50 KiB of " + std::to_string(total_kib) + " KiB are above.";
    const std::string folder = chat_outputs_folder(hub.home, chat_id);
    const std::string path = folder + "/mcp-" + new_id() + ".txt";
    // If the folder or the file cannot be written, the output is still cut, and the notice simply
    // names no file.
    if (create_private_directory(folder) && write_private_file(path, text)) {
        notice += " Full output: " + path + "]";
        if (!details.is_object())
            details = json::object();
        details["fullOutput"] = path;
    } else {
        notice += "]";
    }
    return text.substr(0, cut) + "\n\n" + notice;
}

} // namespace vindo::mcp
