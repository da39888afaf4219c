// No verified copy of a kind: the message, then the endless signal loop. Run
// in a child whose signal hook records the codes and ends the child after two
// rounds, reporting on its standard output.
#include <gtest/gtest.h>
#include <testproc/process.h>

#include <csignal>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "first_stage_harness.h"

namespace {

using harness::FirstStage;
using harness::PowerOn;

// The codes one round of the halt loop signals, in order; the report must show them twice.
constexpr uint32_t round_codes[] = {0x204E4270u, 0x206E4270u, 0x204E41E0u, 0x206E41E0u};
// Two full rounds, eight codes, so the test sees the loop start over.
constexpr size_t codes_to_record = 2 * std::size(round_codes);

constexpr int report_fd = STDOUT_FILENO;
// Plain globals: the hook runs in the child, never returns to the test body, and reports from
// here.
uint32_t codes[codes_to_record];
size_t code_count = 0;

// Loops over partial writes. A failed write ends the child with status 3, which the parent reports
// as a lost report.
void write_all(int fd, const void *data, size_t len) {
    const auto *p = static_cast<const char *>(data);
    while (len) {
        const ssize_t n = write(fd, p, len);
        if (n <= 0)
            _exit(3);
        p += n;
        len -= static_cast<size_t>(n);
    }
}

// Report: the codes, the published record, then each log text NUL-terminated.
void record_code_and_stop_after_two_rounds(uint32_t code) {
    // The halt loop busy-waits after each code, so two rounds must finish within the parent's
    // 30-second bound.
    codes[code_count++] = code;
    if (code_count < codes_to_record)
        return;
    write_all(report_fd, codes, sizeof codes);
    write_all(report_fd, sbl_boot_info_published, sizeof(BootInfoRecord));
    for (const std::string &t : harness::log_texts)
        write_all(report_fd, t.c_str(), t.size() + 1);
    // _exit ends the child without returning into the halt loop or running its exit handlers;
    // status 0 tells the parent the report is complete.
    _exit(0);
}

struct HaltCase {
    const char *name;
    bool tz_verified; // both TrustZone copies pass
    bool olm_verified; // both boot loader copies pass
    std::vector<std::string> want_log;
};

class HaltPath : public testing::TestWithParam<HaltCase> {};

TEST_P(HaltPath, LogsAndSignalsForeverWithoutPublishing) {
    const HaltCase &c = GetParam();
    FirstStage stage;
    // Garbage RAM from seed 99. Its copy is compared with the reported record to show that nothing
    // was published.
    stage.power_on(PowerOn::Garbage, 99);
    const BootInfoRecord ram_before = stage.published();

    testproc::Options report_piped;
    report_piped.out = testproc::Stream::Pipe;
    testproc::Process child = testproc::Process::fork(
        [&c] {
            harness::signal_hook = record_code_and_stop_after_two_rounds;
            const auto tz = harness::image_with_tag(BOOT_COPY_TZ, TZ_VERSION, 0);
            const auto olm = harness::image_with_tag(BOOT_COPY_OLM, OLM_VERSION, 0);
            for (uint32_t k = 0; k < 2; ++k)
                if (c.tz_verified)
                    record_copy_verification(BOOT_COPY_TZ, k, tz.data());
            choose_tz_copy();
            for (uint32_t k = 0; k < 2; ++k)
                if (c.olm_verified)
                    record_copy_verification(BOOT_COPY_OLM, k, olm.data());
            choose_olm_copy();
            // Reached only if a choice returned instead of halting; the parent names exit status
            // 4.
            return 4; // the halt loop returned
        },
        report_piped);
    // A loop that never signals is killed at the bound instead of hanging the suite.
    child.wait(std::chrono::seconds(30));
    const int status = child.status();
    const std::string &report = child.output();
    ASSERT_TRUE(WIFEXITED(status))
        << "child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    ASSERT_EQ(0, WEXITSTATUS(status)) << "4: halt loop returned, 3: report lost";

    ASSERT_GE(report.size(), sizeof codes + sizeof(BootInfoRecord));
    uint32_t got[codes_to_record];
    std::memcpy(got, report.data(), sizeof got);
    // Code i must be round code i mod 4; for example the sixth signal, i = 5, is the round's
    // second code.
    for (size_t i = 0; i < codes_to_record; ++i)
        EXPECT_EQ(round_codes[i % 4], got[i]) << "signal " << i;

    EXPECT_EQ(0, std::memcmp(&ram_before, report.data() + sizeof got, sizeof ram_before))
        << "the record was published although no boot loader was selected";

    std::vector<std::string> log;
    // The log texts follow the codes and the record, each ended by its NUL.
    for (size_t pos = sizeof got + sizeof(BootInfoRecord); pos < report.size();) {
        const size_t end = report.find('\0', pos);
        ASSERT_NE(std::string::npos, end);
        log.push_back(report.substr(pos, end - pos));
        pos = end + 1;
    }
    EXPECT_EQ(c.want_log, log);
}

// Without verified TrustZone copies the loop starts before the boot loader copies are recorded, so
// only one line is logged. Otherwise TrustZone copy 0 is selected and logged before the boot
// loader choice halts. Neither case reaches the publishing select_olm_copy.
const HaltCase halt_cases[] = {
    {"no_verified_trustzone",
     false,
     true,
     {"No verified TZ in flash!!! Booting not possible!!!\n"}},
    {"no_verified_boot_loader",
     true,
     false,
     {"Selected TZ0: 15788 (0:QSEE)", "No verified Olm in flash!!! Booting not possible!!!\n"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, HaltPath, testing::ValuesIn(halt_cases),
                         [](const testing::TestParamInfo<HaltCase> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
