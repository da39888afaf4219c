// The support report: a text of the thresholds, the status block's counters
// and every setup that has run (Dur not 0) with its adapters and measurements.
#pragma once

#include <coex/coex_layout.h>
#include <coex/measurement.h>

#include <span>
#include <string>

namespace report {

constexpr const char *kProgram = "coex_manager";
constexpr const char *kVersion = "2.0";

struct SReportInput {
    dsl::SThresholds thresholds;
    // Counters, texts and setup indexes as the block holds them.
    const SCoexStatusBlock *block = nullptr;
    // The setups by ring index.
    std::span<const SCoexSetup> setups;
    // Seconds of the powerline service's refresh interval.
    unsigned long dis_delta_s = 0;
};

std::string build(const SReportInput &in);

} // namespace report
