// Files put into the simulated board's RAM before the loader starts
// (--ram-load of olm_sim and olm_harness).
#ifndef OLM_BOARD_SIM_RAM_LOAD_H
#define OLM_BOARD_SIM_RAM_LOAD_H

#include <string>

namespace olm::sim {

// Puts a file's bytes into physical RAM, as an earlier stage or a warm
// restart would have left them there: spec is "ADDR,FILE". False, with
// the reason, when it is malformed, unreadable or does not fit into RAM.
bool ram_load(const char *spec, std::string *error);

// Backs the RAM arena with a file of 256 MiB (olm_sim --ram), so what a run
// leaves in RAM is there for the next, as over a warm restart; a new file
// (created sparse, all zeros) is the RAM after power-on. Before anything
// touches RAM. False, with the reason, when the file cannot serve.
bool ram_use_file(const char *path, std::string *error);

} // namespace olm::sim

#endif
