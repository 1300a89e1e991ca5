// The one masking rule of MCP servers and ACP agents: which values are secrets, the forms in which
// a server's output carries them, and what is left alone. Every case runs through both engines.

#include <gtest/gtest.h>

#include "acp/config.hpp"
#include "acp/redact.hpp"
#include "mcp/config.hpp"
#include "mcp/secret_masking.hpp"

using namespace vindo;
using namespace vindo::mcp;

namespace {

TEST(SecretMasking, CredentialWordsAreWholeWordsOfTheName)
{
    for (const char* name : { "DB_PASS", "MYSQL_PWD", "RABBITMQ_DEFAULT_PASS", "SMTP_PASS", "GPG_PASSPHRASE", "SIM_PIN",
             "GOOGLE_PRIVATE_KEY", "PGPASSWORD", "apiKey", "X-Api-Key", "Authorization", "github_token",
             "MySQLPassword", "OAUTH2_TOKEN", "SESSION_ID", "AUTH_DEBUG" })
        EXPECT_TRUE(credential_name(name)) << name;
    for (const char* name : { "GIT_AUTHOR_NAME", "MAX_TOKENS", "TOKENIZERS_PARALLELISM", "SESSION_TIMEOUT", "NODE_ENV",
             "KEYBOARD_THEME", "XAUTHORITY", "PASSPORT", "MONKEY", "COMPASS", "HOME", "PATH" })
        EXPECT_FALSE(credential_name(name)) << name;
}

// Variables that common tools read, by what their values are. Folders, sockets and processes are
// never credentials, whatever words their names hold; passwords under short names are.
TEST(SecretMasking, NamesOfCommonToolsReadAsTheyAre)
{
    for (const char* name : { "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AZURE_CLIENT_SECRET", "GH_TOKEN",
             "GITLAB_TOKEN", "CI_JOB_TOKEN", "NPM_TOKEN", "NODE_AUTH_TOKEN", "TWINE_PASSWORD", "CARGO_REGISTRY_TOKEN",
             "DOCKER_PASSWORD", "HOMEBREW_GITHUB_API_TOKEN", "VAULT_TOKEN", "MYSQL_PWD", "PGPASSWORD", "PGPASS",
             "DB_PW", "REDIS_PASSWORD", "MONGO_INITDB_ROOT_PASSWORD", "ANSIBLE_VAULT_PASSWORD", "SUDO_PASS" })
        EXPECT_TRUE(credential_name(name)) << name;
    for (const char* name : { "PWD", "OLDPWD", "HOME", "SSH_AUTH_SOCK", "SSH_AGENT_PID", "GPG_AGENT_INFO",
             "XDG_RUNTIME_DIR", "PASSWORD_STORE_DIR", "DOCKER_CERT_PATH", "SSL_KEY_PATH", "KEY_DIR", "AUTH_SOCK",
             "TOKEN_PID", "GIT_ASKPASS", "SSH_ASKPASS", "SUDO_ASKPASS", "NO_PROXY_BYPASS", "KUBECONFIG",
             "AWS_DEFAULT_REGION", "AWS_PROFILE", "NPM_CONFIG_REGISTRY", "CI", "GITHUB_ACTIONS", "CI_PROJECT_DIR",
             "RUNNER_TEMP", "CARGO_HOME", "GOPATH", "PIP_INDEX_URL", "MYSQL_HOST", "PGUSER", "PGDATABASE" })
        EXPECT_FALSE(credential_name(name)) << name;

    // The owner's working folder is masked nowhere; short passwords under such names are.
    const ChildEnvironment login { { "PWD", "/home/alice/work" }, { "OLDPWD", "/home/alice" },
        { "SSH_AUTH_SOCK", "/tmp/ssh-XXXXabcd/agent.77" }, { "PGPASS", "pg77" } };
    McpServer server;
    server.command = "server";
    server.env["DB_PW"] = "dbpw";
    EXPECT_EQ(mask_secret_values(
                  "/home/alice/work/x via /tmp/ssh-XXXXabcd/agent.77: pg77 dbpw", mcp_secret_values(server, login)),
        "/home/alice/work/x via /tmp/ssh-XXXXabcd/agent.77: \u2022\u2022\u2022 \u2022\u2022\u2022");
}

struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env; // the server's or agent's own variables
    std::string text; // what it wrote
    std::string masked; // with "#" where the secret stood
};

