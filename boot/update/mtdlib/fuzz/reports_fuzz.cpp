// The updaters' readers of files the running system writes: the boot chain's
// report files (a number on the first line) and the lines of "/proc/mtd".
// The input is both: the report file's contents and, in the plain file
// test/isolate puts at /proc/mtd, the partition list. Both results
// are checked against a plain reading of the same bytes.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "mtdlib/mtd.h"

namespace {

#define CHECK(cond)                                                                                \
    do {                                                                                           \
        if (!(cond))                                                                               \
            __builtin_trap();                                                                      \
    } while (0)

// /proc/mtd is a plain file here: the test runs under test/isolate.
int proc_mtd_file() {
    int fd = open("/proc/mtd", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr,
                     "reports_fuzz: no writable /proc/mtd (run under isolate "
                     "--proc-file mtd): %s\n",
                     std::strerror(errno));
        std::abort();
    }
    return fd;
}

void fill(int fd, const uint8_t *data, size_t size) {
    CHECK(ftruncate(fd, 0) == 0);
    CHECK(pwrite(fd, data, size, 0) == ssize_t(size));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const int mtd_fd = proc_mtd_file();
    static const int report_fd = memfd_create("report", MFD_CLOEXEC);
    static const std::string report = "/proc/self/fd/" + std::to_string(report_fd);
    const std::string text(reinterpret_cast<const char *>(data), size);

    fill(report_fd, data, size);
    int32_t value = 12345;
    const int got = read_report_number(report.c_str(), &value);
    // The first line says a number only as an optional '-', one to ten
    // digits and nothing else, in 32 bits.
    const std::string first = text.substr(0, text.find('\n'));
    const size_t from = !first.empty() && first[0] == '-' ? 1 : 0;
    bool plain = first.size() > from && first.size() - from <= 10;
    for (size_t i = from; plain && i < first.size(); ++i)
        plain = first[i] >= '0' && first[i] <= '9';
    const long long number = plain ? std::strtoll(first.c_str(), nullptr, 10) : 0;
    if (plain && number >= INT32_MIN && number <= INT32_MAX) {
        CHECK(got == 1 && value == int32_t(number));
    } else {
        CHECK(got == 0 && value == 12345);
    }

    fill(mtd_fd, data, size);
    int want = -1, index = -1;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        // getline hands a line with a zero byte in it on as a shorter text.
        std::string line = text.substr(at, end - at);
        line = line.substr(0, std::strlen(line.c_str()));
        if (line.find("\"kestrin\"") != std::string::npos)
            want = index;
        ++index;
        at = end;
    }
    CHECK(find_kestrin_mtd() == want);
    return 0;
}
