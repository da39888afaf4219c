// Writing the boot partition from an update image: the guard that refuses a
// single-copy update when only the copy at 0x240000 verified, the erase that
// keeps the configuration areas, the writer of the boot loader copies with
// its redirect into the running copy, and the failsafe step that puts the
// configuration area back and duplicates the running copy onto the other
// one.
#ifndef OLM_STORE_FAILSAFE_H
#define OLM_STORE_FAILSAFE_H

#include <stdint.h>

#include "store/flash.h"

namespace olm {

// 1 when the update may go on; 0 after its message when a single-copy
// update would leave only a copy the first stage found broken.
int update_guard();

// Where the boot partition writer puts data for the window [*current,
// *end] (end inclusive): with a stored block and no single-copy update, a
// window at 0x280000 moves into the running copy, its end with it and never
// past that copy.
void kestrin_window_target(uint32_t *current, uint32_t *end);

// Erases the blocks of [start, end) for an update. A copy's configuration
// area pages inside a block are read before its erase and programmed back
// right after it; before the running copy's area goes, the other copy's
// area is given what it lacks of it (config_area_mirror), so that a cut in
// between leaves one whole area. 0, or the failing result after its message.
int update_erase(uint32_t start, uint32_t end);

// Writes data at the flash window (moved by kestrin_window_target) in
// erase-block chunks into erased pages: 1 when all bytes were written, 0
// after its messages. Nothing is written when the data do not fit the
// window. A chunk whose result nand_result_marks_bad names gets its block
// marked bad.
int kestrin_nand_flashStore(const uint8_t *data, uint32_t length);

// What the failsafe step erases: the other copy with a stored block in use,
// nothing (start equal to end) with the built-in one.
FlashRange update_failsafe_range();

// Writes the configuration area's non-empty pages back into the running copy
// and, with a stored block, copies the running copy over the other one: 1,
// or 0 after its message when an erase, a read or a write fails (a failed
// program marks its block bad) or an area page on flash holds other bytes.
int update_failsafe_copy();

} // namespace olm

#endif
