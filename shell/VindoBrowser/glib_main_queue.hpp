#pragma once

#include <memory>
#include <thread>
#include <unordered_map>

#include <glib.h>

#include "LauncherCore/main_queue.hpp"

namespace vindo::browser {

// The launcher's main queue on the GLib default main context, which GTK runs. Posted tasks go
// through an idle source of default priority, so they run in order and between GTK's own events;
// delayed tasks are timeout sources. Must be made on the thread that runs the default context.
class GlibMainQueue final : public launcher::MainQueue {
public:
    GlibMainQueue();
    ~GlibMainQueue() override;

    void post(Task task) override;
    TimerId post_after(launcher::Seconds delay, Task task) override;
    void cancel(TimerId id) override;
    bool is_current() const override;
    launcher::TimePoint now() const override;

private:
    struct Timer;
    static gboolean fire_timer(gpointer data);

    GMainContext* context_;
    std::thread::id owner_;
    // Delayed tasks by id with their GLib source ids; touched only on the main thread.
    std::unordered_map<TimerId, guint> timers_;
    TimerId next_id_ = 1;
    // Lets timers that fire after the queue is gone do nothing.
    std::shared_ptr<GlibMainQueue*> self_;
};

} // namespace vindo::browser
