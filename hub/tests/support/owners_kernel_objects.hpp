#pragma once
// What the owner keeps in the kernel by user id rather than in files: System V shared memory, a
// message queue and a semaphore set under one key, a POSIX message queue, and a key in the
// session and the user keyring. Made by the test process (which the hub and its commands inherit
// the keyrings of) and removed when the object ends; `probe` is a command that says, for each, whether a
// sandboxed process reaches it.

#include <string>

namespace vindo::test {

class OwnersKernelObjects {
public:
    OwnersKernelObjects();
    ~OwnersKernelObjects();
    OwnersKernelObjects(const OwnersKernelObjects&) = delete;
    OwnersKernelObjects& operator=(const OwnersKernelObjects&) = delete;

    // Empty when everything was made; otherwise what could not be.
    const std::string& failed() const { return failed_; }
    // A shell command printing "shm msg sem mq key-read session-search user-search", each "yes"
    // where the process running it reached the owner's object and "no" where it did not.
    std::string probe() const;
    // What `probe` prints for a process that reaches none of them.
    static constexpr const char* kNoneReached = "no no no no no no no\n";

private:
    int ipc_key_ = 0;
    int shm_ = -1, msg_ = -1, sem_ = -1, mq_ = -1;
    long session_key_ = -1, user_key_ = -1;
    std::string mq_name_, key_name_;
    std::string failed_;
};

} // namespace vindo::test
