// NAND chip model of the simulated board.
#include "board/sim/nand_chip.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace olm::sim {

std::unique_ptr<NandChip> NandChip::in_memory(uint32_t blocks) {
    std::unique_ptr<NandChip> chip(new NandChip);
    chip->blocks_ = blocks;
    chip->bytes_ = size_t(blocks) * PAGES_PER_BLOCK * RAW_PAGE;
    void *p =
        mmap(nullptr, chip->bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return nullptr;
    chip->array_ = static_cast<uint8_t *>(p);
    chip->laid_out_.assign(blocks, false);
    chip->programmed_.assign(chip->pages(), false);
    chip->worn_.assign(blocks, false);
    chip->spare_reads_page_.assign(chip->pages(), 0);
    chip->erase_counts_.assign(blocks, 0);
    return chip;
}

std::unique_ptr<NandChip> NandChip::open_file(const std::string &path, bool create, uint32_t blocks,
                                              std::string *error) {
    const size_t block_bytes = size_t(PAGES_PER_BLOCK) * RAW_PAGE;
    int fd = ::open(path.c_str(), create ? O_RDWR | O_CREAT | O_TRUNC : O_RDWR, 0644);
    if (fd < 0) {
        *error = path + ": " + strerror(errno);
        return nullptr;
    }
    size_t bytes;
    if (create) {
        if (blocks == 0) {
            *error = "a chip needs at least one block";
            ::close(fd);
            return nullptr;
        }
        bytes = size_t(blocks) * block_bytes;
        if (ftruncate(fd, off_t(bytes)) != 0) {
            *error = path + ": " + strerror(errno);
            ::close(fd);
            return nullptr;
        }
    } else {
        struct stat st;
        if (fstat(fd, &st) != 0 || st.st_size <= 0 || size_t(st.st_size) % block_bytes != 0) {
            *error = path + ": not a chip file (its size must be a multiple of " +
                     std::to_string(block_bytes) + " bytes)";
            ::close(fd);
            return nullptr;
        }
        bytes = size_t(st.st_size);
        blocks = uint32_t(bytes / block_bytes);
    }
    void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED) {
        *error = path + ": " + strerror(errno);
        return nullptr;
    }
    std::unique_ptr<NandChip> chip(new NandChip);
    chip->array_ = static_cast<uint8_t *>(p);
    chip->bytes_ = bytes;
    chip->mapped_ = true;
    chip->blocks_ = blocks;
    chip->laid_out_.assign(blocks, true);
    if (create)
        memset(chip->array_, 0xFF, bytes);
    chip->programmed_.resize(chip->pages());
    for (uint32_t pg = 0; pg < chip->pages(); pg++)
        chip->programmed_[pg] = !chip->is_erased(pg);
    chip->worn_.resize(blocks);
    for (uint32_t b = 0; b < blocks; b++)
        chip->worn_[b] = chip->factory_bad(b);
    chip->spare_reads_page_.assign(chip->pages(), 0);
    chip->erase_counts_.assign(blocks, 0);
    return chip;
}

NandChip::~NandChip() {
    if (mapped_)
        msync(array_, bytes_, MS_SYNC);
    munmap(array_, bytes_);
}

uint8_t *NandChip::page_ptr(uint32_t page) {
    uint32_t block = page / PAGES_PER_BLOCK;
    uint8_t *block_start = array_ + size_t(block) * PAGES_PER_BLOCK * RAW_PAGE;
    if (!laid_out_[block]) {
        memset(block_start, 0xFF, size_t(PAGES_PER_BLOCK) * RAW_PAGE);
        laid_out_[block] = true;
    }
    return array_ + size_t(page) * RAW_PAGE;
}

const uint8_t *NandChip::raw(uint32_t page) { return page_ptr(page); }

bool NandChip::is_erased(uint32_t page) {
    const uint8_t *p = page_ptr(page);
    static_assert(RAW_PAGE % 8 == 0);
    for (uint32_t i = 0; i < RAW_PAGE; i += 8) {
        uint64_t w;
        memcpy(&w, p + i, 8);
        if (w != ~uint64_t(0))
            return false;
    }
    return true;
}

bool NandChip::factory_bad(uint32_t block) {
    return page_ptr(block * PAGES_PER_BLOCK)[PAGE_SIZE] != 0xFF;
}

