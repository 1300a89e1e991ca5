#pragma once
// Runs work as a service its owner started under the idle policy, at a higher niceness: on a
// thread of its own, since neither can be undone without privilege and the test's other threads
// keep what they had.

#include <algorithm>
#include <cerrno>
#include <functional>
#include <thread>

#include <sched.h>
#include <sys/resource.h>

namespace vindo::test {

struct Lowered {
    int niceness = 0; // what the thread was given (three steps up, at most 19)
    int refused = 0; // the errno of a refusal; `work` did not run then
};

inline Lowered run_lowered(const std::function<void()>& work)
{
    Lowered out;
    std::thread lowered([&] {
        sched_param none {};
        out.niceness = std::min(19, ::getpriority(PRIO_PROCESS, 0) + 3);
        if (::sched_setscheduler(0, SCHED_IDLE, &none) != 0 || ::setpriority(PRIO_PROCESS, 0, out.niceness) != 0) {
            out.refused = errno;
            return;
        }
        work();
    });
    lowered.join();
    return out;
}

} // namespace vindo::test
