#include "cli/command_line.h"

#include <algorithm>
#include <cstdint>

#include "common/text.h"

namespace larvesta {

namespace {

// Messages of the engine separate lines with CR; a terminal wants LF. What
// came from the bill, the list or a server never reaches the terminal as a
// control character: each shows as "\xNN".
std::string WithLineFeeds(const std::string& text) { return DisplayLines(text); }

class TerminalFrontEnd final : public FrontEnd {
public:
    TerminalFrontEnd(CommandLineEnvironment& environment, bool mailOn) : env_(environment), mailOn_(mailOn) {}

    void ShowProgress(std::int64_t total, std::int64_t position) override {
        if (position < 0 || total <= 0) {
            ClearBar();
            return;
        }
        percent_ = static_cast<int>(std::min<std::int64_t>(100, position * 100 / total));
        DrawBar();
    }
    void SetStatus(const std::string& text) override {
        // The status line carries the subscriber number first; the bar shows that.
        const auto dash = text.find(" - ");
        status_ = DisplayText(dash == std::string::npos ? text : text.substr(0, dash));
        DrawBar();
    }
    bool MailSwitchedOn() override { return mailOn_; }
    bool StopRequested() override { return env_.stopFlag != nullptr && *env_.stopFlag != 0; }
    void Yield() override {}
    void EnterRunningState() override {}
    void ShowFailure(const std::string& message) override {
        ClearBar();
        env_.err << WithLineFeeds(message) << '\n';
    }
    void ShowSummary(const std::string& message) override {
        ClearBar();
        env_.out << WithLineFeeds(message) << '\n';
    }
    void LeaveRunningState() override { ClearBar(); }

private:
    void DrawBar() {
        if (!env_.errIsTerminal) return;
        if (percent_ == drawnPercent_ && status_ == drawnStatus_) return;
        constexpr int kWidth = 30;
        const int filled = percent_ * kWidth / 100;
        env_.err << "\r[" << std::string(static_cast<std::size_t>(filled), '#')
                 << std::string(static_cast<std::size_t>(kWidth - filled), ' ') << "] " << percent_ << "%  "
                 << status_ << "\x1b[K" << std::flush;
        drawnPercent_ = percent_;
        drawnStatus_ = status_;
        barShown_ = true;
    }
    void ClearBar() {
        if (!barShown_) return;
        env_.err << "\r\x1b[K" << std::flush;
        barShown_ = false;
        drawnPercent_ = -1;
    }

    CommandLineEnvironment& env_;
    bool mailOn_;
    int percent_ = 0;
    int drawnPercent_ = -1;
    std::string status_;
    std::string drawnStatus_;
    bool barShown_ = false;
};

struct Arguments {
    std::optional<std::string> bill, list, from, server, login, subject;
    bool noMail = false;
    bool help = false;
};

// Parses the arguments; an empty error means success.
std::string ParseArguments(const std::vector<std::string>& arguments, Arguments& parsed) {
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& name = arguments[i];
        if (name == "--no-mail") {
            parsed.noMail = true;
            continue;
        }
        if (name == "--help" || name == "-h") {
            parsed.help = true;
            continue;
        }
        std::optional<std::string>* slot = nullptr;
        if (name == "--bill") slot = &parsed.bill;
        if (name == "--list") slot = &parsed.list;
        if (name == "--from") slot = &parsed.from;
        if (name == "--server") slot = &parsed.server;
        if (name == "--login") slot = &parsed.login;
        if (name == "--subject") slot = &parsed.subject;
        if (name == "--password") return "пароль не передаётся в аргументах: задайте LARVESTA_SMTP_PASSWORD";
        if (slot == nullptr) return "неизвестный аргумент: " + name;
        if (i + 1 >= arguments.size()) return "после " + name + " нужно значение";
        *slot = arguments[++i];
    }
    if (parsed.help) return {};
    if (!parsed.bill) return "не указан файл HTML с детализациями (--bill)";
    if (!parsed.list) return "не указан файл csv с адресами (--list)";
    return {};
}

std::string ProblemText(InputProblem problem, const RunRequest& request) {
    switch (problem) {
        case InputProblem::BillMissing:
            return "файл HTML с детализациями не найден (--bill): " + request.billPath;
        case InputProblem::ListMissing:
            return "файл csv с адресами не найден (--list): " + request.listPath;
        case InputProblem::SenderBlank:
            return "не указан адрес отправителя (--from или настройка \"From\")";
        case InputProblem::ServerBlank:
            return "не указан SMTP сервер (--server или настройка \"Server\")";
        case InputProblem::LoginBlank:
            return "не указан логин (--login или настройка \"Login\")";
        case InputProblem::PasswordBlank:
            return "не указан пароль (LARVESTA_SMTP_PASSWORD, связка ключей или ввод с терминала)";
        case InputProblem::SubjectBlank:
            return "не указана тема письма (--subject или настройка \"Subject\")";
        case InputProblem::SenderInvalid:
            return "некорректный адрес отправителя (--from): " + request.mail.sender;
        case InputProblem::None:
            break;
    }
    return {};
}

std::string FieldOrSetting(const std::optional<std::string>& given, CommandLineEnvironment& env,
                           const std::string& key) {
    if (given) return *given;
    return env.readSetting ? env.readSetting(key) : std::string();
}

std::string FindPassword(CommandLineEnvironment& env) {
    if (env.readEnvironment) {
        if (auto fromEnvironment = env.readEnvironment("LARVESTA_SMTP_PASSWORD")) return *fromEnvironment;
    }
    if (env.readKeychainPassword) {
        if (auto fromKeychain = env.readKeychainPassword()) return *fromKeychain;
    }
    if (env.promptPassword) {
        if (auto typed = env.promptPassword()) return *typed;
    }
    return {};
}

}  // namespace

