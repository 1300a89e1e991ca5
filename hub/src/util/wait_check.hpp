#pragma once
// The check of the test build that no lane and no blocking pool is held by a wait (the rule is
// written down in util/async.hpp). Every lane, the shared io threads (a lane of several threads)
// and every blocking pool is a watched group of threads; a watchdog thread posts a probe to each
// group now and then, and when a probe has not run for 250 ms it asks the kernel how the group's
// threads spent that time: a lane whose every thread slept (in a lock, a poll, a disk wait,
// marked or not) rather than ran or waited for a CPU, or a pool whose every thread slept in an
// unmarked wait, ends the process after printing where each of those threads stood. A thread
// that is merely not scheduled on a loaded machine is runnable, not asleep, and never counts.
//
// In other builds (VINDO_WAIT_CHECK not defined when wait_check.cpp is compiled) the groups are
// kept but never probed, and the only cost is a thread-local test per marked wait, unless the
// check is turned on at run time.

#include <functional>
#include <memory>
#include <string>

namespace vindo::wait_check {

struct GroupState;

// One lane or one blocking pool. Its threads join it from their own thread; `post` queues a
// function on the group's event loop and must stay callable until `stop` (or destruction).
class WatchGroup {
public:
    enum class Kind { Lane, Pool };
    WatchGroup(Kind kind, std::string name, std::function<void(std::function<void()>)> post);
    ~WatchGroup();
    WatchGroup(const WatchGroup&) = delete;
    WatchGroup& operator=(const WatchGroup&) = delete;

    // Called by each of the group's threads as it starts running the loop, and as it leaves it.
    void join_current_thread();
    void leave_current_thread();
    // No more probes: the loop is stopping and posted work may never run.
    void stop();

private:
    std::shared_ptr<GroupState> state_;
};

// Whether the last function the calling thread ran for its group was the watchdog's probe (and
// forgets it): a pool's spare thread that ran only probes has been idle all the same.
bool ran_probe();
// Whether the calling thread is a lane's.
bool on_lane();
// A marked wait of the calling thread begins or ends (BlockingWait).
void marked_wait(bool begins);
// A fault of the rule seen where it happens: prints `what` and the calling thread's stack, then
// ends the process. Only the test build calls it.
[[noreturn]] void fault_here(const std::string& what);
// Whether the rule is checked: always in the test build, elsewhere once turned on.
bool enabled();
// Checks the rule in any build from here on, for the lanes and pools made after it (the tests of
// the check itself, which must run whatever the build).
void turn_on();

} // namespace vindo::wait_check
