#include "recovery.hpp"

namespace vindo {

Result<std::set<std::string>> recover_on_start(Db&) { return std::set<std::string> {}; }

} // namespace vindo
