#pragma once
// Small stateless helpers shared by every subsystem: identifiers, time, randomness, hashing
// and encodings, parameter checks and the bounded read of a file somebody else named.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "error.hpp"

namespace vindo {

using RecordId = std::string;
using Bytes = std::vector<std::uint8_t>;

// 11+ hex digits of the creation time in ms, then 10 hex digits of 5 random bytes.
RecordId new_id();
// Wall clock in ms since the Unix epoch; 0 before 1970.
std::int64_t now_ms();
// n bytes from getentropy; aborts the process when the system source fails (there is no
// safe fallback for identifiers, codes and tokens).
Bytes random_bytes(std::size_t n);
std::string random_hex(std::size_t nbytes);

std::string to_hex(std::string_view bytes);
std::string to_hex(const Bytes& bytes);
Bytes sha1(std::string_view data);
Bytes sha256(std::string_view data);
std::string sha256_hex(std::string_view data);
std::string base64_encode(std::string_view data);
std::string base64_encode(const Bytes& data);

// The text of a JSON string of 1 to 4096 bytes, else ("invalid_params", "Invalid <name>").
Result<std::string> require_string_param(const nlohmann::json& value, std::string_view name);

// Reads a regular file of at most `limit` bytes without ever blocking on FIFOs or devices
// and without reading more than limit + 1 bytes.
Result<std::string> read_bounded_file(const std::string& path, std::size_t limit);

// Whether the bytes are well-formed UTF-8.
bool is_utf8(std::string_view s);

} // namespace vindo
