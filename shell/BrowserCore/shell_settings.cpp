/*
 * Works out the shell's folders and the service's command line from environment variables, stores
 * preferences, and writes event lines for a driving program. BrowserSettings derives its answers
 * from its environment map and a few supplied defaults, with dataHome feeding both the service
 * command and the headless downloads folder. BrowserPreferences goes through a PreferenceStore
 * when it has one and otherwise keeps values in memory; JsonFilePreferenceStore rewrites its whole
 * file on each set. Report turns each event into one line of JSON for its sink.
 */
#include "BrowserCore/shell_settings.hpp"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

namespace vindo::browser_core {

using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

const std::string* variable(const std::map<std::string, std::string>& env, const char* name)
{
    auto it = env.find(name);
    return it == env.end() ? nullptr : &it->second;
}

// Only the exact text "1" counts; "true" or "yes" reads the same as unset.
bool isOne(const std::map<std::string, std::string>& env, const char* name)
{
    auto value = variable(env, name);
    return value && *value == "1";
}

// A data folder named in the environment, as a file URL made from the text would name it: a
// relative path (the empty one included) lies in the working folder. The service is started in
// the data folder, so a path that is still relative there would name another folder.
fs::path folderNamed(const std::string& text)
{
    std::error_code ec;
    fs::path folder = text.empty() ? fs::current_path(ec) : fs::absolute(text, ec);
    // If the working folder cannot be determined, the text is kept as given.
    return ec ? fs::path(text) : folder;
}

// A path as it names a file from the working folder; an empty one is left as it is.
fs::path startedFrom(const std::string& text)
{
    if (text.empty())
        return text;
    std::error_code ec;
    fs::path path = fs::absolute(text, ec);
    return ec ? fs::path(text) : path;
}

} // namespace

bool BrowserSettings::headless() const
{
    return isOne(environment, "VINDO_BROWSER_HEADLESS") || isOne(environment, "VINDO_HUB_HEADLESS");
}

bool BrowserSettings::testDrivesWindow() const
{
    // All three conditions are needed, so the test variable has no effect on a run that uses the
    // default data folder.
    return !headless() && hasExplicitHome() && isOne(environment, "VINDO_BROWSER_TEST_WINDOW");
}

// Presence is enough: a variable set to an empty string counts, and folderNamed then turns it into
// the working folder.
bool BrowserSettings::hasExplicitHome() const
{
    return variable(environment, "VINDO_BROWSER_HOME") || variable(environment, "VINDO_HUB_HOME");
}

fs::path BrowserSettings::userHome() const
{
    if (auto home = variable(environment, "HOME"))
        return *home;
    return systemHome;
}

fs::path BrowserSettings::dataHome() const
{
    // No "~" expansion and no check for emptiness: the launch decides whether a headless run may
    // go on without one.
    if (auto home = variable(environment, "VINDO_BROWSER_HOME"))
        return folderNamed(*home);
    // Consulted only when the first variable is absent; an empty first variable still wins.
    if (auto home = variable(environment, "VINDO_HUB_HOME"))
        return folderNamed(*home);
    return userHome() / "Library" / "Application Support" / "Vindo Browser";
}

launcher::ServiceCommand BrowserSettings::serviceCommand() const
{
    launcher::ServiceCommand command;
    auto service = variable(environment, "VINDO_BROWSER_SERVICE");
    // The service runs in the data folder: paths named relative to where this program was
    // started are made absolute first.
    command.executable = service ? startedFrom(*service) : bundle.service;
    auto home = dataHome();
    auto port = variable(environment, "VINDO_BROWSER_PORT");
    auto web = variable(environment, "VINDO_BROWSER_WEB");
    // Each option is followed by its value as a separate argument, so a path with spaces needs no
    // quoting here.
    command.arguments = { "--home", home.string(), "--port", port ? *port : "0", "--web",
        web ? startedFrom(*web).string() : bundle.web.string() };
    // Uses the user's home, not the data folder, so an explicit data home does not change which
    // paths are passed.
    for (auto& argument : AgentProtection::arguments(bundleID.empty() ? kDefaultBundleID : bundleID, userHome()))
        command.arguments.push_back(std::move(argument));
    command.working_directory = home;
    command.log_file = home / "logs" / "service.log";
    return command;
}

fs::path BrowserSettings::downloadsFolder() const
{
    // A headless run keeps its downloads inside its own data folder, ahead of any system or XDG
    // setting.
    if (headless())
        return dataHome() / "Downloads";
    if (systemDownloads && !systemDownloads->empty())
        return *systemDownloads;
    if (auto xdg = variable(environment, "XDG_DOWNLOAD_DIR"); xdg && !xdg->empty())
        return *xdg;
    return userHome() / "Downloads";
}

// Each of the four paths gets its own "--protect", giving eight arguments. The paths are not
// checked for existence.
std::vector<std::string> AgentProtection::arguments(const std::string& bundleID, const fs::path& userHome)
{
    const fs::path library = userHome / "Library";
    const fs::path paths[] = { library / "WebKit" / bundleID, library / "HTTPStorages" / bundleID,
        library / "Caches" / bundleID, library / "Cookies" / (bundleID + ".binarycookies") };
    std::vector<std::string> out;
    for (const auto& path : paths) {
        out.push_back("--protect");
        out.push_back(path.string());
    }
    return out;
}

JsonFilePreferenceStore::JsonFilePreferenceStore(fs::path file)
    : file_(std::move(file))
{
    std::ifstream in(file_, std::ios::binary);
    if (!in)
        return;
    // With exceptions off, malformed text gives a discarded value, which is not an object; the
    // store then starts as if there were no file.
    auto parsed = json::parse(in, nullptr, false);
    if (parsed.is_object())
        values_ = std::move(parsed);
}

