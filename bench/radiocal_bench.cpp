// libradiocal's CRC-16/ARC and container verification on 16 MiB, against
// crcmod's C extension timed through Debian's Python on the same bytes.
// Prints MB/s (10^6 bytes per second) for each and the ratio to crcmod.
#include <radiocal/radiocal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include <testproc/process.h>

#include "crc16_arc.h"

namespace {

constexpr size_t kSize = 16u << 20;
constexpr int kRounds = 5;

using Clock = std::chrono::steady_clock;

// Best of kRounds, in MB/s, for a call over bytes.
template <typename F>
double best_mbps(size_t bytes, F &&call) {
    double best = 0;
    for (int r = 0; r < kRounds; ++r) {
        auto t0 = Clock::now();
        call();
        double s = std::chrono::duration<double>(Clock::now() - t0).count();
        best = std::max(best, bytes / s / 1e6);
    }
    return best;
}

// The same measurement in Python: crcmod's CRC-16 (CRC-16/ARC) through its C
// extension, over the file's bytes. Prints "<MB/s> <crc>".
constexpr const char *kPython = R"(
import sys, time
import crcmod._crcfunext
import crcmod.predefined
if not sys.modules['crcmod.crcmod']._usingExtension:
    sys.exit('crcmod runs without its C extension')
crc16 = crcmod.predefined.mkCrcFun('crc-16')
data = open(sys.argv[1], 'rb').read()
best = 0.0
for _ in range(5):
    t0 = time.perf_counter()
    value = crc16(data)
    best = max(best, len(data) / (time.perf_counter() - t0) / 1e6)
print(best, value)
)";

bool crcmod_mbps(const std::vector<uint8_t> &data, double &mbps, unsigned &crc) {
    char path[] = "/tmp/radiocal_bench.XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return false;
    bool ok = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    close(fd);
    if (ok) {
        testproc::Ran r = testproc::run({PYTHON3, "-c", kPython, path});
        ok = r.status == 0 && std::sscanf(r.out.c_str(), "%lf %u", &mbps, &crc) == 2;
    }
    unlink(path);
    return ok;
}

} // namespace

int main() {
    std::vector<uint8_t> data(kSize);
    std::mt19937 rng(105);
    std::generate(data.begin(), data.end(), [&] { return static_cast<uint8_t>(rng()); });

    uint16_t crc = 0;
    double ours_crc = best_mbps(kSize, [&] { crc = radiocal::crc16_arc(data); });

    // One container with all 16 MiB as block 1.
    uint32_t size = 0;
    radiocal_get_pack_size_v1(kSize, 0, &size);
    std::vector<uint8_t> container(size);
    if (radiocal_pack_data_from_buffer_v1(1, 2, 3, 4, 5, data.data(), kSize, nullptr, 0,
                                          container.data(), &size) != 0) {
        std::fprintf(stderr, "packing failed\n");
        return 1;
    }
    int rc = -1;
    double ours_verify = best_mbps(size, [&] {
        uint32_t l1 = 0, l2 = 0;
        rc = radiocal_get_unpack_sizes_v1(container.data(), size, &l1, &l2);
    });
    if (rc != 0) {
        std::fprintf(stderr, "verification failed: %d\n", rc);
        return 1;
    }

    double ref = 0;
    unsigned ref_crc = 0;
    if (!crcmod_mbps(data, ref, ref_crc)) {
        std::fprintf(stderr, "crcmod reference did not run (" PYTHON3 ", python3-crcmod)\n");
        return 1;
    }
    if (ref_crc != crc) {
        std::fprintf(stderr, "CRC differs from crcmod: %04x against %04x\n", crc, ref_crc);
        return 1;
    }
    std::printf(
        "16 MiB random bytes, best of %d rounds; ratio = libradiocal / crcmod C extension\n",
        kRounds);
    std::printf("%-32s %9.1f MB/s\n", "crcmod _crcfunext CRC-16", ref);
    std::printf("%-32s %9.1f MB/s (%5.2f x)\n", "libradiocal CRC-16/ARC", ours_crc, ours_crc / ref);
    std::printf("%-32s %9.1f MB/s (%5.2f x)\n", "libradiocal verification", ours_verify,
                ours_verify / ref);
    return 0;
}
