#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LauncherCore/portable_loop.hpp"
#include "LauncherCore/service_command.hpp"

namespace vindo::launcher::testing {

// A fresh folder for one test, removed afterwards.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline std::string read_text(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void write_text(const std::filesystem::path& file, const std::string& text)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
}

inline unsigned mode_of(const std::filesystem::path& path)
{
    return unsigned(std::filesystem::status(path).permissions()) & 0777;
}

// The fake service with this script (see fake_service.cpp), logging into the folder's logs.
inline ServiceCommand fake_command(const std::vector<std::string>& script, const std::filesystem::path& home)
{
    return { VINDO_FAKE_SERVICE, script, home, home / "logs" / "service.log" };
}

inline std::shared_ptr<PortableLoop> virtual_loop()
{
    return std::make_shared<PortableLoop>(PortableLoop::ClockKind::virtual_clock);
}

inline std::shared_ptr<PortableLoop> real_loop()
{
    return std::make_shared<PortableLoop>(PortableLoop::ClockKind::real);
}

// Generous: child processes report in real time, and a loaded machine is slow.
inline constexpr Seconds kPatience { 30 };

} // namespace vindo::launcher::testing
