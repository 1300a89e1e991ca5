#pragma once
// What every fuzz target shares: a check that stops the run with a message, pieces of an input
// split at points chosen from the input itself, and independent oracles for JSON and UTF-8.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace fuzz {

[[noreturn]] inline void failed(const char* what, const char* file, int line)
{
    std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, what);
    std::abort();
}

#define FUZZ_CHECK(cond)                                                                                               \
    do {                                                                                                               \
        if (!(cond))                                                                                                   \
            ::fuzz::failed(#cond, __FILE__, __LINE__);                                                                 \
    } while (0)

inline std::string_view as_text(const std::uint8_t* data, std::size_t size)
{
    return std::string_view(reinterpret_cast<const char*>(data), size);
}

// A small generator seeded from the input, so a split is the same on every replay.
struct SplitMix {
    std::uint64_t state;
    std::uint64_t next()
    {
        std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
};

inline std::uint64_t hash_of(std::string_view text, std::uint64_t salt)
{
    std::uint64_t h = 1469598103934665603ULL ^ salt;
    for (unsigned char c : text)
        h = (h ^ c) * 1099511628211ULL;
    return h;
}

// The input cut into pieces at points that depend on the input and the salt: a few cuts, some of
// them next to each other (pieces of one byte) and some empty pieces.
inline std::vector<std::string_view> random_pieces(std::string_view text, std::uint64_t salt)
{
    std::vector<std::string_view> pieces;
    SplitMix rng { hash_of(text, salt) };
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t left = text.size() - pos;
        std::uint64_t r = rng.next();
        std::size_t n;
        switch (r % 4) {
        case 0:
            n = 1;
            break;
        case 1:
            n = 0;
            break;
        default:
            n = static_cast<std::size_t>((r >> 8) % (left + 1));
        }
        pieces.push_back(text.substr(pos, n));
        pos += n;
    }
    return pieces;
}

inline std::vector<std::string_view> byte_pieces(std::string_view text)
{
    std::vector<std::string_view> pieces;
    for (std::size_t i = 0; i < text.size(); ++i)
        pieces.push_back(text.substr(i, 1));
    return pieces;
}

// Well-formed UTF-8 as RFC 3629 has it: no overlong forms, no surrogates, nothing past U+10FFFF.
inline bool utf8_ok(std::string_view s)
{
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t n;
        std::uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            n = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + n >= s.size())
            return false;
        for (std::size_t k = 1; k <= n; ++k) {
            unsigned char d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

// What a JSON text is, found by nlohmann's event parser (which does not recurse, so any depth is
// safe): whether it is one valid document, how deep it nests, and whether an object in it gives
// one key twice.
struct JsonFacts {
    bool valid = false;
    bool object = false; // the document is an object
    std::size_t depth = 0;
    bool duplicate_key = false;
};

class FactsSax : public nlohmann::json_sax<nlohmann::json> {
public:
    JsonFacts facts;
    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(number_integer_t) override { return value(); }
    bool number_unsigned(number_unsigned_t) override { return value(); }
    bool number_float(number_float_t, const string_t&) override { return value(); }
    bool string(string_t&) override { return value(); }
    bool binary(binary_t&) override { return value(); }
    bool start_object(std::size_t) override
    {
        if (levels_ == 0)
            facts.object = true;
        open();
        keys_.emplace_back();
        objects_.push_back(true);
        return true;
    }
    bool key(string_t& k) override
    {
        if (!keys_.back().insert(k).second)
            facts.duplicate_key = true;
        return true;
    }
    bool end_object() override
    {
        keys_.pop_back();
        objects_.pop_back();
        --levels_;
        return true;
    }
    bool start_array(std::size_t) override
    {
        open();
        keys_.emplace_back();
        objects_.push_back(false);
        return true;
    }
    bool end_array() override
    {
        keys_.pop_back();
        objects_.pop_back();
        --levels_;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    bool value() { return true; }
    void open()
    {
        ++levels_;
        if (levels_ > facts.depth)
            facts.depth = levels_;
    }
    std::size_t levels_ = 0;
    std::vector<std::set<std::string>> keys_;
    std::vector<bool> objects_;
};

inline JsonFacts json_facts(std::string_view text)
{
    // The event parser stops at a NUL byte as if the input ended there; JSON has no raw NUL.
    if (text.find('\0') != std::string_view::npos)
        return JsonFacts {};
    FactsSax sax;
    bool ok = false;
    try {
        ok = nlohmann::json::sax_parse(text.begin(), text.end(), &sax);
    } catch (const nlohmann::json::exception&) {
        ok = false;
    }
    JsonFacts facts = sax.facts;
    facts.valid = ok;
    return facts;
}

} // namespace fuzz