const std::string kPem = "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIB\n"
                         "AQC7VJTUt9Us8cKjMzEfYyjiWA4R4/M2bS1GB4t7NXp98C3SC6dV\n-----END PRIVATE KEY-----\n";

const Case kCases[] = {
    { "a quote and a backslash escaped", { { "DB_PASSWORD", "pa\"ss\\word-42" } },
        R"({"DB_PASSWORD":"pa\"ss\\word-42"})", R"({"DB_PASSWORD":"#"})" },
    { "non-ASCII as \\u escapes, either case", { { "PG_PASSWORD", "p\u00e4ssw\u00f6rd-42" } },
        R"(p\u00e4ssw\u00f6rd-42 or p\u00E4ssw\u00F6rd-42 or p)"
        "\u00e4ssw\u00f6rd-42",
        "# or # or #" },
    { "a slash escaped", { { "API_KEY", "k/ey+with=chars0123" } }, R"("k\/ey+with=chars0123")", "\"#\"" },
    { "percent-encoded in a URL", { { "API_KEY", "k/ey+with=chars0123" } },
        "https://x.test/cb?key=k%2Fey%2Bwith%3Dchars0123&key2=k%2fey%2bwith%3dchars0123",
        "https://x.test/cb?key=#&key2=#" },
    { "a key of several lines in JSON", { { "SERVICE_PEM", kPem } },
        R"({"SERVICE_PEM":"-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIB\n)"
        R"(AQC7VJTUt9Us8cKjMzEfYyjiWA4R4\/M2bS1GB4t7NXp98C3SC6dV\n-----END PRIVATE KEY-----\n"})",
        R"({"SERVICE_PEM":"#"})" },
    { "each line of that key alone, with other line breaks", { { "SERVICE_PEM", kPem } },
        "key:\r\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIB\r\n"
        "AQC7VJTUt9Us8cKjMzEfYyjiWA4R4/M2bS1GB4t7NXp98C3SC6dV\r\n",
        "key:\r\n#\r\n#\r\n" },
    { "a key inside a service account's JSON",
        { { "GOOGLE_CREDENTIALS",
            R"({"private_key":"-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIB\n-----END PRIVATE KEY-----\n"})" } },
        "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIB", "#" },
    { "credential words of the name",
        { { "DB_PASS", "hunter22" }, { "MYSQL_PWD", "s3cr" }, { "GPG_PASSPHRASE", "open sesame" } },
        "hunter22, s3cr, open sesame", "#, #, #" },
    { "a URL's password alone, as written and decoded",
        { { "DATABASE_URL", "postgres://app:hunter22pw@db.internal:5432/app" },
            { "CACHE_URL", "redis://:p%40ss%2Fword@cache:6379" } },
        "password authentication failed for user app (hunter22pw); p@ss/word; p%40ss%2Fword",
        "password authentication failed for user app (#); #; #" },
    { "settings by name and length left alone",
        { { "GIT_AUTHOR_NAME", "Alice" }, { "MAX_TOKENS", "4096" }, { "TOKENIZERS_PARALLELISM", "false" },
            { "SESSION_TIMEOUT", "3600" } },
        "Alice set max 4096 tokens, parallelism false, timeout 3600 s",
        "Alice set max 4096 tokens, parallelism false, timeout 3600 s" },
    { "short values and words of configuration left alone",
        { { "NODE_ENV", "production" }, { "AUTH_DEBUG", "1" }, { "KEYBOARD_THEME", "dark" }, { "PIN_MEMORY", "true" } },
        "production build 1.2.1 has 10 files, dark theme, debug 1, pinned true",
        "production build 1.2.1 has 10 files, dark theme, debug 1, pinned true" },
    { "overlapping secrets masked as one stretch",
        { { "OVL_TOKEN", "PREFIX-abcdefgh" }, { "OVL2_TOKEN", "abcdefgh-SUFFIX-LONGER" } },
        "x PREFIX-abcdefgh-SUFFIX-LONGER y", "x # y" },
};

