/*
 * Supplies the helpers for errors, IDs, hashing, encodings, text checks and descriptors. Failed
 * file calls come back as a Result with the system's error text, while a failing random source
 * ends the process. Bounded reading is layered: read_bounded_file opens through open_for_reading,
 * judges the status of the opened descriptor and reads through read_at_most, with UniqueFd closing
 * the descriptor on every way out. The functions keep no state between calls; Sha256 and UniqueFd
 * objects carry their own.
 */
#include "util/util.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace vindo {

ApiError api_error(const std::string& code, const std::string& message)
{
    return ApiError { code, message };
}
ApiError api_error_owned(const std::string& code, std::string message)
{
    return ApiError { code, std::move(message) };
}
ApiError invalid_error(std::string message)
{
    return ApiError { "invalid", std::move(message) };
}
ApiError json_error(const std::string& cause)
{
    return ApiError { "invalid", "Invalid JSON: " + cause };
}
ApiError io_error(int err)
{
    return ApiError { "io", std::strerror(err) };
}
ApiError io_error_text(std::string text)
{
    return ApiError { "io", std::move(text) };
}

std::int64_t now_ms()
{
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
    // The clamp also keeps new_id's cast to unsigned from turning a negative time into a huge one.
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

Bytes random_bytes(std::size_t n)
{
    Bytes out(n);
    std::size_t filled = 0;
    while (filled < n) {
        // getentropy refuses more than 256 bytes per call, so 300 bytes are fetched as 256 and
        // then 44.
        std::size_t piece = std::min<std::size_t>(256, n - filled);
        if (getentropy(out.data() + filled, piece) != 0) {
            std::fputs("the system random generator is unavailable\n", stderr);
            std::abort();
        }
        filled += piece;
    }
    return out;
}

std::string random_hex(std::size_t nbytes)
{
    return to_hex(random_bytes(nbytes));
}

std::string to_hex(std::string_view bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.resize(bytes.size() * 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Without the unsigned cast, a byte from 0x80 up could be negative where char is signed,
        // and the shifted value would index before the table.
        auto b = static_cast<unsigned char>(bytes[i]);
        out[2 * i] = digits[b >> 4];
        out[2 * i + 1] = digits[b & 0xf];
    }
    return out;
}

std::string to_hex(const Bytes& bytes)
{
    return to_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

RecordId new_id()
{
    auto t = now_ms();
    char buf[32];
    // The zero-padded width makes IDs sort as text by creation time, since 11 hex digits hold 2^44
    // ms, some 557 years from 1970. IDs made in the same millisecond sort by their random part, in
    // no set order.
    std::snprintf(buf, sizeof buf, "%011llx", static_cast<unsigned long long>(t));
    return std::string(buf) + to_hex(random_bytes(5));
}

// OpenSSL 3 marks the direct digest functions deprecated; they are what a helper that hashes one
// file should call (see Sha256).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

Bytes sha1(std::string_view data)
{
    Bytes out(SHA_DIGEST_LENGTH);
    SHA_CTX ctx;
    SHA1_Init(&ctx);
    SHA1_Update(&ctx, data.data(), data.size());
    SHA1_Final(out.data(), &ctx);
    return out;
}

// The header keeps the digest state as raw bytes so that it need not include OpenSSL. This stops
// the build if the real context no longer fits the size or alignment declared there.
static_assert(sizeof(SHA256_CTX) <= 112 && alignof(SHA256_CTX) <= 8);

Sha256::Sha256()
{
    SHA256_Init(reinterpret_cast<SHA256_CTX*>(state_));
}

void Sha256::update(std::string_view data)
{
    SHA256_Update(reinterpret_cast<SHA256_CTX*>(state_), data.data(), data.size());
}

std::string Sha256::finish_hex()
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256_Final(digest, reinterpret_cast<SHA256_CTX*>(state_));
    return to_hex(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

Bytes sha256(std::string_view data)
{
    Bytes out(SHA256_DIGEST_LENGTH);
    SHA256_CTX ctx;
    SHA256_Init(&ctx);
    SHA256_Update(&ctx, data.data(), data.size());
    SHA256_Final(out.data(), &ctx);
    return out;
}

#pragma GCC diagnostic pop

std::string sha256_hex(std::string_view data)
{
    return to_hex(sha256(data));
}

std::string base64_encode(std::string_view data)
{
    if (data.empty())
        return {};
    // EVP_EncodeBlock writes four characters for every three input bytes begun, then a terminating
    // NUL, which needs the extra byte. Five input bytes take 4 * 2 + 1 = 9; the call returns 8,
    // and the resize drops the NUL.
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
        reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string base64_encode(const Bytes& data)
{
    return base64_encode(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

Result<std::string> require_string_param(const nlohmann::json& value, std::string_view name)
{
    if (value.is_string()) {
        const auto& s = value.get_ref<const std::string&>();
        if (!s.empty() && s.size() <= 4096)
            return s;
    }
    // A wrong type, an empty string and one that is too long all end here with the same error.
    return fail("invalid_params", "Invalid " + std::string(name));
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept
{
    // Without this check a self-move would close the descriptor and then keep its number.
    // release() leaves the source at -1, so its destructor closes nothing.
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

UniqueFd::~UniqueFd()
{
    if (fd_ >= 0)
        ::close(fd_);
}

Result<void> create_private_directory(const std::string& path)
{
    std::error_code ec;
    std::filesystem::path folder(path);
    // An error here is not reported: it reads as "no folder", and the steps below then fail with
    // their own error if the path is unusable.
    if (std::filesystem::is_directory(folder, ec))
        return {};
    auto parent = folder.parent_path();
    // A bare name has an empty parent and the root is its own parent; neither needs creating.
    // Missing parents get the default permissions, not 0700.
    if (!parent.empty() && parent != folder) {
        std::filesystem::create_directories(parent, ec);
        if (ec)
            return fail(io_error(ec.value()));
    }
    // The mode goes in with the creation itself, so no later chmod is needed that would leave the
    // folder open to others for a moment.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return fail(io_error(errno));
    return {};
}

Result<OpenedFile> open_for_reading(const std::string& path)
{
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0)
        return fail(io_error(errno));
    struct stat st { };
    if (::fstat(fd.get(), &st) != 0)
        return fail(io_error(errno));
    return OpenedFile { std::move(fd), static_cast<std::uint64_t>(st.st_size), static_cast<unsigned>(st.st_mode) };
}

Result<std::string> read_at_most(int fd, std::size_t limit, std::size_t reserve)
{
    std::string out;
    out.reserve(reserve);
    char buf[65536];
    // While at most `limit` bytes are held, `want` is at least 1, so a read of 0 can only mean the
    // end. With a limit of 10 the loop stops at 11 bytes, which tells the caller there was more.
    // Short reads simply go round again.
    while (out.size() <= limit) {
        std::size_t want = std::min(sizeof buf, limit + 1 - out.size());
        ssize_t n = ::read(fd, buf, want);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(io_error(errno));
        }
        if (n == 0)
            break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

Result<void> write_all(int fd, std::string_view data)
{
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(io_error(errno));
        }
        // A short write only moves the start: if 3 of 10 bytes went out, the next call offers the
        // other 7.
        done += static_cast<std::size_t>(n);
    }
    return {};
}

bool entry_is_directory(int dir_fd, const char* name, unsigned char d_type)
{
    // A symbolic link reported as such is not a folder, even if it points to one; the status call
    // below treats links the same way. An entry whose status cannot be read counts as no folder.
    if (d_type != DT_UNKNOWN)
        return d_type == DT_DIR;
    struct stat st { };
    return ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

Result<std::string> read_bounded_file(const std::string& path, std::size_t limit)
{
    TRY_ASSIGN(OpenedFile file, open_for_reading(path));
    // The size must be checked before the read, because it is also used as the amount of memory to
    // reserve.
    if (!S_ISREG(file.mode) || file.size > limit)
        return fail("invalid", "Evidence is not a bounded regular file");
    TRY_ASSIGN(std::string out, read_at_most(file.fd.get(), limit, static_cast<std::size_t>(file.size)));
    // The file may have grown since its status was taken, so the bytes actually read are measured
    // again.
    if (out.size() > limit)
        return fail("invalid", "Evidence exceeds the file limit");
    return out;
}

std::string utf8_first_chars(std::string_view text, std::size_t n)
{
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The counter moves only on bytes that start a character, because && skips it for
        // continuation bytes. For "aéb" and n = 2, "a" and the first byte of "é" are counted, the
        // second byte is passed over, and "b" finds count at 2, so three bytes are returned.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && count++ == n)
            return std::string(text.substr(0, i));
    }
    return std::string(text);
}

bool has_control_character(std::string_view text)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x20 || b == 0x7F)
            return true;
        // U+0080 .. U+009F are encoded as C2 80 .. C2 9F.
        if (b == 0xC2 && i + 1 < text.size()) {
            auto c = static_cast<unsigned char>(text[i + 1]);
            if (c >= 0x80 && c <= 0x9F)
                return true;
        }
    }
    return false;
}

bool is_utf8(std::string_view s)
{
    std::size_t i = 0, n = s.size();
    while (i < n) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        std::uint32_t cp;
        // C0 and C1 could only begin overlong forms and F5 upwards only values past U+10FFFF, so
        // they fall through to the refusal, as does a continuation byte with no start.
        if (c >= 0xc2 && c <= 0xdf) {
            len = 2;
            cp = c & 0x1f;
        } else if (c >= 0xe0 && c <= 0xef) {
            len = 3;
            cp = c & 0x0f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // Must come before the loop below, which reads s[i + k] without a bounds check of its own.
        if (i + len > n)
            return false;
        for (std::size_t k = 1; k < len; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xc0) != 0x80)
                return false;
            cp = (cp << 6) | (cc & 0x3f);
        }
        // Refuses overlong forms, surrogates and values past U+10FFFF: E0 80 80 decodes to 0,
        // which is below 0x800. Two-byte forms need no check, since a start of C2 or more already
        // gives at least 0x80.
        if ((len == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff)))
            || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)))
            return false;
        i += len;
    }
    return true;
}

