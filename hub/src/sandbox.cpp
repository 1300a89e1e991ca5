// PLACEHOLDER until the sandbox module lands (see sandbox.hpp).
#include "sandbox.hpp"

namespace vindo {

Result<Sandbox> build_sandbox_policy(const std::string&, const ChildEnvironment&, const std::vector<std::string>&)
{
    return Sandbox {};
}

} // namespace vindo
