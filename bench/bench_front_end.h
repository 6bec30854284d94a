// The front end of a bench's runs: nobody pressing anything, the mail switch
// as the bench sets it, failures on standard error, progress counted.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <future>
#include <string>

#include "core/front_end.h"

class BenchFrontEnd final : public larvesta::FrontEnd {
  public:
    std::atomic<bool> mailOn{false};
    std::int64_t lastPosition = 0;  // of the last section reported
    std::int64_t sections = 0;      // sections reported

    // Nobody stops a bench's run.
    [[nodiscard]] larvesta::RunControls Controls() const { return {{}, &mailOn}; }

    void ShowProgress(std::int64_t, std::int64_t position) override {
        if (position > 0) {
            lastPosition = position;
            ++sections;
        }
    }
    void SetStatus(const std::string&) override {}
    std::future<bool> TrustServerKey(const std::string&, const std::string&) override {
        std::promise<bool> no;
        no.set_value(false);
        return no.get_future();
    }
    void EnterRunningState() override {}
    void EndRun(const larvesta::RunEnd& end) override {
        if (!end.summary) std::fprintf(stderr, "%s\n", end.message.c_str());
    }
};
