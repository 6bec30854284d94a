// A Python program run as a child of a test or bench, its standard input and
// output on pipes: the test servers, the delay proxy, the reference client.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace larvesta::test_support {

class PythonChild {
  public:
    // Starts /usr/bin/python3 with `arguments` (the script, then its own).
    explicit PythonChild(std::vector<std::string> arguments);
    // Stops the child as Stop() does.
    ~PythonChild();
    PythonChild(const PythonChild&) = delete;
    PythonChild& operator=(const PythonChild&) = delete;

    [[nodiscard]] bool Started() const { return pid_ > 0; }
    // The first line the child prints, without its LF, or empty when none
    // comes within `limit` or its output closes first.
    [[nodiscard]] std::string ReadLine(std::chrono::milliseconds limit);
    // Waits for the child to end; true when it ended with status 0.
    bool Wait();
    // Closes the child's input and sends SIGTERM, either of which ends the
    // long-running ones, then waits for it.
    void Stop();

  private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
};

}  // namespace larvesta::test_support
