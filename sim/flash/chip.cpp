/*
 * Simulates a NAND or NOR flash array held in an mmap'ed region, either anonymous memory or a
 * shared file mapping. The factories check the geometry and map the bytes. The constructor then
 * builds per-block and per-page state: laid-out blocks, programmed NAND pages and factory bad
 * blocks. For a file, it derives that state from the bytes already there. Every program and erase
 * passes through begin_operation and, when it succeeds, operation_done, which count down a
 * scripted power cut. power_holds carries out the cut on whatever supply the chip points at, so a
 * cut can reach other chips that share that supply.
 */
#include "flashchip/chip.h"

#include <errno.h>
#include <string.h>
#include <sys/mman.h>

namespace flashchip {

bool Geometry::valid() const {
    if (page_size == 0 || pages_per_block == 0 || blocks == 0)
        return false;
    if (kind == Kind::NOR && spare_size != 0)
        return false;
    // Every size below stays inside size_t, and page numbers inside 32 bits.
    const uint64_t raw = uint64_t(page_size) + spare_size;
    // pages cannot be zero here, so the division below is defined. Example: 0x10000 blocks of
    // 0x10000 pages give 2^32 pages, one more than UINT32_MAX, so the geometry is refused.
    const uint64_t pages = uint64_t(pages_per_block) * blocks;
    return pages <= UINT32_MAX && raw <= SIZE_MAX / pages;
}

std::unique_ptr<Chip> Chip::in_memory(const Geometry &g) {
    if (!g.valid())
        return nullptr;
    // Anonymous memory reads as zeros, not 0xFF. That is why laid_out_ starts false for every
    // block and block_ptr fills a block with 0xFF at its first touch.
    void *p = mmap(nullptr, g.bytes(), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED)
        return nullptr;
    return std::unique_ptr<Chip>(new Chip(g, static_cast<uint8_t *>(p), false));
}

std::unique_ptr<Chip> Chip::map_file(int fd, const Geometry &g, bool erase) {
    if (!g.valid()) {
        // This errno is set only for the geometry failure; an mmap failure leaves mmap's own
        // errno.
        errno = EINVAL;
        return nullptr;
    }
    void *p = mmap(nullptr, g.bytes(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED)
        return nullptr;
    // Erasing here writes every byte, so the constructor's scan then finds no programmed page and
    // no bad block.
    if (erase)
        memset(p, 0xFF, g.bytes());
    return std::unique_ptr<Chip>(new Chip(g, static_cast<uint8_t *>(p), true));
}

Chip::Chip(const Geometry &g, uint8_t *bytes, bool file)
    : geo_(g), array_(bytes), mapped_file_(file) {
    // A file's blocks count as laid out from the start, because their bytes are taken as stored.
    laid_out_.assign(g.blocks, file);
    // NOR keeps no programmed flags. The vector stays empty, and erase_block and make_factory_bad
    // test empty() before touching it.
    programmed_.assign(g.kind == Kind::NAND ? g.pages() : 0, false);
    worn_.assign(g.blocks, false);
    // A NAND page holding any byte other than 0xFF counts as programmed. A block counts as factory
    // bad when the first spare byte of its first page is not 0xFF. These reads lay nothing out,
    // since every file block is already marked.
    if (file && g.kind == Kind::NAND) {
        for (uint32_t pg = 0; pg < g.pages(); pg++)
            programmed_[pg] = !is_erased(pg);
        if (g.spare_size > 0)
            for (uint32_t b = 0; b < g.blocks; b++)
                worn_[b] = block_ptr(b)[g.page_size] != 0xFF;
    }
    spare_reads_page_.assign(g.pages(), 0);
    erase_counts_.assign(g.blocks, 0);
}

// supply_ is redirected when it pointed at the source's own supply, which is destroyed with the
// source; a shared supply pointer is kept. Clearing o.array_ keeps the source's destructor from
// unmapping the array.
Chip::Chip(Chip &&o)
    : geo_(o.geo_), array_(o.array_), mapped_file_(o.mapped_file_),
      laid_out_(std::move(o.laid_out_)), programmed_(std::move(o.programmed_)),
      worn_(std::move(o.worn_)), fail_program_pages_(std::move(o.fail_program_pages_)),
      fail_erase_blocks_(std::move(o.fail_erase_blocks_)),
      uncorrectable_(std::move(o.uncorrectable_)), bit_errors_(std::move(o.bit_errors_)),
      own_supply_(o.own_supply_), supply_(o.supply_ == &o.own_supply_ ? &own_supply_ : o.supply_),
      cut_pending_(o.cut_pending_), cut_count_(o.cut_count_), ops_left_(o.ops_left_),
      on_cut_(std::move(o.on_cut_)), counters_(o.counters_),
      spare_reads_page_(std::move(o.spare_reads_page_)), erase_counts_(std::move(o.erase_counts_)) {
    o.array_ = nullptr;
}

Chip::~Chip() {
    if (!array_)
        return;
    if (mapped_file_)
        msync(array_, geo_.bytes(), MS_SYNC);
    munmap(array_, geo_.bytes());
}

// Every byte access except read_page and copy_out comes through here, so raw() or erased() also
// lays a block out.
uint8_t *Chip::block_ptr(uint32_t block) {
    uint8_t *start = array_ + size_t(block) * geo_.block_bytes();
    if (!laid_out_[block]) {
        memset(start, 0xFF, geo_.block_bytes());
        laid_out_[block] = true;
    }
    return start;
}

// Example: with 4 pages per block and 528 raw bytes per page, page 5 is in block 1, starting 528
// bytes into it.
uint8_t *Chip::page_ptr(uint32_t page) {
    return block_ptr(page / geo_.pages_per_block) +
           size_t(page % geo_.pages_per_block) * geo_.raw_page();
}

const uint8_t *Chip::raw(uint32_t page) { return page_ptr(page); }

bool Chip::is_erased(uint32_t page) {
    // Word by word: a byte loop over a whole chip file is a noticeable part
    // of each start in unoptimised sanitizer builds.
    const uint8_t *p = page_ptr(page);
    const uint32_t n = geo_.raw_page();
    uint32_t i = 0;
    // memcpy into a word avoids unaligned loads. A 528-byte page is 66 whole words, so the byte
    // loop below only runs for sizes that are not a multiple of 8.
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        memcpy(&w, p + i, 8);
        if (w != ~uint64_t(0))
            return false;
    }
    for (; i < n; i++)
        if (p[i] != 0xFF)
            return false;
    return true;
}

void Chip::make_factory_bad(uint32_t block) {
    // This flag alone makes erase_block and both programs refuse the block.
    worn_[block] = true;
    if (geo_.spare_size == 0)
        return;
    uint8_t *p = block_ptr(block);
    memset(p, 0xFF, geo_.block_bytes());
    memset(p + geo_.page_size, 0x00, geo_.spare_size < 2 ? geo_.spare_size : 2);
    // The first page is marked programmed, so a later ordinary program of it counts as a
    // violation.
    if (!programmed_.empty())
        programmed_[block * geo_.pages_per_block] = true;
}

void Chip::clear_read_faults() {
    bit_errors_.clear();
    uncorrectable_.clear();
}

void Chip::wipe() {
    // Untouched blocks keep laid_out_ false and are filled with 0xFF at their first touch, as
    // before.
    for (uint32_t b = 0; b < geo_.blocks; b++)
        if (laid_out_[b])
            memset(array_ + size_t(b) * geo_.block_bytes(), 0xFF, geo_.block_bytes());
    programmed_.assign(programmed_.size(), false);
    worn_.assign(worn_.size(), false);
    fail_program_pages_.clear();
    fail_erase_blocks_.clear();
    clear_read_faults();
    // This turns the chip's own supply on and detaches it from any shared one, which keeps its
    // state.
    own_supply_.on = true;
    supply_ = &own_supply_;
    cut_pending_ = false;
    ops_left_ = 0;
    on_cut_ = nullptr;
    counters_ = Counters{};
    spare_reads_page_.assign(pages(), 0);
    erase_counts_.assign(blocks(), 0);
}

void Chip::power_cut_after(uint64_t operations, CutCount count) {
    cut_pending_ = true;
    cut_count_ = count;
    ops_left_ = operations;
}

bool Chip::power_holds() {
    // The cut happens only while the supply is on, so the callback runs once per cut. cut_pending_
    // stays set until power_on.
    if (supply_->on && cut_pending_ && ops_left_ == 0) {
        supply_->on = false;
        if (on_cut_)
            on_cut_();
    }
    return supply_->on;
}

void Chip::power_on() {
    supply_->on = true;
    cut_pending_ = false;
}

void Chip::reset_counters() {
    counters_ = Counters{};
    spare_reads_page_.assign(pages(), 0);
}

bool Chip::begin_operation() {
    // Reads do not come through here: they check powered() only and never set off a due cut.
    if (!power_holds())
        return false;
    // TRIED counts before the outcome, so an operation that is refused afterwards still brings the
    // cut nearer. The decrement cannot wrap, because power_holds has just cut if ops_left_ was 0.
    if (cut_pending_ && cut_count_ == CutCount::TRIED)
        ops_left_--;
    return true;
}

void Chip::operation_done() {
    // This runs only on the OK paths, so under DONE refused operations do not count.
    if (cut_pending_ && cut_count_ == CutCount::DONE)
        ops_left_--;
}

Chip::ReadResult Chip::read_page(uint32_t page, uint8_t *data, uint8_t *spare) {
    ReadResult r;
    // With power off the answer is POWER_OFF, even for a page out of range.
    if (!powered() || page >= pages()) {
        r.status = powered() ? Status::FAIL : Status::POWER_OFF;
        return r;
    }
    const uint32_t ps = geo_.page_size, ss = geo_.spare_size;
    // A block never touched reads as erased without being laid out.
    if (laid_out_[page / geo_.pages_per_block]) {
        const uint8_t *p = page_ptr(page);
        if (data)
            memcpy(data, p, ps);
        if (spare)
            memcpy(spare, p + ps, ss);
    } else {
        if (data)
            memset(data, 0xFF, ps);
        if (spare)
            memset(spare, 0xFF, ss);
    }
    // A read with both buffers null counts in neither counter.
    if (data)
        counters_.page_reads++;
    else if (spare)
        counters_.spare_reads++;
    if (spare)
        spare_reads_page_[page]++;
    auto be = bit_errors_.find(page);
    if (be != bit_errors_.end())
        r.corrected = be->second;
    if (uncorrectable_.count(page)) {
        r.uncorrectable = true;
        // What an uncorrectable page gives back: some bits turned.
        if (data) {
            // With 512-byte pages this flips bytes 0, 256 and 511 of the caller's buffer only; the
            // status stays OK.
            data[0] ^= 0x01;
            data[ps / 2] ^= 0x10;
            data[ps - 1] ^= 0x80;
        }
        if (spare && ss > 0)
            spare[ss - 1] ^= 0x04;
    }
    return r;
}

Chip::Status Chip::program_page(uint32_t page, const uint8_t *data, const uint8_t *spare) {
    // These checks come before begin_operation, so they neither count toward a cut nor add to
    // programs.
    if (geo_.kind != Kind::NAND || page >= pages())
        return Status::FAIL;
    if (!begin_operation())
        return Status::POWER_OFF;
    counters_.programs++;
    const uint32_t ps = geo_.page_size, ss = geo_.spare_size;
    // A bad-block marker (zeros into the spare, the data zeros or not
    // given) lands on a written page too: it only clears bits, and the
    // block is never read as data again.
    auto zeros = [](const uint8_t *b, uint32_t n) {
        for (uint32_t i = 0; i < n; i++)
            if (b[i] != 0)
                return false;
        return true;
    };
    // Example: null data with an all-zero spare is a marker. Zero data with a spare of 0x7F is
    // not.
    const bool marker = spare && ss != 0 && zeros(spare, ss) && (!data || zeros(data, ps));
    if (programmed_[page] && !marker) {
        counters_.violations++;
        return Status::FAIL;
    }
    // This is checked after the violation test, so a second program on a bad page counts as a
    // violation first.
    if (worn_[page / geo_.pages_per_block] || fail_program_pages_.count(page))
        return Status::FAIL;
    uint8_t *p = page_ptr(page);
    if (data)
        for (uint32_t i = 0; i < ps; i++)
            p[i] &= data[i];
    if (spare)
        for (uint32_t i = 0; i < ss; i++)
            p[ps + i] &= spare[i];
    programmed_[page] = true;
    operation_done();
    return Status::OK;
}

Chip::Status Chip::program_bytes(size_t offset, const uint8_t *bytes, size_t length) {
    const uint32_t ps = geo_.page_size;
    const uint32_t page = uint32_t(offset / ps);
    // The length must fit in what is left of the page. At offset 511 with 512-byte pages only 1
    // byte fits, so a length of 2 fails.
    if (geo_.kind != Kind::NOR || offset >= geo_.bytes() || length > ps - offset % ps)
        return Status::FAIL;
    if (!begin_operation())
        return Status::POWER_OFF;
    counters_.programs++;
    if (worn_[page / geo_.pages_per_block] || fail_program_pages_.count(page))
        return Status::FAIL;
    uint8_t *p = page_ptr(page) + offset % ps;
    // All bytes are checked before any is written, so a refused program changes nothing. Example:
    // 0x0F over 0x0E fails.
    for (size_t i = 0; i < length; i++)
        if ((p[i] & bytes[i]) != bytes[i])
            return Status::FAIL;
    for (size_t i = 0; i < length; i++)
        p[i] &= bytes[i];
    operation_done();
    return Status::OK;
}

Chip::Status Chip::erase_block(uint32_t block) {
    if (block >= blocks())
        return Status::FAIL;
    if (!begin_operation())
        return Status::POWER_OFF;
    counters_.erases++;
    if (worn_[block] || fail_erase_blocks_.count(block))
        return Status::FAIL;
    memset(block_ptr(block), 0xFF, geo_.block_bytes());
    if (!programmed_.empty()) {
        const uint32_t first = block * geo_.pages_per_block;
        for (uint32_t i = 0; i < geo_.pages_per_block; i++)
            programmed_[first + i] = false;
    }
    // erase_counts_ only grows on success, while counters_.erases also counts refused erases.
    erase_counts_[block]++;
    operation_done();
    return Status::OK;
}

void Chip::copy_out(size_t offset, uint8_t *out, size_t length) {
    while (length > 0) {
        // The copy is split at block boundaries because laid_out_ is kept per block; no power
        // check is made. Example: with 2112-byte blocks, offset 2100 takes 12 bytes here, then
        // continues in the next block.
        const uint32_t block = uint32_t(offset / geo_.block_bytes());
        const size_t in_block = offset % geo_.block_bytes();
        size_t n = geo_.block_bytes() - in_block;
        if (n > length)
            n = length;
        if (laid_out_[block])
            memcpy(out, array_ + offset, n);
        else
            memset(out, 0xFF, n);
        out += n;
        offset += n;
        length -= n;
    }
}

} // namespace flashchip
