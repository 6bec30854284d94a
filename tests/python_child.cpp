/*
 * Runs /usr/bin/python3 as a child whose standard input and output are pipes held by the parent,
 * reads its output a line at a time under a deadline, and reaps it. A failed pipe or spawn leaves
 * pid_ at -1, which Started(), ReadLine() and Wait() check; Stop() closes the input before SIGTERM
 * and the wait.
 */
#include "python_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace larvesta::test_support {

PythonChild::PythonChild(std::vector<std::string> arguments) {
    int toChild[2];
    int fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0) return;
    if (::pipe2(fromChild, O_CLOEXEC) != 0) {
        ::close(toChild[0]);
        ::close(toChild[1]);
        return;
    }
    arguments.insert(arguments.begin(), "/usr/bin/python3");
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made on descriptors 0 and 1 lose O_CLOEXEC, so only they survive the exec; the
    // close-on-exec originals do not leak into the child.
    posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    // The child's ends are closed just above, so once the child exits, reads on output_ return 0
    // instead of blocking.
    input_ = toChild[1];
    output_ = fromChild[0];
}

PythonChild::~PythonChild() { Stop(); }

std::string PythonChild::ReadLine(std::chrono::milliseconds limit) {
    std::string line;
    if (pid_ <= 0) return line;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (line.find('\n') == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return {};
        pollfd ready{output_, POLLIN, 0};
        // A timeout or an interrupted poll loops back to recheck the deadline.
        if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[256];
        const ssize_t got = ::read(output_, buffer, sizeof buffer);
        if (got <= 0) return {};
        line.append(buffer, static_cast<std::size_t>(got));
    }
    // Bytes after the first LF are dropped, so a later call does not see them.
    return line.substr(0, line.find('\n'));
}

bool PythonChild::Wait() {
    if (pid_ <= 0) return false;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void PythonChild::Stop() {
    if (input_ >= 0) ::close(input_);
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        (void)Wait();
    }
    if (output_ >= 0) ::close(output_);
    // Resetting both makes a second Stop(), as from the destructor after an explicit call, do
    // nothing.
    input_ = output_ = -1;
}

}  // namespace larvesta::test_support
