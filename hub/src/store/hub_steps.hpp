#pragma once
// The start and stop steps that subsystems register on the Hub: started in order of `order`
// after the Hub is open, stopped in the same order during the orderly shutdown, after the chats.

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vindo {

struct Hub;

struct HubStep {
    std::string name;
    int order = 0; // lower runs first, both at start and at stop
    std::function<void(const std::shared_ptr<Hub>&)> start; // may be empty; returns at once
    std::function<void(Hub&)> stop; // may be empty; blocking, returns when the subsystem is closed
};

// Registering a name that is already registered replaces that step.
void add_hub_step(Hub& hub, HubStep step);
void run_start_steps(const std::shared_ptr<Hub>& hub);
void run_stop_steps(Hub& hub);

} // namespace vindo
