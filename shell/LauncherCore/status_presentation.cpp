/*
 * Turns a service state and the current time into the tone, title, detail and action of a status
 * display, and maps tones and actions to raw texts and back. Both directions read the same name
 * tables, so each raw text leads back to its own value. Nothing is remembered between calls: a
 * countdown moves on only when the caller asks again with a later time.
 */
#include "LauncherCore/status_presentation.hpp"

#include <cmath>

namespace vindo::launcher {

namespace {
// Indexed by the enumerator's value: keep the order of Tone, and the bound of 5 in tone_from_raw.
constexpr std::string_view kToneNames[] = { "running", "busy", "idle", "warning", "error" };
constexpr std::string_view kActionNames[] = { "Stop", "Start", "Retry" };
constexpr std::string_view kEllipsis = "\u2026";
}

std::string_view raw_value(StatusPresentation::Tone tone)
{
    return kToneNames[int(tone)];
}
std::string_view raw_value(StatusPresentation::Action action)
{
    return kActionNames[int(action)];
}

std::optional<StatusPresentation::Tone> tone_from_raw(std::string_view text)
{
    for (int i = 0; i < 5; ++i)
        if (kToneNames[i] == text)
            return StatusPresentation::Tone(i);
    return std::nullopt;
}

std::optional<StatusPresentation::Action> action_from_raw(std::string_view text)
{
    for (int i = 0; i < 3; ++i)
        if (kActionNames[i] == text)
            return StatusPresentation::Action(i);
    return std::nullopt;
}

StatusPresentation StatusPresentation::of(const ServiceState& state, TimePoint now)
{
    using T = Tone;
    using A = Action;
    if (auto running = std::get_if<RunningState>(&state))
        return { T::running, "Running at " + running->url, std::nullopt, A::stop, true };
    if (auto restarting = std::get_if<RestartingState>(&state)) {
        // Rounding up turns 1.01 s into 2; an overdue restart gives a negative value and shows 1.
        double left = std::ceil(Seconds(restarting->at - now).count());
        long long shown = left < 2 ? 1 : static_cast<long long>(left);
        return { T::warning, "Restarting in " + std::to_string(shown) + " s" + std::string(kEllipsis),
            restarting->reason, A::stop, true };
    }
    if (auto failed = std::get_if<FailedState>(&state))
        return { T::error, "Could not start", failed->message, A::retry, true };
    if (std::holds_alternative<StoppedState>(state))
        return { T::idle, "Stopped", std::nullopt, A::start, true };
    if (std::holds_alternative<StartingState>(state))
        return { T::busy, "Starting" + std::string(kEllipsis), std::nullopt, A::stop, true };
    // Only StoppingState is left; a new alternative would also end up here.
    return { T::idle, "Stopping" + std::string(kEllipsis), std::nullopt, std::nullopt, false };
}

} // namespace vindo::launcher
