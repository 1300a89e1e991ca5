/*
 * Turns tasks into GLib sources. A posted or delayed task is moved into a heap record owned by its
 * source: the source's callback runs the task and asks for removal, and the destroy function frees
 * the record whether the source fired or was removed early. Delayed tasks are also listed in
 * timers_, which firing and cancelling keep in step, so an id found there belongs to a source that
 * has not fired.
 */
#include "VindoBrowser/glib_main_queue.hpp"

#include <algorithm>
#include <cmath>

namespace vindo::browser {

namespace {

struct PostedTask {
    launcher::MainQueue::Task task;
};

gboolean run_posted(gpointer data)
{
    auto* posted = static_cast<PostedTask*>(data);
    if (posted->task)
        posted->task();
    return G_SOURCE_REMOVE;
}

void drop_posted(gpointer data)
{
    delete static_cast<PostedTask*>(data);
}

} // namespace

struct GlibMainQueue::Timer {
    std::weak_ptr<GlibMainQueue*> queue;
    TimerId id;
    Task task;
};

GlibMainQueue::GlibMainQueue()
    : context_(g_main_context_default())
    , owner_(std::this_thread::get_id())
    , self_(std::make_shared<GlibMainQueue*>(this))
{
}

GlibMainQueue::~GlibMainQueue()
{
    for (auto& [id, source] : timers_)
        g_source_remove(source);
}

// Uses no member but context_, and attaching a source is thread-safe in GLib, so other threads may
// post too.
void GlibMainQueue::post(Task task)
{
    // An idle source of default priority keeps posting order and is not starved by redraws.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_posted, new PostedTask { std::move(task) }, drop_posted);
    g_source_attach(source, context_);
    g_source_unref(source);
}

gboolean GlibMainQueue::fire_timer(gpointer data)
{
    auto* timer = static_cast<Timer*>(data);
    // The task is taken out and its id erased before it runs, so a task that cancels its own id
    // finds nothing and does not remove the running source.
    Task task = std::move(timer->task);
    if (auto queue = timer->queue.lock())
        (*queue)->timers_.erase(timer->id);
    if (task)
        task();
    return G_SOURCE_REMOVE;
}

launcher::MainQueue::TimerId GlibMainQueue::post_after(launcher::Seconds delay, Task task)
{
    launcher::assert_on_main_queue(*this, "post_after");
    // A negative delay becomes 0, and a fraction is rounded up so the task never runs early:
    // 0.0015 s gives 1.5 ms, hence a timeout of 2 ms.
    double ms = std::max(0.0, delay.count() * 1000.0);
    TimerId id = next_id_++;
    auto* timer = new Timer { self_, id, std::move(task) };
    guint source = g_timeout_add_full(G_PRIORITY_DEFAULT, guint(std::ceil(ms)), fire_timer, timer,
        [](gpointer data) { delete static_cast<Timer*>(data); });
    timers_.emplace(id, source);
    return id;
}

void GlibMainQueue::cancel(TimerId id)
{
    auto it = timers_.find(id);
    if (it == timers_.end())
        return;
    g_source_remove(it->second);
    timers_.erase(it);
}

bool GlibMainQueue::is_current() const
{
    return std::this_thread::get_id() == owner_;
}

launcher::TimePoint GlibMainQueue::now() const
{
    return launcher::Clock::now();
}

} // namespace vindo::browser
