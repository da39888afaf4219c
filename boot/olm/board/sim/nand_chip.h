// The NAND chip of the simulated board: pages of 2048 data bytes and 64
// spare bytes, 64 pages to a 128 KiB erase block, kept in memory or in a
// file (the pages one after another, each followed by its spare bytes).
//
// The chip keeps NAND's rules: a program only clears bits and a page takes
// one program between erases (a second one is refused and counted as a rule
// violation), an erase sets the block to 0xFF. Tests and olm_sim script its
// faults: factory bad blocks (bad-block marker in the first spare byte of the
// block's first page; such blocks neither erase nor program), pages or
// blocks that fail on program or erase, corrected bit errors and
// uncorrectable pages on reads, and a power cut after N programs or erases:
// from then on nothing reaches the array, so the file holds exactly what was
// done before the cut.
#ifndef OLM_BOARD_SIM_NAND_CHIP_H
#define OLM_BOARD_SIM_NAND_CHIP_H

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <set>
#include <map>
#include <string>
#include <vector>

namespace olm::sim {

class NandChip {
public:
    static constexpr uint32_t PAGE_SIZE = 2048;
    static constexpr uint32_t SPARE_SIZE = 64;
    static constexpr uint32_t PAGES_PER_BLOCK = 64;
    static constexpr uint32_t RAW_PAGE = PAGE_SIZE + SPARE_SIZE;
    static constexpr uint32_t BLOCK_SIZE = PAGE_SIZE * PAGES_PER_BLOCK;
    static constexpr uint32_t DEFAULT_BLOCKS = 1024;

    enum class Status { OK, FAIL, POWER_OFF };

    struct ReadResult {
        Status status = Status::OK;
        unsigned corrected = 0; // bit errors the ECC would have corrected
        bool uncorrectable = false; // the data came back damaged
    };

    // An erased chip in memory.
    static std::unique_ptr<NandChip> in_memory(uint32_t blocks);
    // A chip file: opened as it is, or created erased (create, blocks). Null
    // with a reason in *error on failure.
    static std::unique_ptr<NandChip> open_file(const std::string &path, bool create,
                                               uint32_t blocks, std::string *error);
    ~NandChip();
    NandChip(const NandChip &) = delete;
    NandChip &operator=(const NandChip &) = delete;

    uint32_t blocks() const { return blocks_; }
    uint32_t pages() const { return blocks_ * PAGES_PER_BLOCK; }

    // Array operations. data and spare may be null (not transferred); a
    // null buffer in a program means all 0xFF.
    ReadResult read_page(uint32_t page, uint8_t *data, uint8_t *spare);
    Status program_page(uint32_t page, const uint8_t *data, const uint8_t *spare);
    Status erase_block(uint32_t block);

    // Faults.
    void make_factory_bad(uint32_t block);
    void fail_program_page(uint32_t page) { fail_program_pages_.insert(page); }
    void fail_erase(uint32_t block) { fail_erase_blocks_.insert(block); }
    void set_bit_errors(uint32_t page, unsigned bits) { bit_errors_[page] = bits; }
    void set_uncorrectable(uint32_t page) { uncorrectable_.insert(page); }
    void clear_read_faults();
    // Power goes off once `operations` more programs or erases have been
    // done; the callback (olm_sim: end the process) runs at the first one
    // refused.
    void power_cut_after(uint64_t operations);
    void on_power_cut(std::function<void()> callback) { on_cut_ = std::move(callback); }
    bool powered() const { return powered_; }
    void power_on(); // a new start: power back, no cut pending

    // Counters.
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

    // Direct view of a page as stored (tests).
    const uint8_t *raw(uint32_t page);

private:
    NandChip() = default;
    bool operation_allowed();
    bool is_erased(uint32_t page);
    bool factory_bad(uint32_t block);
    // Memory chips start with every block untouched (reading as erased) and
    // lay a block out only when it is first programmed, erased or viewed.
    uint8_t *page_ptr(uint32_t page);
    std::vector<bool> laid_out_;

    uint8_t *array_ = nullptr;
    size_t bytes_ = 0;
    bool mapped_ = false;
    uint32_t blocks_ = 0;

    std::vector<bool> programmed_;
    std::set<uint32_t> fail_program_pages_, fail_erase_blocks_, uncorrectable_;
    std::map<uint32_t, unsigned> bit_errors_;
    std::vector<bool> worn_; // factory bad: no erase, no program

    bool powered_ = true;
    bool cut_pending_ = false;
    uint64_t ops_left_ = 0;
    std::function<void()> on_cut_;

    Counters counters_;
    std::vector<uint32_t> spare_reads_page_;
    std::vector<uint32_t> erase_counts_;
};

} // namespace olm::sim

#endif
