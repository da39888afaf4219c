// The loader's version text and its start-up banner.
#ifndef OLM_START_BANNER_H
#define OLM_START_BANNER_H

namespace olm {

// Sets "bootloaderVersion" to the version text, "1.<OLM_VERSION>".
void version_publish();
// "(Vek) Olm Revision: <version text>" and the build's date and time.
void banner_print();

} // namespace olm

#endif
