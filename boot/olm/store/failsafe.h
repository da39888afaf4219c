// Writing the boot partition from an update image: the guard that refuses
// to write the only copy the first stage verified, the erase that keeps the
// configuration areas, the writer of the boot loader copies with its
// redirect into the copy written first, and the failsafe step that puts the
// configuration area back and duplicates that copy onto the other one.
#ifndef OLM_STORE_FAILSAFE_H
#define OLM_STORE_FAILSAFE_H

#include <stdint.h>

#include "store/flash.h"

namespace olm {

// The loader's own view of the two copies in this session. At the start a
// copy counts as verified when the first stage verified it; once an update
// path erased or wrote any of it, or a program or read-back in it failed, it
// counts as not verified, until it was written whole and read back (an image
// at its base, or the failsafe copy onto it). The guard and the order of an
// update follow this view, not the start's record alone.
void update_session_start();
// [start, end) of the boot partition is about to change: the copies it
// touches count as not verified.
void copy_view_changed(uint32_t start, uint32_t end);
// 1 when the copy at base counts as verified now.
int copy_verified_now(uint32_t base);

// The copy an update of both copies writes first: the other one, or the
// running one when only the other one counts as verified. The second copy is
// erased only once the first is whole, so a cut always leaves a copy that
// verifies. Chosen by update_begin, so that it stays the same while the
// update changes the view of the copies.
uint32_t update_first_copy();
// An update's check begins: the copy written first is chosen from the view
// as it is now, before anything is erased.
void update_begin();

// 1 when an image may write [start, end) (where it lands); 0 after its
// message when that touches a loader copy the first stage verified while it
// found the other one broken (a single-copy update, or the built-in block).
int update_guard(uint32_t start, uint32_t end);

// Where the boot partition writer puts data for the window [*current,
// *end] (end inclusive): with a stored block and no single-copy update, a
// window at 0x280000 moves into update_first_copy, its end with it and never
// past that copy.
void kestrin_window_target(uint32_t *current, uint32_t *end);

// 1 when [start, end) holds none of the running copy's area pages, or the
// other copy's area then holds the whole area (config_area_mirror); 0 after
// its message otherwise: nothing of the range may be erased.
int update_area_mirrored(uint32_t start, uint32_t end);

// Erases the blocks of [start, end) for an update. A copy's configuration
// area pages inside a block are read before its erase and programmed back
// right after it (the other copy's area gets the area in use when a stored
// block is); the running copy's area goes only after the other copy's area
// was given what it lacks of it (config_area_mirror succeeded), so that a cut
// in between leaves one whole area. 0, or the failing result after its
// message (nothing of that block erased).
int update_erase(uint32_t start, uint32_t end);

// Writes data at the flash window (moved by kestrin_window_target) in
// erase-block chunks into erased pages: 1 when all bytes were written, 0
// after its messages. Nothing is written when the data do not fit the
// window. Each chunk is read back. A chunk whose result nand_result_marks_bad
// names gets its block marked bad.
int kestrin_nand_flashStore(const uint8_t *data, uint32_t length);

// What the failsafe step erases: the copy not written first with a stored
// block in use, nothing (start equal to end) with the built-in one.
FlashRange update_failsafe_range();

// Writes the configuration area's non-empty pages back into the running copy
// and, with a stored block, into the copy written first, checks that copy
// reads whole, and copies it over the other one: 1, or 0 after its message
// when an erase, a read or a write fails (a failed program marks its block
// bad) or an area page on flash holds other bytes.
int update_failsafe_copy();

} // namespace olm

#endif
