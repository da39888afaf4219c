// NAND chip of the simulated board.
#include "board/sim/nand_chip.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace olm::sim {
namespace {

// Only the block count varies; page, spare and block sizes are NandChip's constants.
flashchip::Geometry chip_geometry(uint32_t blocks) {
    flashchip::Geometry g;
    g.kind = flashchip::Kind::NAND;
    g.page_size = NandChip::PAGE_SIZE;
    g.spare_size = NandChip::SPARE_SIZE;
    g.pages_per_block = NandChip::PAGES_PER_BLOCK;
    g.blocks = blocks;
    return g;
}

} // namespace

// Builds the base Chip, then moves it into a NandChip; null if the base fails.
std::unique_ptr<NandChip> NandChip::in_memory(uint32_t blocks) {
    auto chip = Chip::in_memory(chip_geometry(blocks));
    if (!chip)
        return nullptr;
    return std::unique_ptr<NandChip>(new NandChip(std::move(*chip)));
}

std::unique_ptr<NandChip> NandChip::open_file(const std::string &path, bool create, uint32_t blocks,
                                              std::string *error) {
    // Each block takes 64 raw pages of 2112 bytes, 135168 bytes of file.
    const size_t block_bytes = size_t(PAGES_PER_BLOCK) * RAW_PAGE;
    // Creating truncates any existing file.
    int fd = ::open(path.c_str(), create ? O_RDWR | O_CREAT | O_TRUNC : O_RDWR, 0644);
    if (fd < 0) {
        *error = path + ": " + strerror(errno);
        return nullptr;
    }
    if (create) {
        if (blocks == 0) {
            *error = "a chip needs at least one block";
            ::close(fd);
            return nullptr;
        }
        // Sizes the file to the chip: the default 1024 blocks take 138412032 bytes.
        if (ftruncate(fd, off_t(size_t(blocks) * block_bytes)) != 0) {
            *error = path + ": " + strerror(errno);
            ::close(fd);
            return nullptr;
        }
    } else {
        struct stat st;
        // An existing file must be a positive multiple of block_bytes; its size gives the block
        // count.
        if (fstat(fd, &st) != 0 || st.st_size <= 0 || size_t(st.st_size) % block_bytes != 0) {
            *error = path + ": not a chip file (its size must be a multiple of " +
                     std::to_string(block_bytes) + " bytes)";
            ::close(fd);
            return nullptr;
        }
        blocks = uint32_t(size_t(st.st_size) / block_bytes);
    }
    auto chip = Chip::map_file(fd, chip_geometry(blocks), create);
    // errno is saved before close so that close cannot replace the reason map_file failed.
    int map_error = errno;
    ::close(fd);
    if (!chip) {
        *error = path + ": " + strerror(map_error);
        return nullptr;
    }
    return std::unique_ptr<NandChip>(new NandChip(std::move(*chip)));
}

} // namespace olm::sim
