#pragma once
// Messages with descriptors over a Unix socket (SCM_RIGHTS), between the hub and a forker and
// between a forker and the launchers it serves.

#include <cstddef>
#include <string>
#include <vector>

namespace vindo::sandbox {

// Sends `payload` with `fds`, without waiting where `nonblocking`; false on failure.
bool send_message(int socket, const std::string& payload, const std::vector<int>& fds, bool nonblocking = false);
// Receives one message of at most `max_payload` bytes and at most `max_fds` descriptors, which are
// made close-on-exec. False on end of stream or failure.
bool receive_message(int socket, std::string& payload, std::vector<int>& fds, std::size_t max_payload = 1 << 20,
    std::size_t max_fds = 16);
// Closes every descriptor received and empties the list.
void close_descriptors(std::vector<int>& fds);

} // namespace vindo::sandbox