std::optional<json> JsonFilePreferenceStore::get(const std::string& key) const
{
    auto it = values_.find(key);
    if (it == values_.end())
        return std::nullopt;
    return *it;
}

void JsonFilePreferenceStore::set(const std::string& key, json value)
{
    // The value changes in memory first, so get returns it even if writing the file fails below.
    values_[key] = std::move(value);
    std::error_code ec;
    fs::create_directories(file_.parent_path(), ec);
    auto temporary = file_;
    temporary += ".tmp";
    {
        // The inner scope closes the temporary file before it is renamed.
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) {
            std::fprintf(stderr, "[shell] cannot write preferences to %s\n", temporary.c_str());
            return;
        }
        // Invalid UTF-8 is written as replacement characters; strict handling would throw out of
        // set.
        out << values_.dump(2, ' ', false, json::error_handler_t::replace) << '\n';
        if (!out.flush()) {
            std::fprintf(stderr, "[shell] cannot write preferences to %s\n", temporary.c_str());
            return;
        }
    }
    // The old file stays in place until the new one is fully written, so a failed write leaves the
    // earlier preferences readable.
    fs::rename(temporary, file_, ec);
    if (ec)
        std::fprintf(stderr, "[shell] cannot replace %s: %s\n", file_.c_str(), ec.message().c_str());
}

std::string zoomKey(const std::string& lowercasedHost)
{
    return "zoom." + lowercasedHost;
}

BrowserPreferences::BrowserPreferences(std::unique_ptr<PreferenceStore> defaults)
    : defaults_(std::move(defaults))
{
}

std::string BrowserPreferences::uiStoreID()
{
    // Stored lower case is returned in upper case, the form makeUUID produces, but is not written
    // back.
    if (auto stored = string(kUIStoreIDKey); stored && parsesAsUUID(*stored)) {
        std::string upper = *stored;
        for (auto& c : upper)
            c = char(std::toupper(static_cast<unsigned char>(c)));
        return upper;
    }
    // A missing or malformed identifier is replaced and saved at once, so later calls return the
    // same one. Without a store it lasts only as long as this object.
    auto id = makeUUID();
    set(id, kUIStoreIDKey);
    return id;
}

std::optional<std::string> BrowserPreferences::string(const std::string& key) const
{
    if (defaults_) {
        // A stored value that is not a string falls through to memory, whereas number stops at any
        // stored value.
        if (auto value = defaults_->get(key); value && value->is_string())
            return value->get<std::string>();
    }
    auto it = memory_.find(key);
    if (it != memory_.end() && it->second.is_string())
        return it->second.get<std::string>();
    return std::nullopt;
}

std::optional<double> BrowserPreferences::number(const std::string& key) const
{
    if (defaults_) {
        if (auto value = defaults_->get(key)) {
            if (value->is_number())
                return value->get<double>();
            return std::nullopt;
        }
    }
    auto it = memory_.find(key);
    if (it != memory_.end() && it->second.is_number())
        return it->second.get<double>();
    return std::nullopt;
}

void BrowserPreferences::set(json value, const std::string& key)
{
    // Values go to one place only; with a store present, memory_ is not updated.
    if (defaults_)
        defaults_->set(key, std::move(value));
    else
        memory_[key] = std::move(value);
}

std::string makeUUID()
{
    // Each thread seeds its own generator once, so calls need no lock.
    static thread_local std::mt19937_64 generator { std::random_device {}() };
    unsigned char bytes[16];
    for (int i = 0; i < 16; i += 8) {
        auto value = generator();
        // Two 64-bit values fill the 16 bytes, lowest byte first.
        for (int j = 0; j < 8; ++j)
            bytes[i + j] = static_cast<unsigned char>(value >> (8 * j));
    }
    // The high half of byte 6 becomes 4, marking a random UUID: 0xAB turns into 0x4B.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    // The top two bits of byte 8 become 10, the standard variant: 0xFF turns into 0xBF, so this
    // digit is 8, 9, A or B.
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        // Dashes go before bytes 4, 6, 8 and 10, which at two digits a byte gives 8-4-4-4-12.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out.push_back('-');
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0x0F]);
    }
    return out;
}

// Checks the layout only; version and variant digits may be anything hexadecimal.
bool parsesAsUUID(std::string_view text)
{
    if (text.size() != 36)
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // The cast matters because isxdigit is undefined for negative values, which a plain char
        // can hold for non-ASCII bytes.
        if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i])))
            return false;
    }
    return true;
}

Report::Report(bool enabled, Sink sink)
    : enabled_(enabled)
    , sink_(std::move(sink))
{
    // The default sink flushes after each line so that a program reading a pipe sees the event
    // without waiting for the buffer to fill.
    if (!sink_) {
        sink_ = [](const std::string& line) {
            std::fwrite(line.data(), 1, line.size(), stdout);
            std::fflush(stdout);
        };
    }
}

void Report::emit(const std::string& event, json fields) const
{
    if (!enabled_)
        return;
    if (!fields.is_object())
        fields = json::object();
    // Set last, so it overrides an "event" key supplied in the fields.
    fields["event"] = event;
    std::string line;
    try {
        // Compact output escapes line breaks inside strings, so each event stays on one line.
        // Fields with invalid UTF-8 throw here and the event is skipped.
        line = fields.dump(-1, ' ', false, json::error_handler_t::strict);
    } catch (const json::exception&) {
        return;
    }
    line.push_back('\n');
    sink_(line);
}

} // namespace vindo::browser_core
