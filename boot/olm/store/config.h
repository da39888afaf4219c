// The configuration area of the running copy, the block in use, and the
// default variables and partition rows taken from it.
//
// The area is read once into a RAM copy, which stays in use: a stored block
// and everything it points to are read there, never on flash, and records
// written later are put into it too. A stored block's pointers are flash
// addresses, rebased into the copy and checked against it before use; the
// built-in block keeps its pointers as offsets from its own start, so the
// image needs no relocation.
#ifndef OLM_STORE_CONFIG_H
#define OLM_STORE_CONFIG_H

#include <stdint.h>

#include "core/loader.h"
#include "store/config_format.h"

namespace olm {

struct msg_queue;

// The six flash partition rows of the built-in default block.
constexpr PartitionRow config_default_rows[6] = {
    {0x0, 0x2C00000},     {0xB00000, 0x400000}, {0x0, 0x2C0000},
    {0x2C0000, 0x840000}, {0xF00000, 0x400000}, {0x1300000, 0x6D00000},
};
constexpr uint32_t CONFIG_DEFAULT_RAM_SIZE = 0x10000000;
constexpr uint32_t CONFIG_DEFAULT_FLAGS = 0x6409;
// Pages larger than this leave the area unread (erased).
constexpr uint32_t CONFIG_MAX_PAGE = 4096;

// The built-in default block, followed at CONFIG_PICTURE_OFFSET by its
// picture.
ConfigBlock *config_builtin();

// Filled by setup_config_vars: the records found, and the flash addresses of
// the rows whose type is a record type.
extern ConfigRecordRow config_records[MAX_KESTRIN_CONFIGS];
extern uint32_t config_record_addresses[MAX_KESTRIN_CONFIGS];

// 1 while an update is written as a single copy; every configuration record
// write clears it.
extern uint32_t single_copy_flag;

// The NAND's page size (2048 without a device) and the area's first page in
// the running copy, or in the copy at copy_base.
uint32_t config_page_size();
uint32_t config_area_address();
uint32_t config_area_address_of(uint32_t copy_base);

// The base of the boot loader copy that is not the one at base.
constexpr uint32_t other_copy_base(uint32_t base) {
    return base == OLM_COPY0_BASE ? OLM_COPY1_BASE : OLM_COPY0_BASE;
}

// Reads the area into its RAM copy and gives the block found there, or the
// start of the copy when there is none. Pages the running copy's area lacks
// and the other copy's area holds (the running copy's were lost to a cut
// while their block was erased) are taken from there, unless some page holds
// different bytes in the two.
ConfigBlock *config_area_read();
// The flash address a stored block's pointers are relative to.
uint32_t config_base();
// The RAM copy (MAX_KESTRIN_CONFIGS pages of the page size it was read with).
const uint8_t *config_area_copy();
// The area-sized scratch buffer of the calls here (a staged upload, the
// other copy's area), free between them: area pages kept across an erase.
constexpr uint32_t CONFIG_AREA_SCRATCH = MAX_KESTRIN_CONFIGS * CONFIG_MAX_PAGE;
uint8_t *config_area_scratch();

// Start-up step 1: reads the area and makes the block found the block in use,
// else "<no Config>", pending error 5 and the built-in block. Pages taken
// from the other copy are written back into the running copy's area.
void config_select();
// Writes the RAM copy's pages that the other copy's area lacks into it, so
// that it holds the whole area while the running copy's is erased: 1 when
// the other copy's area then holds every page of the RAM copy, 0 when it
// cannot (a page holding other bytes, a bad block, a failed read or write).
int config_area_mirror();
// Step 3: publishes rows as "mtd0" to "mtd5"; may exchange the starts of
// rows 1 and 5 in them (the block in use), never in loader_state.
void config_rows_to_env(ConfigRow *rows);
// Step 4: the default variables of the block in use and the built-in ones.
void config_to_env();
// Step 5: the flags of the start completed.
void config_flags_complete();

// "HWRevision" before its first '.', as a number (236 when unset, 0 when it
// is none); "HWSubRevision" (0 when unset or no number).
uint32_t get_hw_revision();
uint32_t get_hw_subrevision();

// Walks the area: fills config_records, lists the addresses; the count of
// addresses, or -1 for a malformed block page.
int setup_config_vars();
// The pages of the area (one bit each, page 0 the lowest) that hold records
// a cut left without their tail, from a walk of the area: writes of the
// whole area (an update's erase, the failsafe step) leave them out, so their
// room comes back.
uint32_t config_cut_pages();
// The pages whose program failed in this session (one bit each): no upload
// takes them before the next start.
uint32_t config_spoiled_pages();
// Every record but the block, header included, one after another into
// buffer (at most size bytes); the bytes copied, or CONFIG_NO_RECORDS
// (bounded by size) when there is none.
uint32_t copy_envdata(uint8_t *buffer, uint32_t size);
// Appends the record uploaded into `upload` to the area; the flash write's
// result, or 0 when the upload is refused or the write fails. The queue is
// emptied in every case.
int Check_Kestrin_Config(msg_queue *upload);

// Sizes in bytes that the block in use gives (RAM at its offset 4, NOR
// flash at 8), the built-in block's while none is in use.
uint32_t config_ram_size();
uint32_t config_nor_size();

} // namespace olm

#endif
