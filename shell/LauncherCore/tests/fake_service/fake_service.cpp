// A stand-in service for the launcher's tests. Its arguments are a script run in order:
//   listen PORT      print a listening line for 127.0.0.1:PORT
//   print TEXT       print TEXT and a line feed on standard output
//   raw TEXT         print TEXT without a line feed
//   stderr TEXT      print TEXT and a line feed on standard error
//   ignore-term      log SIGTERM to standard error and carry on
//   hold-output SEC  leave a child behind that keeps standard output open for SEC seconds and
//                    then prints {"error":"late"}
//   first-time-exit FILE N   exit with status N unless FILE exists (and make it)
//   listen-on-term PORT   answer SIGTERM with a listening line and carry on
//   exit N           exit with status N
//   signal N         end by signal N
//   mute             leave "login" commands unanswered
//   ignore-eof       keep running after the end of standard input
//   serve            answer "login" lines; end with status 0 at the end of input
//   pause            wait for signals forever
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

void put(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0)
            return;
        done += std::size_t(n);
    }
}

void on_term(int)
{
    static const char kText[] = "fake: got SIGTERM\n";
    (void)!::write(2, kText, sizeof kText - 1);
}

std::string port = "1";
std::string term_line;

void on_term_listen(int)
{
    (void)!::write(1, term_line.data(), term_line.size());
}
bool mute = false;
bool ignore_eof = false;

[[noreturn]] void pause_forever()
{
    for (;;)
        ::pause();
}

void serve()
{
    std::string line;
    char c;
    int count = 0;
    for (;;) {
        ssize_t n = ::read(0, &c, 1);
        if (n < 0)
            continue;
        if (n == 0)
            break;
        if (c != '\n') {
            line.push_back(c);
            continue;
        }
        if (line == "login" && !mute)
            put(1, "{\"login\":\"http://127.0.0.1:" + port + "/login?code=" + std::to_string(++count) + "\"}\n");
        line.clear();
    }
    put(2, "fake: input ended\n");
    if (ignore_eof)
        pause_forever();
    std::exit(0);
}

} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        std::string op = argv[i];
        std::string arg = i + 1 < argc ? argv[i + 1] : "";
        if (op == "listen") {
            port = arg;
            put(1,
                "{\"listening\":\"http://127.0.0.1:" + port + "\",\"login\":\"http://127.0.0.1:" + port
                    + "/login?code=0\"}\n");
            ++i;
        } else if (op == "print") {
            put(1, arg + "\n");
            ++i;
        } else if (op == "raw") {
            put(1, arg);
            ++i;
        } else if (op == "stderr") {
            put(2, arg + "\n");
            ++i;
        } else if (op == "ignore-term") {
            struct sigaction sa { };
            sa.sa_handler = on_term;
            ::sigaction(SIGTERM, &sa, nullptr);
        } else if (op == "listen-on-term") {
            term_line
                = "{\"listening\":\"http://127.0.0.1:" + arg + "\",\"login\":\"http://127.0.0.1:" + arg + "/l\"}\n";
            struct sigaction sa { };
            sa.sa_handler = on_term_listen;
            ::sigaction(SIGTERM, &sa, nullptr);
            ++i;
        } else if (op == "hold-output") {
            if (::fork() == 0) {
                ::sleep(unsigned(std::atoi(arg.c_str())));
                put(1, "{\"error\":\"late\"}\n");
                ::_exit(0);
            }
            ++i;
        } else if (op == "first-time-exit") {
            std::string code = i + 2 < argc ? argv[i + 2] : "1";
            i += 2;
            if (::access(arg.c_str(), F_OK) != 0) {
                put(2, "fake: first run\n");
                FILE* mark = std::fopen(arg.c_str(), "w");
                if (mark)
                    std::fclose(mark);
                std::exit(std::atoi(code.c_str()));
            }
        } else if (op == "exit") {
            std::exit(std::atoi(arg.c_str()));
        } else if (op == "signal") {
            ::signal(std::atoi(arg.c_str()), SIG_DFL);
            ::raise(std::atoi(arg.c_str()));
            pause_forever();
        } else if (op == "mute") {
            mute = true;
        } else if (op == "ignore-eof") {
            ignore_eof = true;
        } else if (op == "serve") {
            serve();
        } else if (op == "pause") {
            pause_forever();
        }
    }
    return 0;
}
