// Bulk-in throughput through the lumod engine with libremusb on the simulated
// usbfs, beside a plain loopback TCP copy of the same bytes and the instant
// test plug-in, with both ratios.
//
//   lumo_remusb [MiB in all, default 256] [bytes per request, default 1 MiB]
#include "bulkin_runs.h"

#include <usbfs/sim.h>

#include <cstdio>
#include <cstdlib>

#include "test_device.h"

int main(int argc, char **argv) {
    uint64_t mib = 0;
    uint32_t per_request = 0;
    if (!bench_arguments(argc, argv, &mib, &per_request))
        return 2;
    const char remusb_path[] = "/proc/bus/usb/001/003";
    usbfs_sim::set(remusb_path, remusb_test::standard_model());
    uint64_t total = mib << 20;
    double plain = plain_run(total, per_request);
    double instant =
        engine_run(LUMO_BENCH_PLUGIN, "/proc/bus/usb/001/002", 0xA1, total, per_request);
    double remusb = engine_run(LUMO_BENCH_REMUSB, remusb_path, 0xA1, total, per_request);
    std::printf("bulk-in, %llu MiB in requests of %u bytes, 8192-byte chunks, loopback TCP\n",
                static_cast<unsigned long long>(mib), per_request);
    std::printf("%-36s %10s\n", "path", "MB/s");
    std::printf("%-36s %10.1f\n", "plain TCP copy", plain);
    std::printf("%-36s %10.1f\n", "lumod engine, instant plug-in", instant);
    std::printf("%-36s %10.1f\n", "lumod engine, libremusb on usbfs sim", remusb);
    std::printf("%-36s %10.3f\n", "ratio libremusb/plain", remusb / plain);
    std::printf("%-36s %10.3f\n", "ratio libremusb/instant", remusb / instant);
    return 0;
}
