/*
 * Tests the vault, a JSON object of string values kept as vault.json in the hub's home, against
 * real files in a temporary directory. Most tests load it through a shared helper, change it, then
 * compare the answers from memory with the bytes, mode or identity of the file on disk. Load
 * failures are told apart by code: "vault" for a file others can read, "invalid" for bad content.
 * Some tests go through open_hub instead, to show that these errors stop the whole start and that
 * the home and database are private too.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "open_hub.hpp"
#include "store/hub.hpp"
#include "store/vault.hpp"
#include "support/temp_home.hpp"

using namespace vindo;
using vindo::test::read_file;
using vindo::test::TempHome;
using vindo::test::write_file;

namespace {

mode_t mode_of(const std::filesystem::path& p)
{
    // lstat reports on a symbolic link itself, so a link left in a file's place can't pass with
    // its target's mode.
    struct stat st { };
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    // The mask drops the file type bits, so the result compares directly with values such as 0600.
    return st.st_mode & 07777;
}

std::unique_ptr<SharedVault> load(const TempHome& home)
{
    auto v = load_vault(home.str());
    EXPECT_TRUE(v) << v.error().message;
    auto sv = std::make_unique<SharedVault>();
    sv->vault = std::move(*v);
    return sv;
}

} // namespace

TEST(Vault, FirstChangeCreatesPrivateCompactSortedFile)
{
    TempHome home;
    // The reference below points into the object vp owns, so vp has to stay alive for the whole
    // test.
    auto vp = load(home);
    auto& v = *vp;
    // A missing file loads as an empty vault, and loading alone doesn't create it.
    EXPECT_FALSE(has_vault_value(v, "b"));
    EXPECT_FALSE(std::filesystem::exists(home / "vault.json"));
    ASSERT_TRUE(set_vault_value(v, "b", "2"));
    // The key setter trims both ends, including the no-break space U+00A0, so "sk-1" is what gets
    // stored.
    ASSERT_TRUE(set_vault_key(v, "a", "  sk-1\u00a0"));
    EXPECT_EQ(mode_of(home / "vault.json"), 0600u);
    // "b" was set before "a", so this order shows that names are sorted on saving.
    EXPECT_EQ(read_file(home / "vault.json"), R"({"a":"sk-1","b":"2"})");
    EXPECT_FALSE(std::filesystem::exists(home / "vault.json.tmp"));
    auto againp = load(home);
    auto& again = *againp;
    EXPECT_EQ(get_vault_value(again, "a"), "sk-1");
    // Removing a missing key writes nothing.
    ::chmod((home / "vault.json").c_str(), 0400);
    auto before = std::filesystem::last_write_time(home / "vault.json");
    ASSERT_TRUE(remove_vault_value(again, "zzz"));
    EXPECT_EQ(std::filesystem::last_write_time(home / "vault.json"), before);
    // The file is now 0400, yet the change succeeds: putting a new file in its place needs write
    // permission on the folder, not on the old file.
    ASSERT_TRUE(remove_vault_value(again, "a"));
    EXPECT_EQ(read_file(home / "vault.json"), R"({"b":"2"})");
}

TEST(Vault, ValueAndKeyLimits)
{
    TempHome home;
    auto vp = load(home);
    auto& v = *vp;
    // The limit is inclusive: 262144 bytes pass and one more is refused.
    EXPECT_TRUE(set_vault_value(v, "k", std::string(262144, 'x')));
    auto big = set_vault_value(v, "k", std::string(262145, 'x'));
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error(), (ApiError { "invalid", "Those values are too large to keep" }));
    EXPECT_FALSE(set_vault_value(v, "k", ""));
    // The explicit length matters, since without it the string would end at the NUL and be a plain
    // "a".
    EXPECT_FALSE(set_vault_value(v, "k", std::string("a\0b", 3)));
    // Covers control characters inside the key, a key that is empty once trimmed, and one byte
    // over the limit of 8192. The DEL literal is split because "\x7fb" would read the b as another
    // hex digit.
    for (std::string bad : std::vector<std::string> { "a\tb", "a\nb", "   ", "a\u0085b",
             "a\x7f"
             "b",
             std::string(8193, 'k') }) {
        auto r = set_vault_key(v, "c", bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), (ApiError { "invalid", "That key is not valid" }));
    }
    EXPECT_TRUE(set_vault_key(v, "c", std::string(8192, 'k')));
}

TEST(Vault, RefusesFilesOthersCanReadAndMalformedFiles)
{
    TempHome home;
    // The content is valid, so only the 0644 mode can cause the refusal.
    write_file(home / "vault.json", R"({"a":"1"})");
    ::chmod((home / "vault.json").c_str(), 0644);
    auto v = load_vault(home.str());
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().code, "vault");
    EXPECT_EQ(
        v.error().message, (home / "vault.json").string() + " is readable by others; fix its permissions (chmod 600)");

    // An array, a value that isn't a string, and a truncated object. Each is given mode 0600 so
    // that the permission check can't hide the content error.
    for (std::string bad : { "[]", R"({"a":1})", "{" }) {
        write_file(home / "vault.json", bad);
        ::chmod((home / "vault.json").c_str(), 0600);
        auto r = load_vault(home.str());
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().code, "invalid");
        // With position 0, rfind can match only at the start, which makes this a prefix test.
        EXPECT_EQ(r.error().message.rfind("Invalid JSON: ", 0), 0u);
    }
    // Whitespace is accepted on loading, though saves write none.
    write_file(home / "vault.json", " { \"a\" : \"1\" } ");
    EXPECT_TRUE(load_vault(home.str()));
}

TEST(Vault, OpenHubStopsOnAVaultOthersCanRead)
{
    TempHome home;
    write_file(home / "vault.json", "{}");
    ::chmod((home / "vault.json").c_str(), 0644);
    auto hub = open_hub(home.str(), { { "HOME", home.str() } }, {});
    ASSERT_FALSE(hub);
    EXPECT_EQ(hub.error().code, "vault");
    EXPECT_NE(hub.error().message.find("(chmod 600)"), std::string::npos);
    EXPECT_EQ(hub.error().message.rfind((home / "vault.json").string(), 0), 0u);
}

TEST(Vault, LeftoverTemporaryLinkIsNeverWrittenThrough)
{
    TempHome home;
    write_file(home / "elsewhere", "original");
    // A save that opened the temporary name and followed the link would put the secret into
    // "elsewhere".
    std::filesystem::create_symlink(home / "elsewhere", home / "vault.json.tmp");
    auto vp = load(home);
    auto& v = *vp;
    ASSERT_TRUE(set_vault_value(v, "k", "secret"));
    EXPECT_EQ(read_file(home / "elsewhere"), "original");
    EXPECT_FALSE(std::filesystem::is_symlink(home / "vault.json"));
    EXPECT_EQ(read_file(home / "vault.json"), R"({"k":"secret"})");
    EXPECT_EQ(mode_of(home / "vault.json"), 0600u);
}

TEST(Vault, FailedSaveLeavesMemoryAsItWas)
{
    TempHome home;
    auto vp = load(home);
    auto& v = *vp;
    ASSERT_TRUE(set_vault_value(v, "k", "old"));
    // A folder in the temporary file's place makes the save fail.
    std::filesystem::create_directory(home / "vault.json.tmp");
    // The entry keeps the folder from being empty, so removing it as a leftover with a plain,
    // non-recursive remove fails as well.
    write_file(home / "vault.json.tmp" / "x", "");
    auto r = set_vault_value(v, "k", "new");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "io");
    EXPECT_EQ(get_vault_value(v, "k"), "old");
    // A removal has to save too, so it meets the same failure and must also leave the value in
    // memory.
    auto rm = remove_vault_value(v, "k");
    ASSERT_FALSE(rm);
    EXPECT_TRUE(has_vault_value(v, "k"));
    EXPECT_EQ(read_file(home / "vault.json"), R"({"k":"old"})");
}

// A parser quotes the text near its fault, and in a truncated vault that text is a key.
TEST(Vault, ErrorsNeverQuoteTheFile)
{
    const std::string secret = "sk-live-4f9a1c77e0b2d3";
    // Places the key in an unterminated string, in an unclosed object, as a member name, as an
    // array element and as trailing text, since each fails at a different point of parsing or
    // checking.
    for (std::string bad : { "{\"c1\":\"" + secret, "{\"c1\":\"" + secret + "\"", "{\"" + secret + "\":1}",
             "[\"" + secret + "\"]", "{\"c1\":\"" + secret + "\"} " + secret }) {
        TempHome home;
        write_file(home / "vault.json", bad);
        ::chmod((home / "vault.json").c_str(), 0600);
        auto r = load_vault(home.str());
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().code, "invalid");
        EXPECT_EQ(r.error().message.find("sk-live"), std::string::npos) << r.error().message;
        auto hub = open_hub(home.str(), { { "HOME", home.str() } }, {});
        ASSERT_FALSE(hub);
        EXPECT_EQ(hub.error().message.find("sk-live"), std::string::npos) << hub.error().message;
    }
}

// Other users of the machine read neither the home nor the chats in its database.
TEST(Vault, HomeAndDatabaseFilesArePrivate)
{
    TempHome parent;
    auto home = parent / "fresh" / "home";
    ::umask(022);
    // Under umask 022 new folders would normally get 0755 and files 0644, so the private modes
    // checked below must be set by the hub itself.
    auto hub = open_hub(home.string(), { { "HOME", parent.str() } }, {});
    ASSERT_TRUE(hub) << hub.error().message;
    EXPECT_EQ(mode_of(home), 0700u);
    // A write makes SQLite create the log and its index beside the database.
    ASSERT_TRUE((*hub)->db->writer.conn->exec("CREATE TABLE IF NOT EXISTS probe(x); INSERT INTO probe VALUES (1);"));
    for (const char* name : { "hub.db", "hub.db-wal", "hub.db-shm" }) {
        ASSERT_TRUE(std::filesystem::exists(home / name)) << name;
        EXPECT_EQ(mode_of(home / name), 0600u) << name;
    }
    hub->reset();

    // Files an earlier version left readable are closed at the next start.
    ::chmod((home / "hub.db").c_str(), 0644);
    // A readable vault stops the start, but a readable database is set back to 0600 and the start
    // goes on.
    auto again = open_hub(home.string(), { { "HOME", parent.str() } }, {});
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(mode_of(home / "hub.db"), 0600u);
}

// A save leaves the version it replaces as it was: a hard link made to it (a backup) keeps its
// bytes, and the version is known by its identity while a name still reaches it; a version no
// name reaches is forgotten, since its inode number may come back as another file's.
TEST(Vault, ReplacedVersionsKeepTheirBytesAndAreKnownWhileLinked)
{
    TempHome home;
    auto vp = load(home);
    auto& v = *vp;
    // An inode number is unique only within its device, so the two together identify a file.
    auto identity = [](const std::filesystem::path& p) {
        struct stat st { };
        EXPECT_EQ(::stat(p.c_str(), &st), 0);
        return FileIdentity { static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino) };
    };
    ASSERT_TRUE(set_vault_value(v, "k", "first"));
    // The second name keeps the first version's inode alive after vault.json is replaced.
    std::filesystem::create_hard_link(home / "vault.json", home / "backup.json");
    const FileIdentity first = identity(home / "vault.json");
    ASSERT_TRUE(set_vault_value(v, "k", "second"));
    // Writing into the existing file would have changed the backup to "second" as well.
    EXPECT_EQ(read_file(home / "backup.json"), R"({"k":"first"})");
    EXPECT_TRUE(is_replaced_vault_file(*v.vault.replaced, first));
    const FileIdentity second = identity(home / "vault.json");
    EXPECT_FALSE(is_replaced_vault_file(*v.vault.replaced, second));
    ASSERT_TRUE(remove_vault_value(v, "k"));
    // This version had no name but vault.json, so once replaced nothing links to it and it is
    // forgotten.
    EXPECT_FALSE(is_replaced_vault_file(*v.vault.replaced, second));
    EXPECT_TRUE(is_replaced_vault_file(*v.vault.replaced, first));
}
