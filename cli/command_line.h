// The command line: the same run as the window, for administrators who
// automate the monthly run.
//
// Its options are declared once, in one table that builds both the parser
// and the help that `larvesta-cli --help` prints.
//
// Fields not given come from the user's stored settings; the password comes
// from LARVESTA_SMTP_PASSWORD, the keychain or a prompt, never from an
// argument. The command line stores nothing. Its streams and sources are
// passed in, so tests run it in-process.
#pragma once

#include <csignal>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "run/run.h"

namespace larvesta {

// Exit statuses.
inline constexpr int kExitCompleted = 0;  // the run completed with nothing to remark
inline constexpr int kExitFailed = 1;     // a check failed, the list refused the start, the bill did not open
inline constexpr int kExitUsage = 2;      // the arguments could not be understood
inline constexpr int kExitRemarks = 3;    // the run completed, and its summary has remarks
inline constexpr int kExitStopped = 130;  // stopped by Ctrl-C

struct CommandLineEnvironment {
    CommandLineEnvironment(std::ostream& output, std::ostream& errors) : out(output), err(errors) {}

    std::ostream& out;
    std::ostream& err;
    bool errIsTerminal = false;  // draw the progress bar on `err`
    int terminalColumns = 80;    // the width of that terminal
    // A stored setting by key ("From", "Server", "Login", "Subject", "MailText", "FileFormat",
    // "MailsPerMinute", "TestTo", "TrustedServerKey"), empty when none.
    std::function<std::string(const std::string& key)> readSetting;
    // An environment variable, or nothing when unset.
    std::function<std::optional<std::string>(const std::string& name)> readEnvironment;
    // The password from the user's keychain, or nothing.
    std::function<std::optional<std::string>()> readKeychainPassword;
    // Asks for the password without echo; null when there is no terminal to ask on.
    std::function<std::optional<std::string>()> promptPassword;
    // Set (by a signal handler) when the user asks the run to stop.
    const volatile std::sig_atomic_t* stopFlag = nullptr;
    RunOptions runOptions;
};

// Runs the command line with `arguments` (without the program name) and gives
// the exit status.
[[nodiscard]] int RunCommandLine(const std::vector<std::string>& arguments, CommandLineEnvironment& environment);

// The usage text.
[[nodiscard]] std::string UsageText();

}  // namespace larvesta