std::string temporary_folder()
{
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    if (tmp && *tmp)
        return tmp;
    return "/tmp";
}

std::string lossy_utf8(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0, n = s.size();
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    while (i < n) {
        unsigned c = byte(i);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        std::size_t len = 0;
        // The range allowed for the second byte only; later ones may be 80 to BF. Narrowing it
        // after E0 and F0 shuts out overlong forms, after ED surrogates, and after F4 values past
        // U+10FFFF, so no code point has to be computed.
        unsigned lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0)
                lo = 0xA0;
            if (c == 0xED)
                hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0)
                lo = 0x90;
            if (c == 0xF4)
                hi = 0x8F;
        }
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        // Take the longest well-formed prefix; a broken sequence becomes one U+FFFD.
        std::size_t k = 1;
        bool ok = true;
        while (k < len) {
            if (i + k >= n) {
                ok = false;
                break;
            }
            unsigned d = byte(i + k);
            unsigned l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
            if (d < l || d > h) {
                ok = false;
                break;
            }
            ++k;
        }
        if (ok) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            // Skips the bytes that fitted but not the one that broke the sequence, which is read
            // again as a start: E2 82 41 gives one U+FFFD and then "A". k is at least 1, so the
            // loop always advances.
            i += k;
        }
    }
    return out;
}

bool set_close_on_exec(int fd)
{
    int flags = ::fcntl(fd, F_GETFD);
    // F_SETFD replaces the whole set of flags, so the old ones are read first and kept.
    return flags >= 0 && ((flags & FD_CLOEXEC) || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0);
}

void close_inherited_descriptors_on_exec()
{
    // Descriptors are marked, not closed, so this process can go on using them. Where the call
    // fails, as on kernels without it, the listing below does the same work one by one.
    if (::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) == 0)
        return;
    std::error_code ec;
    std::vector<int> open;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos)
            open.push_back(std::atoi(name.c_str()));
    }
    // Runs after the listing is finished: the iterator's own descriptor may be in the list but is
    // closed by now, and failing to mark it does no harm.
    for (int fd : open)
        if (fd > STDERR_FILENO)
            set_close_on_exec(fd);
}

} // namespace vindo
