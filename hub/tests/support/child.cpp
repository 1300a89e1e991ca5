/*
 * Runs a program as a child process with pipes on its stdin, stdout and stderr, so that a test can
 * talk to it and collect its exit status. The constructor forks and executes; afterwards output
 * gathers in buffers that the read calls draw on. Once the child has been reaped, its status is
 * kept for later waits and the destructor no longer kills it.
 */
#include "child.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vindo::test {

namespace {
void set_nonblock(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}
}

Child::Child(const std::string& exe, const std::vector<std::string>& args, const std::vector<std::string>& env_set,
    const std::vector<std::string>& env_unset)
{
    int in[2], out[2], err[2];
    // Close-on-exec keeps these descriptors out of the executed program, which gets only the
    // copies dup2 makes. A stray write end there would hold back end of file.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    std::vector<std::string> env;
    // Inherited entries are dropped when their name is unset or set anew: with PATH=/a inherited
    // and PATH=/b given, the child sees only PATH=/b.
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        auto name = entry.substr(0, entry.find('='));
        bool drop = false;
        for (auto& u : env_unset)
            drop |= (u == name);
        for (auto& s : env_set)
            drop |= (s.substr(0, s.find('=')) == name);
        if (!drop)
            env.push_back(entry);
    }
    for (auto& s : env_set)
        env.push_back(s);
    std::vector<char*> argv { const_cast<char*>(exe.c_str()) };
    for (auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The pointers refer to the strings in env, so it must be complete first: growing it later
    // could move them.
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // An ignored signal stays ignored across execve, so the default is restored for the new
        // program.
        signal(SIGPIPE, SIG_DFL);
        execve(exe.c_str(), argv.data(), envp.data());
        // _exit skips the exit handlers and buffered output copied from the parent.
        _exit(127);
    }
    // While the parent held the write ends, reading would never reach end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    set_nonblock(out_);
    set_nonblock(err_);
}

Child::~Child()
{
    if (!reaped_) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    for (int fd : { in_, out_, err_ })
        if (fd >= 0)
            close(fd);
}

void Child::write_stdin(const std::string& bytes)
{
    std::size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::write(in_, bytes.data() + off, bytes.size() - off);
        if (n < 0 && errno == EINTR)
            continue;
        // Any other failure, such as a child that closed its stdin, ends the write silently with
        // the rest unsent.
        if (n <= 0)
            return;
        off += static_cast<std::size_t>(n);
    }
}

void Child::close_stdin()
{
    if (in_ >= 0)
        close(in_);
    // Marks the descriptor as closed so the destructor doesn't close it again.
    in_ = -1;
}

std::optional<std::string> Child::read_line(std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The buffer is searched before reading, since one read may bring several lines: "a\nb"
        // returns "a" and keeps "b" for the next call.
        auto nl = out_buf_.find('\n');
        if (nl != std::string::npos) {
            auto line = out_buf_.substr(0, nl);
            out_buf_.erase(0, nl + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        pollfd p { out_, POLLIN, 0 };
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char buf[4096];
        ssize_t n = ::read(out_, buf, sizeof buf);
        // At end of output, an unfinished last line stays in the buffer and isn't returned.
        if (n == 0)
            return std::nullopt;
        if (n > 0)
            out_buf_.append(buf, static_cast<std::size_t>(n));
    }
}

std::string Child::read_stderr()
{
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(err_, buf, sizeof buf);
        if (n > 0) {
            err_buf_.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        // EAGAIN after the child was reaped means another process still holds the write end, so up
        // to two seconds are allowed for more output. Before that, only what is already there is
        // taken.
        if (n < 0 && errno == EAGAIN && reaped_) {
            pollfd p { err_, POLLIN, 0 };
            if (poll(&p, 1, 2000) > 0)
                continue;
        }
        break;
    }
    return err_buf_;
}

void Child::kill(int sig)
{
    ::kill(pid_, sig);
}

ExitStatus Child::wait(std::chrono::milliseconds timeout)
{
    // A child can be reaped only once, so later calls return the stored status.
    if (reaped_)
        return status_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int st = 0;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            if (WIFEXITED(st))
                status_.code = WEXITSTATUS(st);
            else if (WIFSIGNALED(st))
                status_.signal = WTERMSIG(st);
            return status_;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            // A timeout is reported in a separate object and the child runs on, so a later wait
            // can still get the real status.
            ExitStatus s;
            s.timed_out = true;
            return s;
        }
        usleep(5000);
    }
}

} // namespace vindo::test
