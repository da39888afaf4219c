// The kernel hand-over is not part of this build yet. Starting a kernel must
// not look as if it happened, so the call says so and fails; the loader
// stays in its poll loop.
#include "core/errno.h"
#include "core/loader.h"
#include "core/rt.h"

namespace olm {

int gocommand(uint32_t address) {
    printf("[%s] no kernel hand-over in this build, 0x%08x not started\n", "gocommand", address);
    return -ENOSYS;
}

} // namespace olm
