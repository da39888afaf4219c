// The version text is made from OLM_VERSION, the number the image's version
// tag carries.
#include "start/banner.h"

#include <bootrec/boot_records.h>

#include "core/rt.h"
#include "store/env.h"

namespace olm {
namespace {

constexpr int VERSION_PREFIX = 1;

template <size_t N>
void version_text(char (&text)[N]) {
    sprintf(text, "%d.%u", VERSION_PREFIX, OLM_VERSION);
}

} // namespace

void version_publish() {
    char version[16];
    version_text(version);
    sys_setenv("bootloaderVersion", version);
}

void banner_print() {
    char version[16];
    version_text(version);
    printf("\n\r(Vek) Olm Revision: %s\n\r", version);
    printf("Date: %s Time: %s ", __DATE__, __TIME__);
}

} // namespace olm
