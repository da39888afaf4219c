/*
 * Presents a flashchip::Chip that is mapped over an image file as an MTD device. open checks the
 * geometry and the fault settings against the image size, maps the file, attaches the shared power
 * supply and arms the faults on the chip before any request arrives. read, write and erase turn
 * byte ranges into chip page and block operations and turn chip statuses into negative errno
 * values. Each completed program, erase or bad-block mark adds one line to the OpLog, which is
 * shared by all devices.
 */
#include "flash.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mtdsim {

// fd_ stays at -1 until open succeeds, so a log that was never opened closes nothing.
OpLog::~OpLog() {
    if (fd_ >= 0)
        close(fd_);
}

bool OpLog::open(const std::string &path, std::string &err) {
    // O_TRUNC makes each run start with an empty log, and O_APPEND puts every line at the end.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        err = "cannot open log " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// Does nothing without an open log, so devices can call it unconditionally. Example: index 0,
// "erase", 0x20000 gives "mtd0 erase 0x20000".
void OpLog::record(int index, const char *what, uint64_t offset) {
    if (fd_ < 0)
        return;
    char line[64];
    int n = std::snprintf(line, sizeof line, "mtd%d %s 0x%" PRIx64 "\n", index, what, offset);
    // A short or failed write is reported on stderr and not retried, and the flash operation
    // itself still stands.
    if (write(fd_, line, static_cast<size_t>(n)) != n)
        std::fprintf(stderr, "mtdsim: writing the operation log failed: %s\n",
                     std::strerror(errno));
}

Flash::Flash(int index, std::unique_ptr<flashchip::Chip> chip, Geometry geometry, Faults faults,
             OpLog &log)
    : index_(index), chip_(std::move(chip)), geo_(geometry), faults_(std::move(faults)), log_(log) {
}

// The checks run in a fixed order: geometry, image size, fault targets, then mapping. Every
// failure after the image is opened closes the descriptor before err is set.
std::unique_ptr<Flash> Flash::open(int index, const std::string &image, Geometry geo, Faults faults,
                                   Power &power, OpLog &log, std::string &err) {
    auto fail = [&](const std::string &why) -> std::unique_ptr<Flash> {
        err = "mtd" + std::to_string(index) + ": " + why;
        return nullptr;
    };
    // Example: writesize 2048 and erasesize 131072 give 64 pages per block, while erasesize 3000
    // with writesize 2048 is rejected.
    if (geo.writesize == 0 || geo.erasesize == 0 || geo.erasesize % geo.writesize != 0)
        return fail("erasesize must be a non-zero multiple of writesize");
    int fd = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return fail("cannot open image " + image + ": " + std::strerror(errno));
    struct stat st {};
    // The size cap keeps block and page numbers inside the uint32_t casts used below and in
    // info().
    if (fstat(fd, &st) != 0 || st.st_size <= 0 || st.st_size % geo.erasesize != 0 ||
        static_cast<uint64_t>(st.st_size) > UINT32_MAX) {
        close(fd);
        return fail("image " + image +
                    " must be a non-empty whole number of erase blocks below 4 GiB");
    }
    // Example: a 1 MiB image with erasesize 128 KiB and writesize 2 KiB has 8 blocks and 512
    // pages, and fault indexes must be below these.
    const uint64_t blocks = static_cast<uint64_t>(st.st_size) / geo.erasesize;
    const uint64_t pages = static_cast<uint64_t>(st.st_size) / geo.writesize;
    for (uint32_t b : faults.bad_blocks)
        if (b >= blocks) {
            close(fd);
            return fail("bad block " + std::to_string(b) + " lies beyond the device");
        }
    // Only the first applicable problem is reported, in the order shown.
    std::string why;
    if (!faults.bad_blocks.empty() && geo.type == Type::Nor)
        why = "NOR flash has no bad blocks";
    else if (faults.erase_fail_block && *faults.erase_fail_block >= blocks)
        why = "erase failure block lies beyond the device";
    else if (faults.write_fail_page && *faults.write_fail_page >= pages)
        why = "write failure page lies beyond the device";
    if (!why.empty()) {
        close(fd);
        return fail(why);
    }
    // The image holds the pages' data only: an MTD device shows no spare area.
    flashchip::Geometry g;
    g.kind = geo.type == Type::Nor ? flashchip::Kind::NOR : flashchip::Kind::NAND;
    g.page_size = geo.writesize;
    g.pages_per_block = geo.erasesize / geo.writesize;
    g.blocks = static_cast<uint32_t>(blocks);
    auto chip = flashchip::Chip::map_file(fd, g, false);
    // The descriptor is closed whether or not the mapping worked, and the chip is used from here
    // on.
    close(fd);
    if (!chip)
        return fail("cannot read image " + image);
    chip->use_supply(power);
    // Faults are armed after the supply is attached and before the device is handed out, so none
    // can be missed.
    for (uint32_t b : faults.bad_blocks)
        chip->make_factory_bad(b);
    if (faults.erase_fail_block)
        chip->fail_erase(*faults.erase_fail_block);
    if (faults.write_fail_page)
        chip->fail_program_page(*faults.write_fail_page);
    // Only operations done count: a refused one never reached the array.
    if (faults.power_cut_after)
        chip->power_cut_after(*faults.power_cut_after, flashchip::Chip::CutCount::DONE);
    // The constructor is private, so a Flash exists only after these checks have passed.
    return std::unique_ptr<Flash>(new Flash(index, std::move(chip), geo, std::move(faults), log));
}

// type carries the MTD type value from the Type enum, and size fits in 32 bits because open
// refused images of 4 GiB or more.
mtd_info_user Flash::info() const {
    mtd_info_user i{};
    i.type = static_cast<uint8_t>(geo_.type);
    i.flags = nand() ? MTD_CAP_NANDFLASH : MTD_CAP_NORFLASH;
    i.size = static_cast<uint32_t>(size());
    i.erasesize = geo_.erasesize;
    i.writesize = geo_.writesize;
    // Example: writesize 2048 reports oobsize 64, and NOR always reports 0.
    i.oobsize = nand() ? geo_.writesize / 32 : 0;
    return i;
}

// reported_type changes only the answer: nand() still goes by the configured type.
int Flash::get_info(mtd_info_user &out) const {
    // Answered after a power cut too: the geometry is no flash operation.
    if (faults_.info_fails)
        return -EIO;
    out = info();
    if (faults_.reported_type)
        out.type = *faults_.reported_type;
    return 0;
}

// An offset at or past the end reads as end of file. Example: size 1 MiB, offset 1 MiB minus 100
// and len 4096 return 100 bytes.
int Flash::read(char *buf, size_t len, uint64_t offset) const {
    // Reads are allowed everywhere, bad blocks included, and after a power cut.
    if (offset >= size())
        return 0;
    len = std::min<uint64_t>(len, size() - offset);
    chip_->copy_out(offset, reinterpret_cast<uint8_t *>(buf), len);
    return static_cast<int>(len);
}

int Flash::write(const char *buf, size_t len, uint64_t offset) {
    if (len == 0)
        return 0;
    // Past the end a write gets -ENOSPC, where a read gets 0.
    if (offset >= size())
        return -ENOSPC;
    // The length is clipped before the alignment test. The size is a multiple of writesize, so an
    // aligned NAND request stays aligned after clipping.
    len = std::min<uint64_t>(len, size() - offset);
    const uint64_t ws = geo_.writesize;
    // NOR takes any offset and length.
    if (nand() && (offset % ws != 0 || len % ws != 0))
        return -EINVAL;
    // Page by page (NOR: chunks that end at page boundaries), each its own
    // operation, so a power cut or a fault can land between any two.
    size_t pos = 0;
    while (pos < len) {
        uint64_t at = offset + pos;
        // Example on NOR with ws 256, offset 300 and len 500: chunks of 212 at 300, 256 at 512 and
        // 32 at 768. On NAND every chunk is one whole page.
        size_t n = static_cast<size_t>(std::min<uint64_t>(len - pos, ws - at % ws));
        const auto *src = reinterpret_cast<const uint8_t *>(buf + pos);
        // NAND programs page data only, with no spare bytes (nullptr).
        auto status = nand() ? chip_->program_page(static_cast<uint32_t>(at / ws), src, nullptr)
                             : chip_->program_bytes(at, src, n);
        // Pages programmed before the failure stay programmed and logged, yet the caller gets -EIO
        // and no partial count.
        if (status != flashchip::Chip::Status::OK)
            return -EIO;
        log_.record(index_, "program", at);
        pos += n;
    }
    return static_cast<int>(len);
}

int Flash::erase(uint64_t start, uint64_t length) {
    const uint64_t es = geo_.erasesize;
    // length is compared with size() - start after start < size() is known, so start + length
    // cannot overflow. Example with es 128 KiB: start 0 and length 256 KiB erase blocks 0 and 1.
    if (length == 0 || start % es != 0 || length % es != 0 || start >= size() ||
        length > size() - start)
        return -EINVAL;
    for (uint64_t at = start; at < start + length; at += es) {
        // Stops at the first failing block, and the blocks before it stay erased and logged.
        if (chip_->erase_block(static_cast<uint32_t>(at / es)) != flashchip::Chip::Status::OK)
            return -EIO;
        log_.record(index_, "erase", at);
    }
    return 0;
}

int Flash::is_bad(int64_t offset) {
    if (offset < 0 || static_cast<uint64_t>(offset) >= size())
        return -EINVAL;
    // Not an operation, but a dead device answers nothing.
    if (!chip_->power_holds())
        return -EIO;
    // Counted only after the power check, so calls on a dead device do not advance toward
    // badblock_fail_from.
    ++badblock_calls_;
    // Example: badblock_fail_from 3 lets calls 1 and 2 answer and fails every call from the third
    // on, while 1 fails them all.
    if (faults_.badblock_fail_from && badblock_calls_ >= *faults_.badblock_fail_from)
        return -EIO;
    // Any offset inside a block asks about that block. Example: offset 0x30000 with erasesize
    // 0x20000 asks about block 1.
    return chip_->factory_bad(static_cast<uint32_t>(static_cast<uint64_t>(offset) / geo_.erasesize))
               ? 1
               : 0;
}

int Flash::mark_bad(int64_t offset) {
    // NOR is refused before the offset is checked, so it gets -EOPNOTSUPP even for an offset out
    // of range.
    if (!nand())
        return -EOPNOTSUPP;
    if (offset < 0 || static_cast<uint64_t>(offset) >= size())
        return -EINVAL;
    // The marker is written to the block's spare area: a dead device takes none.
    if (!chip_->power_holds())
        return -EIO;
    const uint64_t block = static_cast<uint64_t>(offset) / geo_.erasesize;
    // Only the bad mark changes. The block's data stay, and the badblock_calls_ fault does not
    // apply here.
    chip_->make_factory_bad(static_cast<uint32_t>(block));
    // The log shows the block's start. Example: offset 0x30000 with erasesize 0x20000 logs
    // 0x20000.
    log_.record(index_, "markbad", block * geo_.erasesize);
    return 0;
}

} // namespace mtdsim
