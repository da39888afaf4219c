// A flash chip: its array of pages (each followed by its spare bytes), the
// rules by which pages are programmed and blocks erased, its bad blocks, the
// faults tests inject and its power supply.
//
// NAND: a program only clears bits and a page takes one program between
// erases (a second one is refused and counted as a rule violation; only a
// bad-block marker, zeros into the spare, lands on a written page); reads
// report what the ECC would have made of the page (corrected bits, or an
// uncorrectable page that comes back damaged). NOR: a program may come again
// at any place, but only clears bits: one that would need a 0 turned into a
// 1 is refused whole. Both: an erase sets a block to 0xFF; factory bad blocks
// neither erase nor program.
//
// The array lives in memory or in a file that is mapped, so every change is
// in the file the moment it is made and the file always holds exactly the
// operations done. A chip in memory lays a block out (erased) only when it is
// first touched.
#ifndef FLASHCHIP_CHIP_H
#define FLASHCHIP_CHIP_H

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

namespace flashchip {

enum class Kind : uint8_t { NAND, NOR };

struct Geometry {
    Kind kind = Kind::NAND;
    uint32_t page_size = 0; // data bytes of a page (NOR: the program unit)
    uint32_t spare_size = 0; // spare bytes stored after each page's data
    uint32_t pages_per_block = 0;
    uint32_t blocks = 0;

    uint32_t raw_page() const { return page_size + spare_size; }
    uint32_t pages() const { return blocks * pages_per_block; }
    size_t block_bytes() const { return size_t(pages_per_block) * raw_page(); }
    size_t bytes() const { return size_t(blocks) * block_bytes(); }
    // Sound when every size is non-zero and the array fits a size_t.
    bool valid() const;
};

// The power of one or more chips: a cut on one takes every chip on it down.
struct Supply {
    bool on = true;
};

class Chip {
public:
    enum class Status { OK, FAIL, POWER_OFF };

    struct ReadResult {
        Status status = Status::OK;
        unsigned corrected = 0; // bit errors the ECC would have corrected
        bool uncorrectable = false; // the data came back damaged
    };

    // Which operations bring a scripted power cut nearer: every program or
    // erase tried (whatever its outcome), or only those that were done.
    enum class CutCount { TRIED, DONE };

    // An erased chip in memory; null when no memory could be reserved or
    // the geometry is unsound.
    static std::unique_ptr<Chip> in_memory(const Geometry &geometry);
    // The chip held by the open file `fd` of exactly geometry.bytes() bytes,
    // used read-write in place (the descriptor is not kept). With `erase`
    // every byte is set to 0xFF first; otherwise the file is taken as it is:
    // a page that holds anything but 0xFF has been programmed, and on NAND
    // with spare bytes a block whose first page has a bad-block marker is
    // factory bad. Null with errno set on failure.
    static std::unique_ptr<Chip> map_file(int fd, const Geometry &geometry, bool erase);

    virtual ~Chip();
    Chip(const Chip &) = delete;
    Chip &operator=(const Chip &) = delete;

    const Geometry &geometry() const { return geo_; }
    uint32_t blocks() const { return geo_.blocks; }
    uint32_t pages() const { return geo_.pages(); }

    // Array operations. data and spare may be null: not transferred, and in
    // a program all 0xFF (no bit cleared).
    // NAND: a page read as the ECC would deliver it, a page program.
    ReadResult read_page(uint32_t page, uint8_t *data, uint8_t *spare);
    Status program_page(uint32_t page, const uint8_t *data, const uint8_t *spare);
    // NOR: programs `length` bytes at byte `offset`, within one page.
    Status program_bytes(size_t offset, const uint8_t *bytes, size_t length);
    Status erase_block(uint32_t block);
    // The array as stored, whatever the power: for readers that have no
    // notion of ECC (a NOR chip, an MTD view of the data).
    void copy_out(size_t offset, uint8_t *out, size_t length);
    // Direct view of a page as stored (tests).
    const uint8_t *raw(uint32_t page);
    // Whether a page holds nothing but 0xFF, spare bytes included.
    bool erased(uint32_t page) { return is_erased(page); }

    // Faults. A factory bad block carries its marker (first two spare bytes
    // of its first page 0x00, the block otherwise erased) when the chip has
    // spare bytes; without them its data stay as they are.
    void make_factory_bad(uint32_t block);
    bool factory_bad(uint32_t block) const { return worn_[block]; }
    void fail_program_page(uint32_t page) { fail_program_pages_.insert(page); }
    void fail_erase(uint32_t block) { fail_erase_blocks_.insert(block); }
    void set_bit_errors(uint32_t page, unsigned bits) { bit_errors_[page] = bits; }
    void set_uncorrectable(uint32_t page) { uncorrectable_.insert(page); }
    void clear_read_faults();
    // The chip as new, in the memory it has: every byte 0xFF, no bad block,
    // no fault, power on, counters and erase counts zero. For runs that take
    // a fresh chip per case (fuzzing) without mapping one each time.
    void wipe();

    // Power. The supply goes off once `operations` more programs or erases
    // (as counted by CutCount) have been done; the callback runs at the first
    // one refused.
    void power_cut_after(uint64_t operations, CutCount count = CutCount::TRIED);
    void on_power_cut(std::function<void()> callback) { on_cut_ = std::move(callback); }
    // Puts the chip on a supply it shares with others (it must outlive the
    // chip); by default each chip has its own.
    void use_supply(Supply &supply) { supply_ = &supply; }
    bool powered() const { return supply_->on; }
    // Whether an operation would find power now: a cut that is due happens.
    bool power_holds();
    void power_on(); // a new start: power back, no cut pending

    struct Counters {
        uint64_t page_reads = 0; // reads that transferred page data
        uint64_t spare_reads = 0; // reads of the spare bytes alone
        uint64_t programs = 0;
        uint64_t erases = 0;
        uint64_t violations = 0; // refused second programs
    };
    const Counters &counters() const { return counters_; }
    void reset_counters();
    // Reads of each page's spare bytes (with or without its data) since the
    // last reset.
    const std::vector<uint32_t> &spare_reads_per_page() const { return spare_reads_page_; }
    // Erases of each block since the chip was opened.
    const std::vector<uint32_t> &erase_counts() const { return erase_counts_; }

protected:
    // Takes over `bytes` (geometry.bytes() long, mapped with mmap); `file`
    // when they are a mapped file, laid out and taken as they are.
    Chip(const Geometry &geometry, uint8_t *bytes, bool file);
    // For front-ends that make their chips through the factories above.
    Chip(Chip &&other);

private:
    bool begin_operation();
    void operation_done();
    bool is_erased(uint32_t page);
    uint8_t *page_ptr(uint32_t page);
    uint8_t *block_ptr(uint32_t block);

    Geometry geo_;
    uint8_t *array_ = nullptr;
    bool mapped_file_ = false;
    std::vector<bool> laid_out_;

    std::vector<bool> programmed_; // NAND pages programmed since their erase
    std::vector<bool> worn_; // factory bad: no erase, no program
    std::set<uint32_t> fail_program_pages_, fail_erase_blocks_, uncorrectable_;
    std::map<uint32_t, unsigned> bit_errors_;

    Supply own_supply_;
    Supply *supply_ = &own_supply_;
    bool cut_pending_ = false;
    CutCount cut_count_ = CutCount::TRIED;
    uint64_t ops_left_ = 0;
    std::function<void()> on_cut_;

    Counters counters_;
    std::vector<uint32_t> spare_reads_page_;
    std::vector<uint32_t> erase_counts_;
};

} // namespace flashchip

#endif
