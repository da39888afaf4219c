// Rewrites of programmed erase blocks that a power cut never leaves half
// done. NAND takes new bytes into a programmed page only through an erase of
// its block, so each block's new content goes to a spare block first, and a
// record in the Vrex store names the pairs while a block may be incomplete:
//   1. the record {block, spare, CRC-32 of the new content} of each pair;
//   2. each spare erased and programmed with its block's new content;
//   3. when every spare holds its content whole: each block whose bytes
//      differ from it erased and programmed from its spare;
//   4. each spare erased, then the record removed.
// A start runs 3 and 4 for a record it finds. A cut before every spare was
// whole leaves each block as it was, a later one each block with its new
// content once that start has run; the spares are erased either way.
#ifndef OLM_STORE_SPARE_REWRITE_H
#define OLM_STORE_SPARE_REWRITE_H

#include <stddef.h>
#include <stdint.h>

namespace olm {

// The record's store ID: above every ID a variable or a store upload can
// name, so that neither can write or remove it.
constexpr uint32_t SPARE_REWRITE_ID = 0x4100;
constexpr uint32_t SPARE_REWRITE_MAGIC = 0x53505257u; // "SPRW"
constexpr uint32_t SPARE_REWRITE_MAX_PAIRS = 2;

// The record, big-endian words as the store's own records; pairs beyond
// count are zero.
struct SpareRewriteRecord {
    uint8_t magic[4];
    uint8_t count[4];
    struct Pair {
        uint8_t block[4]; // flash offset of the block rewritten
        uint8_t spare[4]; // flash offset of the block holding its new content
        uint8_t crc[4]; // CRC-32 of the new content, one erase block
    } pairs[SPARE_REWRITE_MAX_PAIRS];
};
static_assert(sizeof(SpareRewriteRecord) == 32);
static_assert(offsetof(SpareRewriteRecord, count) == 4);
static_assert(offsetof(SpareRewriteRecord, pairs) == 8);
static_assert(sizeof(SpareRewriteRecord::Pair) == 12);

struct SpareRewrite {
    uint32_t block; // an erase block's flash offset
    uint32_t spare; // a good erase block that holds nothing
    const uint8_t *content; // the block's new bytes, one erase block
};

// Rewrites the count blocks (1 to SPARE_REWRITE_MAX_PAIRS) through their
// spares: 1 when every block holds its new content. 0 after its message:
// refused before anything was written (pairs out of place, the record not
// stored), or a spare that failed (a failed program marks it bad; the blocks
// as they were, the spares erased again), or a block that failed after its
// erase (the record stays; the next start finishes the rewrite). Blocks and
// spares lie on the device, block-aligned, each once, outside the boot
// partition (row 2) and the store (row 3).
int spare_rewrite(const SpareRewrite *pairs, uint32_t count);

// Start-up step, after the store is open and before any kernel is loaded:
// finishes the rewrite a stored record names (steps 3 and 4).
void spare_rewrite_at_start();

} // namespace olm

#endif
