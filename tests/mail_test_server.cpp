/*
 * Starts smtp_server.py as a child process with flags built from a Setup, and reads the ports it
 * reports as one JSON line. Afterwards it reads what the server leaves in its folder: one .json
 * file per accepted mail, a holding marker, a connections log and a most-open count.
 * TestCertificates shells out to openssl through Run, which captures stdout and sends stderr to a
 * file in the folder. On a failed command, Run stores a message in failure_, which turns Made()
 * false.
 */
#include "mail_test_server.h"

#include <QByteArray>
#include <QJsonDocument>
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "test_support.h"

namespace larvesta::test_support {

// Each Setup field left at its default adds no flag. A double holdDataSeconds goes through
// std::to_string, so 1.5 is passed as "1.500000".
MailTestServer::MailTestServer(const std::string& folder, const Setup& setup) : folder_(folder) {
    std::vector<std::string> arguments = {
        LARVESTA_SMTP_SERVER_SCRIPT, "--folder", folder, "--login", setup.login, "--password", setup.password};
    for (const std::string& address : setup.refused) {
        arguments.push_back("--refuse");
        arguments.push_back(address);
    }
    for (const std::string& address : setup.deferred) {
        arguments.push_back("--defer");
        arguments.push_back(address);
    }
    if (setup.holdDataSeconds > 0) {
        arguments.push_back("--hold-data");
        arguments.push_back(std::to_string(setup.holdDataSeconds));
    }
    if (setup.holdMail > 0) {
        arguments.push_back("--hold-mail");
        arguments.push_back(std::to_string(setup.holdMail));
    }
    if (setup.closeAfter > 0) {
        arguments.push_back("--close-after");
        arguments.push_back(std::to_string(setup.closeAfter));
    }
    if (setup.closeSilently) arguments.push_back("--close-silently");
    if (setup.busyGreetings > 0) {
        arguments.push_back("--busy-greetings");
        arguments.push_back(std::to_string(setup.busyGreetings));
    }
    for (const std::string& answer : setup.answers) arguments.insert(arguments.end(), {"--answer", answer});
    // -1 means off, while 0 is passed on and means every message.
    if (setup.hangUpAfterMessage >= 0) {
        arguments.insert(arguments.end(), {"--hangup-after-data", std::to_string(setup.hangUpAfterMessage)});
    }
    if (setup.longEhloLine > 0) arguments.insert(arguments.end(), {"--long-ehlo", std::to_string(setup.longEhloLine)});
    if (setup.echoAuth) arguments.push_back("--echo-auth");
    if (!setup.authMechanism.empty()) arguments.insert(arguments.end(), {"--auth-mechanism", setup.authMechanism});
    // The key and implicit TLS are only passed along with a certificate; without one, implicitTls
    // is ignored.
    if (!setup.tlsCertificate.empty()) {
        arguments.insert(arguments.end(), {"--tls-cert", setup.tlsCertificate, "--tls-key", setup.tlsKey});
        if (setup.implicitTls) arguments.push_back("--implicit-tls");
    }
    server_ = std::make_unique<PythonChild>(std::move(arguments));
    // smtpPort_ stays 0 here, so Started() is false and Failure() holds the reason.
    if (!server_->Started()) {
        failure_ = "cannot start /usr/bin/python3";
        return;
    }

    // Waits up to 20 seconds for the first line. An empty or non-JSON line parses to an empty
    // object and is reported with its text.
    const std::string line = server_->ReadLine(std::chrono::seconds(20));
    const QJsonObject ports = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
    if (ports.isEmpty()) {
        failure_ = "the server printed no ports: \"" + line + "\"";
        server_.reset();
        return;
    }
    // A missing key reads as 0; a missing "smtp" leaves Started() false.
    silentPort_ = ports["silent"].toInt();
    dropPort_ = ports["drop"].toInt();
    closedPort_ = ports["closed"].toInt();
    smtpPort_ = ports["smtp"].toInt();
}

MailTestServer::~MailTestServer() = default;

std::vector<QJsonObject> MailTestServer::Mails() const {
    std::vector<QJsonObject> mails;
    for (const std::string& name : ListFolder(folder_)) {
        // Names shorter than five characters are skipped before substr. For example, "m.json" (6
        // characters) gives substr(1) == ".json".
        if (name.size() < 5 || name.substr(name.size() - 5) != ".json") continue;
        mails.push_back(QJsonDocument::fromJson(QByteArray::fromStdString(ReadBytes(folder_ + "/" + name))).object());
    }
    return mails;
}

bool MailTestServer::Holding() const { return Exists(folder_ + "/holding"); }

int MailTestServer::Connections() const {
    const std::string path = folder_ + "/connections.txt";
    if (!Exists(path)) return 0;
    const std::string text = ReadBytes(path);
    // Counts newline-terminated lines only; a last line without '\n' is not counted.
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

int MailTestServer::MostOpenAtOnce() const {
    const std::string path = folder_ + "/most-open.txt";
    // std::stoi throws on a file without a leading number, such as an empty one.
    return Exists(path) ? std::stoi(ReadBytes(path)) : 0;
}

TestCertificates::TestCertificates(std::string folder) : folder_(std::move(folder)) {
    // Stops at the first authority openssl fails to make, leaving failure_ set by Run.
    for (const char* authority : {"trusted-ca", "unknown-ca"}) {
        const std::string stem = folder_ + "/" + authority;
        if (!Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj '/CN=" +
                 std::string(authority) + "' -keyout '" + stem + ".key' -out '" + stem + ".pem'")) {
            return;
        }
    }
}

TestCertificates::Issued TestCertificates::Issue(const std::string& name, const std::string& organisation,
                                                 const std::string& names, bool byTrusted) {
    const std::string stem = folder_ + "/" + name;
    const std::string authority = folder_ + (byTrusted ? "/trusted-ca" : "/unknown-ca");
    Issued issued;
    std::string fingerprint;
    if (!Run("openssl req -x509 -utf8 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj '/O=" +
             organisation + "/CN=mail.test' -addext 'subjectAltName=" + names +
             "' -addext 'basicConstraints=critical,CA:FALSE' -CA '" + authority + ".pem' -CAkey '" + authority +
             ".key' -keyout '" + stem + ".key' -out '" + stem + ".pem'") ||
        // The SHA-256 of the DER SubjectPublicKeyInfo, one step at a time so that each step's failure shows.
        !Run("openssl x509 -in '" + stem + ".pem' -pubkey -noout -out '" + stem + ".pub'") ||
        !Run("openssl pkey -pubin -in '" + stem + ".pub' -outform der -out '" + stem + ".der'") ||
        !Run("openssl dgst -sha256 -binary '" + stem + ".der' | openssl enc -base64 -A", &fingerprint)) {
        return issued;
    }
    // A SHA-256 digest is 32 bytes, and base64 of 32 bytes is 44 characters (11 groups of 4). enc
    // -A keeps it on one line with no trailing newline.
    if (fingerprint.size() != 44) {
        failure_ = "unexpected fingerprint \"" + fingerprint + "\"";
        return issued;
    }
    issued.certificate = stem + ".pem";
    issued.key = stem + ".key";
    issued.keyFingerprint = "sha256//" + fingerprint;
    return issued;
}

bool TestCertificates::Run(const std::string& command, std::string* output) {
    const std::string errors = folder_ + "/openssl-errors.txt";
    // stderr goes to one file that each command overwrites, so it holds only the latest command's
    // messages.
    FILE* pipe = ::popen((command + " 2>'" + errors + "'").c_str(), "r");
    if (pipe == nullptr) {
        failure_ = "cannot run: " + command;
        return false;
    }
    std::string text;
    char buffer[256];
    // All of stdout is read to end of file before pclose, so the command is not left blocked on a
    // full pipe.
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, got);
    // For a pipeline, the status is the shell's, that of its last command. On failure, *output is
    // left untouched.
    if (::pclose(pipe) != 0) {
        failure_ = command + ": " + (Exists(errors) ? ReadBytes(errors) : std::string("failed"));
        return false;
    }
    if (output != nullptr) *output = text;
    return true;
}

}  // namespace larvesta::test_support