void NandChip::make_factory_bad(uint32_t block) {
    uint32_t page = block * PAGES_PER_BLOCK;
    uint8_t *p = page_ptr(page);
    memset(p, 0xFF, size_t(PAGES_PER_BLOCK) * RAW_PAGE);
    p[PAGE_SIZE] = 0x00;
    p[PAGE_SIZE + 1] = 0x00;
    programmed_[page] = true;
    worn_[block] = true;
}

void NandChip::clear_read_faults() {
    bit_errors_.clear();
    uncorrectable_.clear();
}

void NandChip::power_cut_after(uint64_t operations) {
    cut_pending_ = true;
    ops_left_ = operations;
}

void NandChip::power_on() {
    powered_ = true;
    cut_pending_ = false;
}

void NandChip::reset_counters() {
    counters_ = Counters{};
    spare_reads_page_.assign(pages(), 0);
}

bool NandChip::operation_allowed() {
    if (!powered_)
        return false;
    if (cut_pending_) {
        if (ops_left_ == 0) {
            powered_ = false;
            if (on_cut_)
                on_cut_();
            return false;
        }
        ops_left_--;
    }
    return true;
}

NandChip::ReadResult NandChip::read_page(uint32_t page, uint8_t *data, uint8_t *spare) {
    ReadResult r;
    if (!powered_ || page >= pages()) {
        r.status = powered_ ? Status::FAIL : Status::POWER_OFF;
        return r;
    }
    uint32_t block = page / PAGES_PER_BLOCK;
    const uint8_t *p = laid_out_[block] ? array_ + size_t(page) * RAW_PAGE : nullptr;
    if (!p) {
        static uint8_t ff[RAW_PAGE];
        if (ff[0] != 0xFF)
            memset(ff, 0xFF, sizeof ff);
        p = ff;
    }
    if (data) {
        memcpy(data, p, PAGE_SIZE);
        counters_.page_reads++;
    } else if (spare) {
        counters_.spare_reads++;
    }
    if (spare) {
        memcpy(spare, p + PAGE_SIZE, SPARE_SIZE);
        spare_reads_page_[page]++;
    }
    auto be = bit_errors_.find(page);
    if (be != bit_errors_.end())
        r.corrected = be->second;
    if (uncorrectable_.count(page)) {
        r.uncorrectable = true;
        // What an uncorrectable page gives back: some bits turned.
        if (data) {
            data[0] ^= 0x01;
            data[PAGE_SIZE / 2] ^= 0x10;
            data[PAGE_SIZE - 1] ^= 0x80;
        }
        if (spare)
            spare[SPARE_SIZE - 1] ^= 0x04;
    }
    return r;
}

NandChip::Status NandChip::program_page(uint32_t page, const uint8_t *data, const uint8_t *spare) {
    if (page >= pages())
        return Status::FAIL;
    if (!operation_allowed())
        return Status::POWER_OFF;
    counters_.programs++;
    uint32_t block = page / PAGES_PER_BLOCK;
    if (programmed_[page]) {
        counters_.violations++;
        return Status::FAIL;
    }
    if (worn_[block] || fail_program_pages_.count(page))
        return Status::FAIL;
    uint8_t *p = page_ptr(page);
    if (data)
        for (uint32_t i = 0; i < PAGE_SIZE; i++)
            p[i] &= data[i];
    if (spare)
        for (uint32_t i = 0; i < SPARE_SIZE; i++)
            p[PAGE_SIZE + i] &= spare[i];
    programmed_[page] = true;
    return Status::OK;
}

NandChip::Status NandChip::erase_block(uint32_t block) {
    if (block >= blocks_)
        return Status::FAIL;
    if (!operation_allowed())
        return Status::POWER_OFF;
    counters_.erases++;
    if (worn_[block] || fail_erase_blocks_.count(block))
        return Status::FAIL;
    uint32_t first = block * PAGES_PER_BLOCK;
    memset(page_ptr(first), 0xFF, size_t(PAGES_PER_BLOCK) * RAW_PAGE);
    for (uint32_t i = 0; i < PAGES_PER_BLOCK; i++)
        programmed_[first + i] = false;
    erase_counts_[block]++;
    return Status::OK;
}

} // namespace olm::sim
