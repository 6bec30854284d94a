// Mail throughput of a whole run (cutting included) over a link with latency,
// beside a plain client that sends the same mails over one connection in the
// same run on the same machine.
//
// The server is the tests' aiosmtpd (tests/smtp_server.py) with a certificate
// of an authority made here with openssl, STARTTLS and login required. Both
// clients reach it through delay_proxy.py, which holds every piece of data
// for the delay in each direction (15 ms: a 30 ms round trip). The reference
// is reference_client.py (Python's smtplib): STARTTLS, login, the same mails,
// QUIT; its clock runs from the connection to the reply to QUIT, its messages
// built beforehand. The run is ExecuteRun with mail on over a bill of N
// subscribers, timed from its start to its end.
//
//   larvesta-mail-bench [--mails N] [--rows R] [--delay-ms D]
//
// N subscribers (300), R calls each (120), the proxy's delay each way (15).
// Exits with 1 when a mail is missing or a check fails; the ratio against
// the target is printed, not enforced.
#include <signal.h>
#include <sys/stat.h>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench_front_end.h"
#include "mail_test_server.h"
#include "run/run.h"
#include "test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using larvesta::test_support::PythonChild;
using larvesta::test_support::ReadBytes;
using larvesta::test_support::WriteBytes;

constexpr double kTarget = 1.15;
constexpr const char* kLogin = "buh";
constexpr const char* kPassword = "Bench-Pw_300";
constexpr const char* kSender = "buh@firm.ru";
const std::string kSubject = "Детализация счёта за ноябрь";

QJsonObject JsonLine(const std::string& line) {
    return QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
}

// What the server saw of one connection: when each MAIL command came (its clock, seconds).
struct Seen {
    std::vector<double> mailAt;
    int encrypted = 0;
    std::int64_t bytes = 0;  // of the messages as received
};

std::map<int, Seen> SeenByConnection(const std::string& inbox) {
    std::map<int, Seen> seen;
    for (const std::string& name : larvesta::test_support::ListFolder(inbox)) {
        if (!name.ends_with(".json")) continue;
        const QJsonObject mail = JsonLine(ReadBytes(inbox + "/" + name));
        Seen& connection = seen[mail["connection"].toInt()];
        connection.mailAt.push_back(mail["mail_at"].toDouble());
        connection.encrypted += mail["encrypted"].toBool() ? 1 : 0;
        connection.bytes +=
            static_cast<std::int64_t>(ReadBytes(inbox + "/" + name.substr(0, name.size() - 5) + ".eml").size());
    }
    return seen;
}

// The median time between the MAIL commands of consecutive mails, in ms.
double MedianGapMs(std::vector<double> at) {
    if (at.size() < 2) return 0;
    std::sort(at.begin(), at.end());
    std::vector<double> gaps;
    for (std::size_t i = 1; i < at.size(); ++i) gaps.push_back((at[i] - at[i - 1]) * 1000.0);
    std::nth_element(gaps.begin(), gaps.begin() + static_cast<std::ptrdiff_t>(gaps.size() / 2), gaps.end());
    return gaps[gaps.size() / 2];
}

std::string Number(int i) { return std::to_string(79160000000LL + i); }

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

