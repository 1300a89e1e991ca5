#pragma once
// Secret redaction of agent output: a streaming redactor for text that arrives in pieces (a
// secret may be cut between two of them) and the one-shot forms for a whole text or JSON value.

#include <optional>
#include <string>
#include <string_view>

#include "acp/config.hpp"
#include "mcp/secret_matcher.hpp"
#include "util/json_fwd.hpp"

namespace vindo::acp {

inline constexpr std::string_view kRedacted = "[redacted]";

// Sorts, drops empty texts and adjacent duplicates: the secret list of a session.
SecretList make_secret_list(std::vector<std::string> values);
// The agent's secrets and the session's knowledge token, as one list.
SecretList session_redactor(const SecretList& agent_secrets, const std::optional<std::string>& token);

// One stream of text. Used by one task at a time.
struct Redactor {
    std::string pending; // received, not yet released; shorter than the longest secret between pieces
    SecretList secrets;
    std::shared_ptr<const mcp::SecretMatcher> matcher; // over `secrets`, built once for the stream
    mcp::MaskPlace place;
};

Redactor new_redactor(SecretList secrets);
// Appends the piece and releases what can no longer be the beginning of a secret.
std::string redact_chunk(Redactor& redactor, std::string_view piece);
// One step; `final` releases everything held back.
std::string redact_stream(Redactor& redactor, bool final);

std::string redact_text(const SecretList& secrets, std::string_view text);
json redact_json(const SecretList& secrets, const json& value);
// Whether any text value (keys are not examined) contains a secret.
bool json_contains_secret(const SecretList& secrets, const json& value);

} // namespace vindo::acp
