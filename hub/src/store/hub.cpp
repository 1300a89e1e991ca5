/*
 * Keeps the service's own address on the Hub under its mutex; the first non-empty address recorded
 * stays for good.
 */
#include "store/hub.hpp"

namespace vindo {

void record_base_address(Hub& hub, const std::string& address)
{
    std::lock_guard lock(hub.base_address_mutex);
    if (hub.base_address.empty())
        hub.base_address = address;
}

std::string base_address(Hub& hub)
{
    std::lock_guard lock(hub.base_address_mutex);
    return hub.base_address;
}

} // namespace vindo
