/*
 * Runs one terminal from its first output to its exit event on a single thread. Each pass of the
 * loop refreshes the job set, starts or escalates the shutdown if one is due, polls the shell,
 * then reads a batch and publishes it. A close request, the shell's end and a pty hang-up all lead
 * to the same hang-up step, which starts the grace period. The loop ends when the jobs are gone or
 * the grace has run out, and the finishing step then releases the descriptors, reaps the shell if
 * needed and publishes the exit.
 */
#include "terminal/reader.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <vector>

#include <poll.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include "terminal/jobs.hpp"
#include "terminal/output.hpp"
#include "util/json.hpp"

namespace vindo::terminal {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t kReadChunk = 65536;
constexpr std::size_t kBatchBytes = 1024 * 1024;
constexpr std::size_t kHeavyAfter = 65536; // bytes flushed within one batch window
constexpr auto kBatchWindow = milliseconds(16);
constexpr auto kScanEvery = milliseconds(16);
constexpr auto kReadGap = milliseconds(2);
constexpr auto kKillAfter = milliseconds(250);

void wait_readable(int fd, int timeout_ms)
{
    pollfd p { fd, POLLIN, 0 };
    ::poll(&p, 1, timeout_ms);
}

// Waits up to 16 ms for more output. A pty whose other side is closed reports a hang-up at once
// every time; it is slept on instead so the wait for the jobs to end does not spin.
void idle_wait(int fd, bool eof)
{
    if (eof) {
        std::this_thread::sleep_for(kBatchWindow);
        return;
    }
    wait_readable(fd, static_cast<int>(kBatchWindow.count()));
}

struct Reader {
    std::string tab_id;
    std::shared_ptr<TerminalSession> session;
    std::shared_ptr<EventBus> events;
    int fd = -1;
    pid_t shell = -1;

    JobSet jobs;
    // Allocated once; reads land in it directly, so a pass that finds nothing touches no memory.
    std::unique_ptr<char[]> batch_buffer = std::make_unique_for_overwrite<char[]>(kBatchBytes);
    std::size_t batch_size = 0;
    std::string carry;
    // Bytes flushed in a row of flushes less than one window apart, capped at kHeavyAfter; it
    // decides whether output counts as heavy.
    std::size_t recent = 0;
    Clock::time_point last_scan {};
    std::optional<Clock::time_point> last_flush;
    std::optional<Clock::time_point> hung_up_at;
    bool shell_ended = false;
    int wait_status = 0;
    bool eof = false;

    bool closing() const { return session->closing.load(std::memory_order_acquire); }

    void hang_up(Clock::time_point now)
    {
        // The full session scan is used here so that jobs outside the shell's process tree get the
        // signal too.
        collect_session_jobs(jobs, fd);
        signal_jobs(jobs, SIGHUP);
        hung_up_at = now;
    }

    void poll_shell()
    {
        // Once reaped, the process id may be reused, so it must not be waited for again.
        if (shell_ended)
            return;
        int status = 0;
        pid_t r = ::waitpid(shell, &status, WNOHANG);
        if (r == shell) {
            shell_ended = true;
            wait_status = status;
        }
    }

    void flush(Clock::time_point now)
    {
        // An empty batch is harmless: a held partial character goes back into `carry`, and empty
        // text publishes nothing. The flush time moves only when bytes were read, so idle passes
        // do not prolong a heavy run.
        std::string text = decode_terminal_output(carry, std::string_view(batch_buffer.get(), batch_size), false);
        publish_terminal_output(*session, tab_id, text, *events);
        if (batch_size > 0) {
            last_flush = now;
            recent = std::min(recent + batch_size, kHeavyAfter);
        }
        batch_size = 0;
    }

    // Reads one batch; returns whether it ended idle (nothing more to read for now).
    bool read_batch()
    {
        auto now = Clock::now();
        bool heavy = false;
        // If flushes of 40000 and 30000 bytes follow each other within 16 ms, `recent` is capped
        // at 65536 and the next batch starts heavy. A longer pause resets the count.
        if (last_flush && now - *last_flush < kBatchWindow)
            heavy = recent >= kHeavyAfter;
        else
            recent = 0;
        const auto started = now;
        auto last_read = now;
        for (;;) {
            // Room never reaches zero: a light batch that fills 65536 bytes turns heavy below, and
            // a full heavy batch returns. A zero-length read would return 0 and be mistaken for
            // end of file.
            std::size_t room = (heavy ? kBatchBytes : kHeavyAfter) - batch_size;
            std::size_t want = std::min(kReadChunk, room);
            ssize_t n = ::read(fd, batch_buffer.get() + batch_size, want);
            if (n > 0)
                batch_size += static_cast<std::size_t>(n);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                now = Clock::now();
                // Small or light output is returned at once to keep echo quick. Under heavy output
                // the loop waits about 1 ms at a time for more, merging reads into fewer events,
                // until the window, the read gap or a close ends it.
                if (batch_size < 64 || batch_size + recent < kHeavyAfter || now - started >= kBatchWindow
                    || now - last_read >= kReadGap || closing())
                    return true;
                wait_readable(fd, 1);
                continue;
            }
            if (n <= 0) {
                eof = true; // end of file, or the other side hung up (EIO)
                return true;
            }
            now = Clock::now();
            last_read = now;
            if (batch_size == kBatchBytes)
                return false;
            if (batch_size + recent >= kHeavyAfter)
                heavy = true;
            // Output that never pauses is still flushed about once per window; false tells the
            // loop to come back without sleeping.
            if (now - started >= kBatchWindow)
                return false;
        }
    }

