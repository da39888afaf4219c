// The loader's state and its prompt line.
#include "core/loader.h"

#include "core/rt.h"

namespace olm {

LoaderState loader_state;

void prompt_print() { printf("\n%s >", loader_state.prompt); }

} // namespace olm
