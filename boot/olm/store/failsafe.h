// Writing the boot partition from an update image: the guard that refuses a
// single-copy update when only the copy at 0x240000 verified, the writer of
// the boot loader copies with its redirect into the running copy, and the
// failsafe step that puts the configuration area back and duplicates the
// running copy onto the other one.
#ifndef OLM_STORE_FAILSAFE_H
#define OLM_STORE_FAILSAFE_H

#include <stdint.h>

namespace olm {

// 1 when the update may go on; 0 after its message when a single-copy
// update would leave only a copy the first stage found broken.
int update_guard();

// Writes data at the flash window in erase-block chunks: 1 when all bytes
// were written, 0 after its messages. With a stored block and no
// single-copy update, a window at 0x280000 is moved into the running copy
// (erased first when that is the copy at 0x240000). Nothing is written when
// the data do not fit the window.
int kestrin_nand_flashStore(const uint8_t *data, uint32_t length);

// Writes the configuration area's non-empty pages back into the running copy
// and, with a stored block, copies the running copy over the other one: 1,
// or 0 after its message when an erase, a read or a write fails or an area
// page on flash holds other bytes.
int update_failsafe_copy();

} // namespace olm

#endif
