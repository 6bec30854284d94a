// larvesta-cli as a process on a pseudo-terminal, with a bill and a list that
// hold terminal escapes: what reaches the terminal.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/text.h"
#include "test_support.h"

namespace larvesta {
namespace {

using namespace test_support;

// The program's own line control: back to the line's start, clear to its end.
constexpr std::string_view kClearLine = "\x1b[K";

struct TerminalRun {
    int status = -1;
    std::string output;  // all the terminal received
};

// Runs larvesta-cli with `arguments` on a new pseudo-terminal (standard input,
// output and error) and gives everything written to it.
TerminalRun RunOnTerminal(const std::vector<std::string>& arguments, const std::string& home) {
    int master = -1;
    const pid_t child = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (child == 0) {
        ::setenv("HOME", home.c_str(), 1);
        ::unsetenv("LARVESTA_SMTP_PASSWORD");
        std::vector<char*> argv{const_cast<char*>(LARVESTA_CLI)};
        for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        ::execv(LARVESTA_CLI, argv.data());
        ::_exit(127);
    }
    TerminalRun run;
    if (child < 0) return run;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd ready{master, POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0) continue;
        const ssize_t got = ::read(master, buffer, sizeof buffer);
        if (got <= 0) break;  // EIO once the program has closed the terminal
        run.output.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(master);
    ::waitpid(child, &run.status, 0);
    return run;
}

// The output without the program's own line control.
std::string WithoutOwnControl(std::string output) {
    for (auto at = output.find(kClearLine); at != std::string::npos; at = output.find(kClearLine, at)) {
        output.erase(at, kClearLine.size());
    }
    return output;
}

TEST(Terminal, NoEscapeOrBellFromTheBillOrTheListReachesTheTerminal) {
    ScratchFolder folder;
    const std::string bill = folder.File("bill.html");
    const std::string list = folder.File("list.csv");
    // A number that would retitle the window, clear the screen and ring; one
    // that would write a line of its own; a C1 character; then a real number.
    WriteBytes(bill, BillHtml({{"111\x1b]0;PWNED\x07\x1b[2J", true, {SampleRow(1)}},
                               {"222\r\n999 - a@b.ru - отправлено", false, {}},
                               {"333\xC2\x9B"
                                "2J",
                                false,
                                {}},
                               {"79160000001", true, {SampleRow(2)}}}));
    struct Case {
        const char* name;
        std::string listBytes;  // windows-1251
        std::vector<std::string> arguments;
        int exitStatus;
        std::vector<std::string> shown;  // what the terminal must show, escaped
    };
    const Case cases[] = {
        {"hostile numbers in the progress line",
         "79160000001;a@firm.ru\r\n",
         {"--bill", bill, "--list", list, "--no-mail"},
         3,  // the refused numbers' sections got no file: a run with remarks
         {"111\\x1B]0;PWNED\\x07\\x1B[2J", "222\\x0D\\x0A999", "333\\x9B2J"}},
        {"a hostile address in the list's message",
         "79160000001;a\x1b[2J@firm.ru\x07\r\n",
         {"--bill", bill, "--list", list, "--no-mail"},
         1,
         {"a\\x1B[2J@firm.ru\\x07"}},
        {"a hostile path in a check's message",
         "",
         {"--bill", folder.File("gone\x1b]0;X\x07.html"), "--list", list, "--no-mail"},
         1,
         {"gone\\x1B]0;X\\x07.html"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteBytes(list, c.listBytes);
        const TerminalRun run = RunOnTerminal(c.arguments, folder.Path());
        ASSERT_TRUE(WIFEXITED(run.status)) << run.output;
        EXPECT_EQ(WEXITSTATUS(run.status), c.exitStatus) << run.output;
        for (const std::string& text : c.shown) EXPECT_NE(run.output.find(text), std::string::npos) << run.output;
        // Past its own line control, the terminal gets no control character
        // but line ends: no ESC, no BEL, no C1, no TAB.
        std::string rest = WithoutOwnControl(run.output);
        std::erase_if(rest, [](char b) { return b == '\r' || b == '\n'; });
        EXPECT_EQ(rest.find('\x1b'), std::string::npos) << run.output;
        EXPECT_EQ(rest.find('\a'), std::string::npos) << run.output;
        EXPECT_FALSE(HasControlCharacter(rest)) << run.output;
        EXPECT_EQ(rest.find('\t'), std::string::npos) << run.output;
    }
    // The checks above saw a terminal: a run on it draws its progress line
    // with the program's own line control.
    const TerminalRun run = RunOnTerminal({"--bill", bill, "--list", list, "--no-mail"}, folder.Path());
    EXPECT_NE(run.output.find("\r["), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(kClearLine), std::string::npos) << run.output;
}

}  // namespace
}  // namespace larvesta
