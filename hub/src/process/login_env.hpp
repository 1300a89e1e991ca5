#pragma once
// The child environment: what the user's login shell sets up, captured once at start so that
// every child process the hub starts for the user sees the user's PATH and exported variables.

#include <chrono>
#include <string>

#include "process/child_env.hpp"
#include "sandbox/policy.hpp"
#include "util/async.hpp"

namespace vindo {

// Runs the login shell once ("-l -c '/usr/bin/env -0 > \"$VINDO_HUB_ENV_FILE\"'") under the agent
// sandbox (its profile scripts are files agents can write) and returns what it printed, without
// VINDO_HUB_ENV_FILE and VINDO_HUB_HOME. Never fails: any failure (the sandbox refused included),
// a shell that runs for more than 10 seconds, or a result without PATH gives the hub's own
// environment instead. Blocks the calling thread; writes nothing anywhere.
ChildEnvironment capture_login_environment(const Sandbox& sandbox);

// The same with the shell and the deadline given.
ChildEnvironment capture_login_environment_with(
    const Sandbox& sandbox, const std::string& shell, std::chrono::milliseconds deadline);

// The hub's own environment, without variables whose name or value is not UTF-8; sorted by name.
ChildEnvironment own_environment();

// Completes once the capture has finished, without holding a thread meanwhile (a request that needs
// the environment then waits where it does not hold up anybody else's).
awaitable<void> login_environment_ready(PendingEnvironment& env);

// The shell to run: SHELL from the hub's environment (even when empty); without it the user's
// shell from the password database, else "/bin/sh".
std::string login_shell();

// The user's shell from the password database; empty when it has none.
std::string password_database_shell();

// Parses `env -0` output: NUL-separated "name=value" entries; later duplicates win.
ChildEnvironment parse_env_output(std::string_view text);

} // namespace vindo
