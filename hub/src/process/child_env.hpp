#pragma once
// The environment handed to every child process the hub starts for the user: the login shell's
// variables captured at start (or the hub's own), kept read-only for the life of the process.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vindo {

// Names are unique; the capture keeps them sorted by name.
using ChildEnvironment = std::vector<std::pair<std::string, std::string>>;

// The value of `name` (exact name), if the environment holds it.
inline std::optional<std::string> env_value(const ChildEnvironment& env, std::string_view name)
{
    for (const auto& [k, v] : env)
        if (k == name)
            return v;
    return std::nullopt;
}

// The child environment as the hub holds it. The login-shell capture runs while the hub starts
// rather than before it: until the capture has finished, a reader waits for it, so no child ever
// starts with less than the captured environment. Once finished it never changes again (tests may
// replace it while nothing else reads it).
class PendingEnvironment {
public:
    PendingEnvironment() = default;
    PendingEnvironment(const PendingEnvironment&) = delete;
    PendingEnvironment& operator=(const PendingEnvironment&) = delete;

    // Sets the environment at once.
    PendingEnvironment& operator=(ChildEnvironment env)
    {
        finish(std::move(env));
        return *this;
    }
    // Readers wait from here until finish().
    void begin_capture()
    {
        std::lock_guard lock(mutex_);
        ready_ = false;
    }
    void finish(ChildEnvironment env)
    {
        std::vector<std::function<void()>> waiting;
        {
            std::lock_guard lock(mutex_);
            env_ = std::move(env);
            ready_ = true;
            waiting.swap(when_ready_);
        }
        changed_.notify_all();
        for (auto& fn : waiting)
            fn();
    }
    // Whether a reader would get the environment without waiting.
    bool ready() const
    {
        std::lock_guard lock(mutex_);
        return ready_;
    }
    // Runs `fn` once the environment is ready: at once on this thread when it is, else on the thread
    // that finishes the capture. For waits that must not hold a thread (and can race a stop).
    void when_ready(std::function<void()> fn)
    {
        {
            std::lock_guard lock(mutex_);
            if (!ready_) {
                when_ready_.push_back(std::move(fn));
                return;
            }
        }
        fn();
    }
    // Waits for the capture where it is not ready: a marked wait. Operations await
    // login_environment_ready first, so that no thread waits here.
    const ChildEnvironment& get() const;
    operator const ChildEnvironment&() const { return get(); }
    ChildEnvironment::const_iterator begin() const { return get().begin(); }
    ChildEnvironment::const_iterator end() const { return get().end(); }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool ready_ = true;
    ChildEnvironment env_;
    std::vector<std::function<void()>> when_ready_;
};

} // namespace vindo
