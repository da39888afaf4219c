// Files put into the simulated board's RAM before the loader starts.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "board/board.h"
#include "board/sim/ram_load.h"
#include "board/sim/sim.h"

#include <vector>

namespace olm::sim {

bool ram_load(const char *spec, std::string *error) {
    char *end;
    errno = 0;
    // Base 0 accepts a 0x prefix for hex and a leading 0 for octal, otherwise decimal.
    const unsigned long addr = strtoul(spec, &end, 0);
    // Refused: no digits, no comma right after them, an out-of-range number (errno set), or
    // nothing after the comma.
    if (end == spec || *end != ',' || errno || !end[1]) {
        *error = std::string("not ADDR,FILE: ") + spec;
        return false;
    }
    const char *path = end + 1;
    FILE *f = ::fopen(path, "rb");
    if (!f) {
        *error = std::string("cannot read ") + path + ": " + strerror(errno);
        return false;
    }
    std::vector<unsigned char> bytes;
    unsigned char chunk[4096];
    size_t n;
    while ((n = ::fread(chunk, 1, sizeof chunk, f)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + n);
    ::fclose(f);
    // Summed in 64 bits so the end cannot wrap; a 4-byte file at RAM's last 4 bytes fits, a 5-byte
    // one does not.
    const uint64_t last = uint64_t(addr) + bytes.size();
    if (addr < RAM_PHYS_BASE || last > uint64_t(RAM_PHYS_BASE) + RAM_PHYS_SIZE) {
        char where[32];
        ::snprintf(where, sizeof where, "0x%lx", addr);
        *error = std::string(path) + " does not fit into RAM at " + where;
        return false;
    }
    // An empty file copies nothing yet still succeeds.
    if (!bytes.empty())
        memcpy(phys_to_virt(static_cast<uint32_t>(addr)), bytes.data(), bytes.size());
    return true;
}

} // namespace olm::sim
