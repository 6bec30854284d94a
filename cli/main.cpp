// larvesta-cli: cuts a bill into subscriber files and mails them, from a terminal or a script.
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <QCoreApplication>
#include <csignal>
#include <cstdlib>
#include <iostream>

#include "cli/command_line.h"
#include "settings/settings_store.h"

namespace {

// Shared with the run through environment.stopFlag. It is a volatile sig_atomic_t so the handler
// can set it while the run reads it.
volatile std::sig_atomic_t stopRequested = 0;

// The first Ctrl-C only sets the flag, so the run can notice it and stop. Resetting SIGINT to its
// default action makes the next Ctrl-C end the process.
void OnInterrupt(int) {
    stopRequested = 1;
    // A second Ctrl-C ends the program at once.
    std::signal(SIGINT, SIG_DFL);
}

// The prompt goes to stderr, so stdout keeps only the run's output. Echo is turned off only when
// stdin has terminal settings, and the saved settings are restored before returning. End of input
// or a read error gives nullopt; an empty line gives an empty password.
std::optional<std::string> PromptPassword() {
    std::cerr << "Пароль SMTP: " << std::flush;
    termios saved{};
    const bool canHide = ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (canHide) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::string password;
    const bool got = static_cast<bool>(std::getline(std::cin, password));
    if (canHide) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    // With echo off, the typed Enter is not shown, so the newline is printed here.
    std::cerr << '\n';
    if (!got) return std::nullopt;
    return password;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    std::vector<std::string> arguments(argv + 1, argv + argc);

    larvesta::CommandLineEnvironment environment(std::cout, std::cerr);
    environment.errIsTerminal = ::isatty(STDERR_FILENO) != 0;
    winsize size{};
    // The width is taken only when stderr is a terminal and the ioctl reports a nonzero column
    // count; otherwise the default of 80 stays.
    if (environment.errIsTerminal && ::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        environment.terminalColumns = size.ws_col;
    }
    environment.readSetting = [](const std::string& key) {
        return larvesta::ReadSetting(QString::fromStdString(key)).toStdString();
    };
    environment.readEnvironment = [](const std::string& name) -> std::optional<std::string> {
        const char* value = std::getenv(name.c_str());
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    };
    environment.readKeychainPassword = []() -> std::optional<std::string> {
        const auto password = larvesta::ReadPassword();
        // An empty keychain entry is treated the same as no stored password.
        if (!password || password->isEmpty()) return std::nullopt;
        return password->toStdString();
    };
    // Left null when stdin is not a terminal, which tells the run that there is nobody to ask.
    if (::isatty(STDIN_FILENO) != 0) environment.promptPassword = PromptPassword;
    environment.stopFlag = &stopRequested;
    // The handler is installed only after every field is set, just before the run starts.
    std::signal(SIGINT, OnInterrupt);

    return larvesta::RunCommandLine(arguments, environment);
}
