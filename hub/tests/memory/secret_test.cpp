// The secret detector over a table of texts: what it refuses, with which wording, and what passes.

#include <gtest/gtest.h>

#include "memory/secret.hpp"

namespace vindo::memory {
namespace {

struct Case {
    const char* name;
    std::string text;
    const char* kind; // nullptr: passes
};

std::string repeat(const std::string& s, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

TEST(SecretDetector, FindsEachKindAndPassesLookalikes)
{
    const std::string hex64 = repeat("0123456789abcdef", 4);
    const std::vector<Case> cases = {
        { "hex64", "digest " + hex64, "a token" },
        { "hex40", "commit " + hex64.substr(0, 40), nullptr },
        { "uuid", "id 123e4567-e89b-12d3-a456-426614174000 ok", nullptr },
        { "usr path", "binary in /usr/local/lib/x86_64-linux-gnu/libAbCdEf123456789XyZ.so", nullptr },
        { "relative path", "see ./build/AbCdEfGh12345678IjKlMnOp90qRsTuV", nullptr },
        { "address", "https://example.com//AbCdEfGh12345678IjKlMnOp90qRsTuV", nullptr },
        { "password required", "password: required", nullptr },
        { "password in prose", "the password is stored in the Keychain", nullptr },
        { "password at end", "the password is stored", "a password" },
        { "password value", "password=hunter2!", "a password" },
        { "placeholder token", "api_key: <your key here>", nullptr },
        { "stars", "token = ********", nullptr },
        { "key word suffix", "monkey: AbCdEfGhIjKlMnOpQrStUvWxYz", nullptr },
        { "token value", "api_key = abcdefghijklmnopqrstuvwxyz", "a token" },
        { "bearer header", "Authorization: Bearer abcdef123456", "a token" },
        { "private key", "-----BEGIN OPENSSH PRIVATE KEY-----\nabc", "a private key" },
        { "label alone", "PRIVATE KEY mentioned", nullptr },
        { "putty", "PuTTY-User-Key-File-3: ssh-ed25519", "a private key" },
        { "provider key", "use sk-abcdefghijklmnopqrstu now", "an API key" },
        { "short provider key", "use sk-abcdefghijklm now", nullptr },
        { "github", "ghp_" + repeat("a", 36), "a GitHub token" },
        { "slack 15", "xoxb-1234567890", nullptr },
        { "slack 16", "xoxb-12345678901", "a Slack token" },
        { "aws", "AKIAABCDEFGHIJKLMNOP", "an AWS key" },
        { "jwt", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N", "a token" },
        { "random", "value Xk9mP2qR7vT4wY8zL3nB6cF1hJ5dG0sA end", "a token" },
        { "full stops", "." + ("ghp_" + repeat("b", 36)) + ".", "a GitHub token" },
        { "slack hook", "post to https://hooks.slack.com/services/T000/B000/XXX", "a secret in a link" },
        { "link password", "postgres://app:s3cretPass@db.local/app", "a secret in a link" },
        { "link no password", "postgres://app@db.local/app", nullptr },
        { "link placeholder", "postgres://app:<password>@db.local/app", nullptr },
        { "order", "-----BEGIN RSA PRIVATE KEY----- sk-abcdefghijklmnopqrstu", "a private key" },
        { "prefix before kv", "password: " + ("ghp_" + repeat("c", 36)), "a GitHub token" },
        { "password group first", "token: abcdefghijklmnopqrstuvwxyz password: Secret1", "a password" },
    };
    for (const auto& c : cases) {
        auto found = detect_secret(c.text);
        if (c.kind) {
            ASSERT_TRUE(found) << c.name;
            EXPECT_EQ(*found, c.kind) << c.name;
        } else {
            EXPECT_FALSE(found) << c.name << " found " << *found;
        }
    }
}

TEST(SecretDetector, RefusalCarriesTheKindAndTheAdvice)
{
    auto refused = reject_secret("digest " + repeat("0123456789abcdef", 4));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "secret");
    EXPECT_EQ(refused.error().message,
        "This looks like a token. Memory never stores secrets (API keys, tokens, private keys or passwords). Save "
        "where the secret lives instead, for example \u201Cthe deploy key is in the Keychain\u201D.");
    EXPECT_TRUE(reject_secret("The deploy key is in the Keychain"));
}

TEST(SecretDetector, PlaceholdersAndEntropy)
{
    for (const char* v : { "", "<key>", "${TOKEN}", "xxxx", "\u2022\u2022\u2022", "Required", "n/a" })
        EXPECT_TRUE(is_placeholder_value(v)) << v;
    EXPECT_FALSE(is_placeholder_value("hunter2"));
    EXPECT_DOUBLE_EQ(shannon_entropy("aaaa"), 0.0);
    EXPECT_DOUBLE_EQ(shannon_entropy("abcd"), 2.0);
}

} // namespace
} // namespace vindo::memory
