// A run where curl cannot give a transfer handle. The test program is linked
// with curl_easy_init wrapped, so the engine's own call gets nothing back.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include "core/text.h"
#include "run/run.h"
#include "test_support.h"

namespace {
// Counts every call the wrapper below receives, so the test can tell how often the engine asked
// curl for a transfer handle.
int handlesAskedFor = 0;
}  // namespace

// Returning null on each call means every request for a transfer handle fails, however often the
// engine asks.
extern "C" CURL* __wrap_curl_easy_init() {
    ++handlesAskedFor;
    return nullptr;
}

namespace larvesta {
namespace {

using namespace test_support;

TEST(MailComponentTest, EveryKnownNumberIsLoggedAsMissingTheComponentAndTheRunEnds) {
    ScratchFolder folder;
    WriteBytes(folder.File("bill.html"), BillHtml({{"79160000001", true, {SampleRow(1)}},
                                                   {"79160000002", false, {}},
                                                   {"79160000003", true, {SampleRow(3)}}}));
    WriteBytes(folder.File("list.csv"), "79160000001;a@firm.ru\r\n79160000003;c@firm.ru\r\n");
    RecordingFrontEnd front;
    front.mailOn = true;
    const MailSettings mail{"boss@firm.ru", "127.0.0.1:1", "buh", "s3cr3t", "Счёт"};
    const RunOutcome outcome =
        ExecuteRun({folder.File("bill.html"), folder.File("list.csv"), mail}, front, front.Controls());

    // Even without a transfer handle the run is finished, not broken off.
    EXPECT_EQ(outcome.ending, RunOutcome::Ending::Finished);
    // All three sections become files, including 79160000002, which has no line in the list.
    EXPECT_EQ(outcome.counts.created, 3);
    EXPECT_EQ(outcome.counts.mailed, 0);
    // Only the two numbers found in the list lead to a request, so the count is 2, not 3.
    EXPECT_EQ(handlesAskedFor, 2);  // asked afresh for each subscriber
    const std::string log = Cp1251ToUtf8(ReadBytes(folder.File("log.txt")));
    // Everything before the first CRLF (the log's opening line) is skipped before the records are
    // compared.
    EXPECT_EQ(log.substr(log.find("\r\n") + 2),
              "79160000001 - a@firm.ru - ошибка, не найден объект CDO.\r\n"
              "79160000002 - в файле list.csv номер не найден.\r\n"
              "79160000003 - c@firm.ru - ошибка, не найден объект CDO.\r\n");
    // With no handle, no status line ever announces sending.
    for (const std::string& status : front.statuses) {
        EXPECT_EQ(status.find("отправка"), std::string::npos) << status;
    }
}

}  // namespace
}  // namespace larvesta
