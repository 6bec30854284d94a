// The front end of a bench's runs: nobody pressing anything, the mail switch
// as the bench sets it, failures on standard error, progress counted.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "core/front_end.h"

class BenchFrontEnd final : public larvesta::FrontEnd {
  public:
    bool mailOn = false;
    std::int64_t lastPosition = 0;  // of the last section reported
    std::int64_t sections = 0;      // sections reported

    void ShowProgress(std::int64_t, std::int64_t position) override {
        if (position > 0) {
            lastPosition = position;
            ++sections;
        }
    }
    void SetStatus(const std::string&) override {}
    bool MailSwitchedOn() override { return mailOn; }
    bool StopRequested() override { return false; }
    void Yield() override {}
    void EnterRunningState() override {}
    void ShowFailure(const std::string& message) override { std::fprintf(stderr, "%s\n", message.c_str()); }
    void ShowSummary(const std::string&, larvesta::SummaryKind) override {}
    void LeaveRunningState() override {}
    bool TrustServerKey(const std::string&, const std::string&) override { return false; }
};
