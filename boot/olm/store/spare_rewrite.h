// Rewrites of programmed erase blocks that a power cut never leaves half
// done. NAND takes new bytes into a programmed page only through an erase of
// its block, so each block's new content goes to a spare block first, and a
// record in the Vrex store names the pairs while a block may be incomplete:
//   1. the record: the window the blocks and spares lie in, and for each
//      pair {block, spare, CRC-32 of the block's old content, of its new};
//   2. each spare erased and programmed with its block's new content;
//   3. when every spare holds its content whole: each block whose bytes
//      differ from it erased and programmed from its spare;
//   4. each spare erased, then the record removed.
// The record is settled (steps 3 and 4, or the spares that hold its
// content erased) at a start, before any other rewrite and before an erase
// through the flash task: a cut before every spare was whole leaves each
// block as it was, a later one each block with its new content. A record that does not match what its blocks
// hold (they were written since), that names anything outside its window,
// or that cannot be finished, is dropped; it never outlives a settle.
#ifndef OLM_STORE_SPARE_REWRITE_H
#define OLM_STORE_SPARE_REWRITE_H

#include <stddef.h>
#include <stdint.h>

namespace olm {

// The record's store ID: above every ID a variable or a store upload can
// name, so that neither can write or remove it.
constexpr uint32_t SPARE_REWRITE_ID = 0x4100;
constexpr uint32_t SPARE_REWRITE_MAGIC = 0x53505232u; // "SPR2"
constexpr uint32_t SPARE_REWRITE_MAX_PAIRS = 2;

// The record, big-endian words as the store's own records; pairs beyond
// count are zero.
struct SpareRewriteRecord {
    uint8_t magic[4];
    uint8_t count[4];
    uint8_t window_start[4]; // flash offset: the blocks and spares lie in
    uint8_t window_end[4]; // [start, end)
    struct Pair {
        uint8_t block[4]; // flash offset of the block rewritten
        uint8_t spare[4]; // flash offset of the block holding its new content
        uint8_t old_crc[4]; // CRC-32 of the block's content before, one erase block
        uint8_t crc[4]; // CRC-32 of the new content
    } pairs[SPARE_REWRITE_MAX_PAIRS];
};
static_assert(sizeof(SpareRewriteRecord) == 48);
static_assert(offsetof(SpareRewriteRecord, count) == 4);
static_assert(offsetof(SpareRewriteRecord, window_start) == 8);
static_assert(offsetof(SpareRewriteRecord, window_end) == 12);
static_assert(offsetof(SpareRewriteRecord, pairs) == 16);
static_assert(sizeof(SpareRewriteRecord::Pair) == 16);

struct SpareRewrite {
    uint32_t block; // an erase block's flash offset
    uint32_t spare; // a good erase block that holds nothing
    const uint8_t *content; // the block's new bytes, one erase block
};

// Rewrites the count blocks (1 to SPARE_REWRITE_MAX_PAIRS) through their
// spares: 1 when every block holds its new content. 0 after its message:
// refused before anything was written (pairs out of place, the record not
// stored), or a spare that failed (a failed program marks it bad; the blocks
// as they were), or a block that failed (marked bad); the spares end erased
// and the record removed either way. Blocks and spares lie on the device,
// block-aligned, each once, inside [window_start, window_end) and outside
// the boot partition (row 2) and the store (row 3). A record an earlier
// rewrite left is settled first.
int spare_rewrite(const SpareRewrite *pairs, uint32_t count, uint32_t window_start,
                  uint32_t window_end);

// Settles a stored record (steps 3 and 4 when its spares are whole and its
// blocks hold their old content, their new, or what the record's own rewrite
// left; the spares erased when the blocks are as they were); drops one that
// cannot be used or matches nothing. Silent without a record.
void spare_rewrite_settle();

// Start-up step, after the store is open and before any kernel is loaded:
// settles the stored record with the start's messages.
void spare_rewrite_at_start();

} // namespace olm

#endif
