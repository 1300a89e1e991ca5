#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "LauncherCore/service_supervisor.hpp"

namespace vindo::launcher {

// What a status display shows for a service state.
struct StatusPresentation {
    enum class Tone { running, busy, idle, warning, error };
    enum class Action { stop, start, retry };

    Tone tone;
    std::string title;
    std::optional<std::string> detail;
    std::optional<Action> action;
    bool can_open = false;

    bool operator==(const StatusPresentation&) const = default;

    static StatusPresentation of(const ServiceState& state, TimePoint now);
};

std::string_view raw_value(StatusPresentation::Tone tone);
std::string_view raw_value(StatusPresentation::Action action);
// Exact, case-sensitive matches of the raw values only.
std::optional<StatusPresentation::Tone> tone_from_raw(std::string_view text);
std::optional<StatusPresentation::Action> action_from_raw(std::string_view text);

} // namespace vindo::launcher
