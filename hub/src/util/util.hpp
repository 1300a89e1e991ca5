#pragma once
// Small stateless helpers shared by every subsystem: identifiers, time, randomness, hashing
// and encodings, parameter checks and the bounded read of a file somebody else named.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/error.hpp"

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

// SHA-256 over data that arrives in pieces. It uses the digest's own functions rather than the
// provider interface: those load no configuration file and no provider tables, which would cost a
// short-lived helper more than hashing its file.
class Sha256 {
public:
    Sha256();
    void update(std::string_view data);
    // The digest as 64 lowercase hex digits; the object is spent afterwards.
    std::string finish_hex();

private:
    alignas(8) unsigned char state_[112];
};
std::string base64_encode(std::string_view data);
std::string base64_encode(const Bytes& data);

// The text of a JSON string of 1 to 4096 bytes, else ("invalid_params", "Invalid <name>").
Result<std::string> require_string_param(const nlohmann::json& value, std::string_view name);

// A file descriptor that is closed when its owner goes away.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd)
        : fd_(fd)
    {
    }
    UniqueFd(UniqueFd&& other) noexcept
        : fd_(other.release())
    {
    }
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();

    int get() const { return fd_; }
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_ = -1;
};

// Marks the descriptor close-on-exec, for descriptors a library opened without it.
bool set_close_on_exec(int fd);
// Marks every descriptor above the standard streams close-on-exec: what the process inherited
// reaches none of the programs it starts.
void close_inherited_descriptors_on_exec();

// A file opened for reading with the status of the opened descriptor (so the status describes
// the very file that is read, not whatever the path names a moment later).
struct OpenedFile {
    UniqueFd fd;
    std::uint64_t size = 0;
    unsigned mode = 0; // st_mode
};

// Opens read-only, non-blocking (a FIFO cannot hang the open) and without acquiring a
// controlling terminal; fails with io_error(errno).
Result<OpenedFile> open_for_reading(const std::string& path);

// Reads to the end but never more than limit + 1 bytes, so the caller can tell that the source
// is longer than `limit`. Retries on EINTR; fails with io_error(errno).
Result<std::string> read_at_most(int fd, std::size_t limit, std::size_t reserve = 0);

// Writes all of `data`, retrying on EINTR and short writes; fails with io_error(errno).
Result<void> write_all(int fd, std::string_view data);

// Whether a directory entry read from the folder open as `dir_fd` is itself a folder: the entry's
// type when the file system reports it, else the entry's own status (a link is not followed).
bool entry_is_directory(int dir_fd, const char* name, unsigned char d_type);

// Creates `path` (and any missing parents) with the new folder itself closed to other users
// (0700); an existing folder is left as it is. Fails with io_error(errno).
Result<void> create_private_directory(const std::string& path);

// Reads a regular file of at most `limit` bytes without ever blocking on FIFOs or devices
// and without reading more than limit + 1 bytes.
Result<std::string> read_bounded_file(const std::string& path, std::size_t limit);

// Whether the bytes are well-formed UTF-8.
bool is_utf8(std::string_view s);
// The text up to (not including) its (n+1)-th byte that is not a UTF-8 continuation byte: the
// first n characters of valid UTF-8, never cutting one in half.
std::string utf8_first_chars(std::string_view text, std::size_t n);
// Whether the text holds a C0 control (U+0000..U+001F), DEL, or a C1 control (U+0080..U+009F as
// UTF-8).
bool has_control_character(std::string_view text);

// The system's temporary folder: TMPDIR when set, else "/tmp".
std::string temporary_folder();

// Text with invalid UTF-8 sequences replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

} // namespace vindo
