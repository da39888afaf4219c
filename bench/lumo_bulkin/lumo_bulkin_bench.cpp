// Bulk-in throughput through the lumod engine with a plug-in that completes at
// once, over loopback TCP, beside a plain TCP copy of the same bytes (the same
// 8192-byte chunks with their 9-byte reply headers) on loopback.
//
//   lumo_bulkin_bench [MiB in all, default 256] [bytes per request, default 1 MiB]
#include "bulkin_runs.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv) {
    uint64_t mib = 0;
    uint32_t per_request = 0;
    if (!bench_arguments(argc, argv, &mib, &per_request))
        return 2;
    // Quiet: the engine prints nothing on this path.
    uint64_t total = mib << 20;
    double plain = plain_run(total, per_request);
    double engine =
        engine_run(LUMO_BENCH_PLUGIN, "/proc/bus/usb/001/002", 0x81, total, per_request);
    std::printf("bulk-in, %llu MiB in requests of %u bytes, 8192-byte chunks, loopback TCP\n",
                static_cast<unsigned long long>(mib), per_request);
    std::printf("%-28s %10s\n", "path", "MB/s");
    std::printf("%-28s %10.1f\n", "plain TCP copy", plain);
    std::printf("%-28s %10.1f\n", "lumod engine, instant plug-in", engine);
    std::printf("%-28s %10.3f\n", "ratio engine/plain", engine / plain);
    return 0;
}
