// Bulk-in throughput runs shared by the lumod benchmarks; each gives MB/s.
#ifndef LUMO_BENCH_BULKIN_RUNS_H
#define LUMO_BENCH_BULKIN_RUNS_H

#include <cstdint>

// Plugs the plug-in file's device at path into the lumod engine, connects over
// loopback TCP and asks for total bytes in bulk-in requests of per_request
// bytes on endpoint.
double engine_run(const char *plugin, const char *path, uint8_t endpoint, uint64_t total,
                  uint32_t per_request);
// The same bytes in the same chunks from a plain TCP server.
double plain_run(uint64_t total, uint32_t per_request);

// [MiB in all, default 256] [bytes per request, default 1 MiB]; false after
// printing the usage.
bool bench_arguments(int argc, char **argv, uint64_t *mib, uint32_t *per_request);

#endif
