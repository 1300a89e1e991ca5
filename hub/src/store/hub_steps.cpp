/*
 * Keeps the Hub's named steps and runs their start or stop halves by ascending order. Both runs
 * walk a sorted copy, so steps_mutex is free while a step runs and a step may itself call
 * add_hub_step; one added then is not part of that run.
 */
#include "store/hub_steps.hpp"

#include <algorithm>

#include "store/hub.hpp"

namespace vindo {

namespace {

std::vector<HubStep> ordered_steps(Hub& hub)
{
    std::lock_guard lock(hub.steps_mutex);
    auto steps = hub.steps;
    // Stable, so steps of equal order run as registered; a replaced step keeps its old place.
    std::stable_sort(steps.begin(), steps.end(), [](const HubStep& a, const HubStep& b) { return a.order < b.order; });
    return steps;
}

} // namespace

void add_hub_step(Hub& hub, HubStep step)
{
    std::lock_guard lock(hub.steps_mutex);
    for (auto& s : hub.steps)
        if (s.name == step.name) {
            s = std::move(step);
            return;
        }
    hub.steps.push_back(std::move(step));
}

void run_start_steps(const std::shared_ptr<Hub>& hub)
{
    for (const auto& step : ordered_steps(*hub))
        if (step.start)
            step.start(hub);
}

void run_stop_steps(Hub& hub)
{
    for (const auto& step : ordered_steps(hub))
        if (step.stop)
            step.stop(hub);
}

} // namespace vindo