std::string with(std::string text, const std::string& replacement)
{
    for (auto at = text.find('#'); at != std::string::npos; at = text.find('#', at + replacement.size()))
        text.replace(at, 1, replacement);
    return text;
}

TEST(SecretMasking, BothEnginesMaskEveryFormAndLeaveSettingsAlone)
{
    for (const auto& c : kCases) {
        McpServer server;
        server.command = "server";
        acp::AcpAgent agent;
        for (const auto& [k, v] : c.env) {
            server.env[k] = v;
            agent.env[k] = v;
        }
        EXPECT_EQ(mask_secret_values(c.text, mcp_secret_values(server, {})), with(c.masked, "\u2022\u2022\u2022"))
            << c.name;
        const auto secrets = acp::make_secret_list(acp::sensitive_env_values(agent, {}));
        EXPECT_EQ(acp::redact_text(secrets, c.text), with(c.masked, "[redacted]")) << c.name;
        // The same text arriving in two pieces, cut at every byte.
        for (std::size_t cut = 0; cut <= c.text.size(); ++cut) {
            auto r = acp::new_redactor(secrets);
            std::string shown = acp::redact_chunk(r, std::string_view(c.text).substr(0, cut));
            shown += acp::redact_chunk(r, std::string_view(c.text).substr(cut));
            shown += acp::redact_stream(r, true);
            ASSERT_EQ(shown, with(c.masked, "[redacted]")) << c.name << ", cut at " << cut;
        }
    }
}

// Every child starts from the owner's login environment: its credentials are masked in what a
// stdio server or an agent writes, its other values are not, and a variable the server or agent
// sets itself replaces the inherited one.
TEST(SecretMasking, TheOwnersLoginCredentialsAreMaskedForBothEngines)
{
    const ChildEnvironment login { { "GITHUB_TOKEN", "ghp_owner0123456789" }, { "GIT_AUTHOR_NAME", "Alice" },
        { "OPENAI_API_KEY", "sk-owner-abcdef" }, { "PATH", "/usr/local/bin:/usr/bin:/bin" }, { "SHORT_TOKEN", "abc" },
        { "XAUTHORITY", "/run/user/1000/xauth_QWERTY" } };
    const std::string text
        = "Alice: ghp_owner0123456789 sk-owner-abcdef abc /run/user/1000/xauth_QWERTY /usr/local/bin:/usr/bin:/bin";
    const std::string masked = "Alice: # # abc /run/user/1000/xauth_QWERTY /usr/local/bin:/usr/bin:/bin";

    McpServer stdio;
    stdio.command = "server";
    stdio.env["OPENAI_API_KEY"] = std::nullopt; // listed without a value: the inherited one passes
    EXPECT_EQ(mask_secret_values(text, mcp_secret_values(stdio, login)), with(masked, "\u2022\u2022\u2022"));
    acp::AcpAgent agent;
    EXPECT_EQ(acp::redact_text(acp::make_secret_list(acp::sensitive_env_values(agent, login)), text),
        with(masked, "[redacted]"));

    // An HTTP server never sees the login environment.
    McpServer http;
    http.transport = "http";
    http.url = "https://mcp.example.test/";
    EXPECT_EQ(mask_secret_values(text, mcp_secret_values(http, login)), text);
    // The server's own value takes the inherited one's place.
    stdio.env["GITHUB_TOKEN"] = "mine";
    EXPECT_EQ(mask_secret_values("ghp_owner0123456789", mcp_secret_values(stdio, login)), "ghp_owner0123456789");
}

} // namespace
