// The secure element's log and the result of reading it, from fixture files.
#include <pexautils/pexautils.h>
#include <fixture/fixture.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

constexpr const char *kFixture = "/var/tmp/pexautils.fixture";
constexpr const char *kLogData = "/var/tmp/pexautils.log";

} // namespace

extern "C" {

int dump_logs(pexa_log_dump *dump) {
    if (!dump)
        return -EINVAL;
    auto lines = fixture::read(kFixture);
    // An empty or missing fixture stands for no answer at all, which differs from a fixture with
    // result 0.
    if (lines.empty())
        return -ENODEV; // no secure element answers
    long result = 0;
    // A later result line overrides an earlier one.
    for (const auto &l : lines)
        if (l.size() == 2 && l[0] == "result")
            fixture::to_int(l[1], result);
    if (result != 0)
        return static_cast<int>(result);
    // A missing log file reads as empty, giving length 0 and data `NULL`.
    std::ifstream in(kLogData, std::ios::binary);
    std::vector<char> log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The length is set before `malloc`, so after `-ENOMEM` it still holds the log size while data
    // stays `NULL`.
    dump->length = static_cast<uint32_t>(log.size());
    dump->data = nullptr;
    if (!log.empty()) {
        dump->data = static_cast<uint8_t *>(std::malloc(log.size()));
        if (!dump->data)
            return -ENOMEM;
        std::memcpy(dump->data, log.data(), log.size());
    }
    return 0;
}

const char *_strerror(int err) {
    // There is one buffer for every call, so each formatted result overwrites the text of the one
    // before.
    static char text[64];
    if (err < 0 && err != INT_MIN) // INT_MIN has no positive of its own
        return std::strerror(-err);
    if (err < 0) {
        std::snprintf(text, sizeof text, "Unknown error %d", err);
        return text;
    }
    std::snprintf(text, sizeof text, "secure element error %d", err);
    return text;
}

} // extern "C"