int Usage() {
    std::fprintf(stderr, "usage: larvesta-mail-bench [--mails N] [--rows R] [--delay-ms D]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int mails = 300;
    int rows = 120;
    double delayMs = 15;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) return Usage();
        if (arg == "--mails") {
            mails = std::stoi(argv[++i]);
        } else if (arg == "--rows") {
            rows = std::stoi(argv[++i]);
        } else if (arg == "--delay-ms") {
            delayMs = std::stod(argv[++i]);
        } else {
            return Usage();
        }
    }
    if (mails < 1 || rows < 0 || delayMs < 0) return Usage();
    // A client that went away must not end the bench with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);

    larvesta::test_support::ScratchFolder scratch;
    const std::string certificateFolder = scratch.File("certificates");
    const std::string inbox = scratch.File("inbox");
    const std::string runFolder = scratch.File("run");
    const std::string referenceFolder = scratch.File("reference");
    for (const std::string& folder : {certificateFolder, inbox, runFolder, referenceFolder}) {
        ::mkdir(folder.c_str(), 0755);
    }

    // The bill, the list, and the files the run must write, for the reference to send.
    std::vector<larvesta::test_support::Section> sections;
    std::string list;
    std::string manifest;
    std::int64_t attachmentBytes = 0;
    for (int i = 0; i < mails; ++i) {
        larvesta::test_support::Section section{Number(i), true, {}};
        for (int r = 0; r < rows; ++r) section.rows.push_back(larvesta::test_support::SampleRow(i * 31 + r));
        const std::string recipient = "subscriber" + std::to_string(i) + "@firm.ru";
        list += section.number + ";" + recipient + "\r\n";
        const std::string file = referenceFolder + "/" + section.number + ".xls";
        const std::string expected = larvesta::test_support::ExpectedFile(section);
        attachmentBytes += static_cast<std::int64_t>(expected.size());
        WriteBytes(file, expected);
        manifest += section.number + "\t" + recipient + "\t" + file + "\n";
        sections.push_back(std::move(section));
    }
    const std::string bill = larvesta::test_support::BillHtml(sections);
    WriteBytes(runFolder + "/bill.html", bill);
    WriteBytes(runFolder + "/list.csv", list);
    WriteBytes(referenceFolder + "/mails.tsv", manifest);
    std::printf(
        "Mail throughput: %d subscribers, bill %.1f MB, attachments %.1f KB each on average, "
        "%.0f ms each way (%.0f ms round trip)\n",
        mails, static_cast<double>(bill.size()) / 1e6, static_cast<double>(attachmentBytes) / mails / 1e3, delayMs,
        2 * delayMs);

    larvesta::test_support::TestCertificates certificates(certificateFolder);
    const auto issued = certificates.Issue("server", "Бенч", "IP:127.0.0.1", true);
    if (!certificates.Made()) {
        std::fprintf(stderr, "certificates: %s\n", certificates.Failure().c_str());
        return 1;
    }
    larvesta::test_support::MailTestServer::Setup setup{kLogin, kPassword};
    setup.tlsCertificate = issued.certificate;
    setup.tlsKey = issued.key;
    larvesta::test_support::MailTestServer server(inbox, setup);
    if (!server.Started()) {
        std::fprintf(stderr, "server: %s\n", server.Failure().c_str());
        return 1;
    }
    const std::string smtp = server.Smtp();
    const std::string proxyLog = scratch.File("proxy.log");
    PythonChild proxy({LARVESTA_DELAY_PROXY_SCRIPT, "--target-port", smtp.substr(smtp.rfind(':') + 1), "--delay-ms",
                       std::to_string(delayMs), "--log", proxyLog});
    const int proxyPort = JsonLine(proxy.ReadLine(std::chrono::seconds(20)))["port"].toInt();
    if (proxyPort == 0) {
        std::fprintf(stderr, "the delay proxy did not start\n");
        return 1;
    }
    bool ok = true;

    // The reference first: its mails are connection 1 at the server.
    PythonChild reference({LARVESTA_REFERENCE_CLIENT_SCRIPT, "--port", std::to_string(proxyPort), "--ca",
                           certificates.Trusted(), "--login", kLogin, "--password", kPassword, "--sender", kSender,
                           "--subject", kSubject, "--mails", referenceFolder + "/mails.tsv"});
    const auto referenceStart = Clock::now();
    const QJsonObject referenceResult = JsonLine(reference.ReadLine(std::chrono::seconds(1200)));
    ok &= reference.Wait();
    const double referenceSeconds = referenceResult["seconds"].toDouble();
    if (!ok || referenceResult["sent"].toInt() != mails) {
        std::fprintf(stderr, "the reference client failed after %.2f s (%d of %d mails sent); the proxy saw:\n%s",
                     Seconds(Clock::now() - referenceStart), referenceResult["sent"].toInt(), mails,
                     larvesta::test_support::Exists(proxyLog) ? ReadBytes(proxyLog).c_str() : "");
        return 1;
    }

    // The cutting alone, which also brings the bill into the page cache.
    BenchFrontEnd frontEnd;
    frontEnd.mailOn = false;
    const auto cutStart = Clock::now();
    const auto cut =
        larvesta::ExecuteRun({runFolder + "/bill.html", runFolder + "/list.csv"}, frontEnd, frontEnd.Controls());
    const double cutSeconds = Seconds(Clock::now() - cutStart);
    ok &= cut.counts.created == mails;
    for (const auto& name : larvesta::test_support::ListFolder(runFolder)) {
        if (name.ends_with(".xls") || name == "log.txt") ::unlink((runFolder + "/" + name).c_str());
    }

    // The whole run with mail on, through the proxy.
    frontEnd.mailOn = true;
    larvesta::RunRequest request{runFolder + "/bill.html",
                                 runFolder + "/list.csv",
                                 {kSender, "127.0.0.1:" + std::to_string(proxyPort), kLogin, kPassword, kSubject}};
    larvesta::RunOptions options;
    options.mail.caFile = certificates.Trusted();
    const auto runStart = Clock::now();
    const auto outcome = larvesta::ExecuteRun(request, frontEnd, frontEnd.Controls(), options);
    const double runSeconds = Seconds(Clock::now() - runStart);

    // Every mail arrived, encrypted, each client's over one session of its
    // own, with the attachments the reference sent. The server numbers a
    // session afresh at STARTTLS, so one connection counts twice.
    const auto seen = SeenByConnection(inbox);
    const Seen byReference = seen.size() == 2 ? seen.begin()->second : Seen{};
    const Seen byRun = seen.size() == 2 ? seen.rbegin()->second : Seen{};
    const int received = static_cast<int>(server.Mails().size());
    int sameFiles = 0;
    for (const auto& section : sections) {
        const std::string name = "/" + section.number + ".xls";
        sameFiles += larvesta::test_support::Exists(runFolder + name) &&
                     ReadBytes(runFolder + name) == ReadBytes(referenceFolder + name);
    }
    const bool checked = outcome.ending == larvesta::RunOutcome::Ending::Finished && outcome.counts.created == mails &&
                         outcome.counts.mailed == mails && received == 2 * mails && server.Connections() == 4 &&
                         static_cast<int>(byReference.mailAt.size()) == mails &&
                         static_cast<int>(byRun.mailAt.size()) == mails && byReference.encrypted == mails &&
                         byRun.encrypted == mails && sameFiles == mails;
    ok &= checked;

    const double ratio = runSeconds / referenceSeconds;
    std::printf("  reference client (smtplib)  %7.2f s  %6.2f mails/s  %6.1f ms between mails  %5.1f KB a message\n",
                referenceSeconds, mails / referenceSeconds, MedianGapMs(byReference.mailAt),
                static_cast<double>(byReference.bytes) / mails / 1e3);
    std::printf("  full run, mail on           %7.2f s  %6.2f mails/s  %6.1f ms between mails  %5.1f KB a message\n",
                runSeconds, mails / runSeconds, MedianGapMs(byRun.mailAt),
                static_cast<double>(byRun.bytes) / mails / 1e3);
    std::printf("  cutting alone, mail off     %7.3f s\n", cutSeconds);
    std::printf(
        "  received %d of %d mails in %zu sessions (%d connections), all encrypted: %s; "
        "files as the reference's: %d\n",
        received, 2 * mails, seen.size(), server.Connections() / 2,
        byReference.encrypted + byRun.encrypted == received ? "yes" : "no", sameFiles);
    const char* verdict = !checked ? "CHECKS FAILED" : ratio <= kTarget ? "met" : "NOT met";
    std::printf("  run / reference = %.3f (target %.2f): %s\n", ratio, kTarget, verdict);
    if (!checked) {
        std::printf("The proxy saw:\n%s", larvesta::test_support::Exists(proxyLog) ? ReadBytes(proxyLog).c_str() : "");
        std::string summary = outcome.message;
        std::replace(summary.begin(), summary.end(), '\r', '\n');
        std::printf("%s\n", summary.c_str());
    }
    return ok ? 0 : 1;
}