    // Returns true when the loop left through the kill path.
    bool run()
    {
        // Backdated by one interval so that the first pass scans for jobs immediately.
        last_scan = Clock::now() - kScanEvery;
        for (;;) {
            auto now = Clock::now();
            if (now - last_scan >= kScanEvery) {
                collect_job_groups(jobs, fd);
                last_scan = now;
            }
            // The hang-up happens once; `hung_up_at` both records that and starts the grace
            // period.
            if (!hung_up_at && closing())
                hang_up(now);
            if (hung_up_at && now - *hung_up_at > kKillAfter) {
                collect_session_jobs(jobs, fd);
                signal_jobs(jobs, SIGKILL);
            }
            poll_shell();
            // The shell ended by itself, so the remaining jobs are hung up as if the terminal had
            // been closed. The flag also lets others see that the session is ending.
            if (shell_ended && !hung_up_at) {
                session->closing.store(true);
                hang_up(now);
            }

            bool idle = read_batch();
            now = Clock::now();
            flush(now);

            // Tested with the time after the read, so a job that keeps writing cannot hold the
            // loop past the grace. The grace may have run out during this very pass, before the
            // SIGKILL above was sent; finish sends it in any case.
            if (hung_up_at && now - *hung_up_at > kKillAfter)
                return true;
            if (!idle)
                continue;
            if (shell_ended) {
                // Reached only when the read found nothing more, so output already waiting in the
                // pty is published before the thread leaves.
                if (!any_job_alive(jobs))
                    return false;
                idle_wait(fd, eof);
            } else if (eof) {
                // The pty hung up while the shell still runs; setting the flag makes the next pass
                // start the hang-up.
                session->closing.store(true);
                idle_wait(fd, eof);
            } else {
                idle_wait(fd, eof);
            }
        }
    }

    void finish(bool killed)
    {
        if (killed) {
            collect_session_jobs(jobs, fd);
            signal_jobs(jobs, SIGKILL);
        }
        // No more bytes will come, so a partial character still held is published as a replacement
        // before the exit event.
        std::string tail = decode_terminal_output(carry, {}, true);
        publish_terminal_output(*session, tab_id, tail, *events);
        ::close(fd);
        fd = -1;
        {
            // The lock keeps input and resizes from using the descriptor while it is closed; -1
            // tells later users that it is gone.
            std::lock_guard lock(session->master_mutex);
            if (session->master >= 0)
                ::close(session->master);
            session->master = -1;
        }
        std::optional<std::int32_t> code;
        if (!shell_ended) {
            int status = 0;
            pid_t r;
            // Blocks until the shell is gone, which is why the kill comes first. If the wait fails
            // for a reason other than EINTR, the code stays empty and is sent as null.
            while ((r = ::waitpid(shell, &status, 0)) < 0 && errno == EINTR) { }
            if (r == shell) {
                shell_ended = true;
                wait_status = status;
            }
        }
        if (shell_ended)
            code = exit_code_of(wait_status);
        // State and event change under one lock, so a snapshot shows the exit with its code or
        // neither.
        std::lock_guard lock(session->state_mutex);
        session->state.exited = true;
        session->state.code = code;
        json payload = json::object();
        payload["code"] = code ? json(*code) : json(nullptr);
        payload["tabId"] = tab_id;
        publish_event(*events, { "terminal" }, "terminal.exit", std::move(payload));
    }
};

} // namespace

// An exit with status 3 gives 3, SIGHUP gives 129 and SIGKILL 137.
std::int32_t exit_code_of(int wait_status)
{
    if (WIFEXITED(wait_status))
        return WEXITSTATUS(wait_status);
    if ((wait_status & 0x7f) == 0x7f)
        return 128;
    if (WIFSIGNALED(wait_status))
        return 128 + WTERMSIG(wait_status);
    return 128;
}

void terminal_thread_main(std::string tab_id, std::shared_ptr<TerminalSession> session, std::shared_ptr<ShellSlot> slot,
    int reader_fd, std::shared_ptr<EventBus> events)
{
    ::pthread_setname_np(::pthread_self(), "terminal-pty");
    std::optional<pid_t> shell;
    {
        // Emptying the slot under its mutex hands the shell to exactly one side; from here this
        // thread has to reap it.
        std::lock_guard lock(slot->mutex);
        shell = slot->shell;
        slot->shell.reset();
    }
    slot.reset();
    if (!shell) { // the spawner gave up on this thread and killed the shell itself
        ::close(reader_fd);
        return;
    }
    {
        Reader reader;
        reader.tab_id = std::move(tab_id);
        reader.session = std::move(session);
        reader.events = std::move(events);
        reader.fd = reader_fd;
        reader.shell = *shell;
        reader.jobs = new_job_set(*shell);
        bool killed = reader.run();
        reader.finish(killed);
    }
}

} // namespace vindo::terminal