std::string UsageText() {
    return "Использование:\n"
           "  larvesta-cli --bill BILL --list LIST [--no-mail] [--from ADDR]\n"
           "               [--server HOST[:PORT]] [--login NAME] [--subject TEXT]\n"
           "\n"
           "Разрезает счёт BILL (HTML, UTF-8) на файлы <номер>.xls в папке счёта и\n"
           "рассылает каждый файл на адрес из списка LIST (строки \"номер;email\",\n"
           "windows-1251). Отчёт пишется в log.txt рядом со счётом.\n"
           "\n"
           "  --no-mail   только создать файлы, ничего не отправлять\n"
           "  --from, --server, --login, --subject   поля письма; не указанные берутся\n"
           "              из настроек окна программы\n"
           "Пароль SMTP: переменная LARVESTA_SMTP_PASSWORD, иначе связка ключей,\n"
           "иначе запрос с терминала. Ctrl-C останавливает обработку.\n"
           "Коды выхода: 0 готово, 1 ошибка входных данных, 2 неверные аргументы,\n"
           "130 остановлено по Ctrl-C.\n";
}

int RunCommandLine(const std::vector<std::string>& arguments, CommandLineEnvironment& env) {
    Arguments parsed;
    const std::string usageError = ParseArguments(arguments, parsed);
    if (parsed.help) {
        env.out << UsageText();
        return kExitCompleted;
    }
    if (!usageError.empty()) {
        env.err << "larvesta-cli: " << DisplayText(usageError) << "\n\n" << UsageText();
        return kExitUsage;
    }

    RunRequest request;
    request.billPath = *parsed.bill;
    request.listPath = *parsed.list;
    const bool mailOn = !parsed.noMail;
    if (mailOn) {
        request.mail.sender = FieldOrSetting(parsed.from, env, "From");
        request.mail.server = FieldOrSetting(parsed.server, env, "Server");
        request.mail.login = FieldOrSetting(parsed.login, env, "Login");
        request.mail.subject = FieldOrSetting(parsed.subject, env, "Subject");
    }

    FileSystem& files = env.runOptions.files ? *env.runOptions.files : RealFileSystem();
    InputProblem problem = CheckRunInputs(files, request, false);
    if (problem == InputProblem::None && mailOn) {
        // Asked for only once both files are there, then checked in the window's order.
        request.mail.password = FindPassword(env);
        problem = CheckRunInputs(files, request, true);
    }
    if (problem != InputProblem::None) {
        env.err << "larvesta-cli: " << DisplayText(ProblemText(problem, request)) << '\n';
        return kExitFailed;
    }

    TerminalFrontEnd frontEnd(env, mailOn);
    const RunOutcome outcome = ExecuteRun(request, frontEnd, env.runOptions);
    if (outcome.ending != RunOutcome::Ending::Finished) return kExitFailed;
    return outcome.stopped ? kExitStopped : kExitCompleted;
}

}  // namespace larvesta
