/*
 * Simulates one MTD flash device over an image file. `open` checks the geometry and the faults,
 * loads the whole image into `data_`, and for NAND marks each page that holds anything but 0xFF as
 * programmed. `read`, `write` and `erase` work on that copy, and `store` writes each changed span
 * straight back to the file. Every program or erase step goes through `powered` before it starts
 * and through `done` after it, which counts it in `ops_` and logs it to the shared `OpLog`. A
 * power cut sets `on` to false in the `Power` object passed to `open`, so every `Flash` built with
 * that same object sees the cut.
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

OpLog::~OpLog() {
    if (fd_ >= 0)
        close(fd_);
}

bool OpLog::open(const std::string &path, std::string &err) {
    // `O_TRUNC` empties the log on each open, and `O_APPEND` keeps every record at the end. After
    // a failed open `fd_` stays negative, and `record` writes nothing.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        err = "cannot open log " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

void OpLog::record(int index, const char *what, uint64_t offset) {
    if (fd_ < 0)
        return;
    char line[64];
    // Index 0, "program" and offset 0x20800 give the line "mtd0 program 0x20800".
    int n = std::snprintf(line, sizeof line, "mtd%d %s 0x%" PRIx64 "\n", index, what, offset);
    // A failed log write is only reported; the operation itself has already happened and is
    // counted.
    if (write(fd_, line, static_cast<size_t>(n)) != n)
        std::fprintf(stderr, "mtdsim: writing the operation log failed: %s\n",
                     std::strerror(errno));
}

Flash::Flash(int index, int fd, Geometry geometry, Faults faults, Power &power, OpLog &log)
    : index_(index), fd_(fd), geo_(geometry), faults_(std::move(faults)), power_(power), log_(log) {
}

Flash::~Flash() {
    if (fd_ >= 0)
        close(fd_);
}

std::unique_ptr<Flash> Flash::open(int index, const std::string &image, Geometry geo, Faults faults,
                                   Power &power, OpLog &log, std::string &err) {
    auto fail = [&](const std::string &why) -> std::unique_ptr<Flash> {
        err = "mtd" + std::to_string(index) + ": " + why;
        return nullptr;
    };
    // The erase size must be a multiple of the write size so that every block holds whole pages;
    // 0x20000 / 0x800 gives 64 pages per block.
    if (geo.writesize == 0 || geo.erasesize == 0 || geo.erasesize % geo.writesize != 0)
        return fail("erasesize must be a non-zero multiple of writesize");
    int fd = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return fail("cannot open image " + image + ": " + std::strerror(errno));
    struct stat st {};
    // The size must fit in 32 bits because `info` reports it as a `uint32_t` size.
    if (fstat(fd, &st) != 0 || st.st_size <= 0 || st.st_size % geo.erasesize != 0 ||
        static_cast<uint64_t>(st.st_size) > UINT32_MAX) {
        close(fd);
        return fail("image " + image +
                    " must be a non-empty whole number of erase blocks below 4 GiB");
    }
    // From here on the `Flash` owns `fd`, and its destructor closes it, so the later failure paths
    // do not close it themselves.
    std::unique_ptr<Flash> f(new Flash(index, fd, geo, std::move(faults), power, log));
    f->data_.resize(static_cast<size_t>(st.st_size));
    if (pread(fd, f->data_.data(), f->data_.size(), 0) != st.st_size)
        return fail("cannot read image " + image);
    const Faults &fl = f->faults_;
    uint64_t blocks = f->data_.size() / geo.erasesize;
    uint64_t pages = f->data_.size() / geo.writesize;
    // Every fault must name a block or page that exists, so a mistyped fixture fails at open
    // rather than never firing.
    for (uint32_t b : fl.bad_blocks)
        if (b >= blocks)
            return fail("bad block " + std::to_string(b) + " lies beyond the device");
    if (!fl.bad_blocks.empty() && geo.type == Type::Nor)
        return fail("NOR flash has no bad blocks");
    if (fl.erase_fail_block && *fl.erase_fail_block >= blocks)
        return fail("erase failure block lies beyond the device");
    if (fl.write_fail_page && *fl.write_fail_page >= pages)
        return fail("write failure page lies beyond the device");
    // A page that holds anything but 0xFF has been programmed since its erase.
    if (f->nand()) {
        // memcmp against an erased page: a byte loop over a whole image is a
        // noticeable part of each run in unoptimised sanitizer builds.
        const std::vector<uint8_t> erased(geo.writesize, 0xFF);
        // There is one flag per page; 4 blocks of 0x20000 with 0x800 pages give 256 flags.
        f->programmed_.resize(pages);
        for (uint64_t p = 0; p < pages; ++p)
            f->programmed_[p] =
                std::memcmp(f->data_.data() + p * geo.writesize, erased.data(), geo.writesize) != 0;
    }
    return f;
}

mtd_info_user Flash::info() const {
    mtd_info_user i{};
    i.type = static_cast<uint8_t>(geo_.type);
    i.flags = nand() ? MTD_CAP_NANDFLASH : MTD_CAP_NORFLASH;
    i.size = static_cast<uint32_t>(data_.size());
    i.erasesize = geo_.erasesize;
    i.writesize = geo_.writesize;
    // The OOB size is one byte per 32 data bytes, so a 0x800 page reports 64.
    i.oobsize = nand() ? geo_.writesize / 32 : 0;
    return i;
}

int Flash::get_info(mtd_info_user &out) const {
    // Answered after a power cut too: the geometry is no flash operation.
    if (faults_.info_fails)
        return -EIO;
    out = info();
    // The override changes only the answer to the caller; `nand()` and every operation still
    // follow the geometry's type.
    if (faults_.reported_type)
        out.type = *faults_.reported_type;
    return 0;
}

bool Flash::bad(uint64_t block) const {
    return std::find(faults_.bad_blocks.begin(), faults_.bad_blocks.end(), block) !=
           faults_.bad_blocks.end();
}

// With `power_cut_after` set to 2, the first two operations run and the third finds the power off.
// Nothing here turns the power back on.
bool Flash::powered() {
    if (faults_.power_cut_after && ops_ >= *faults_.power_cut_after)
        power_.on = false;
    return power_.on;
}

// Only completed program and erase steps reach this, so failed steps never bring a power cut
// closer.
void Flash::done(const char *what, uint64_t offset) {
    ++ops_;
    log_.record(index_, what, offset);
}

// The file is written through after every step so that it matches `data_`. On failure `data_` has
// already changed and the file has not.
bool Flash::store(uint64_t offset, size_t len) {
    ssize_t n = pwrite(fd_, data_.data() + offset, len, static_cast<off_t>(offset));
    if (n != static_cast<ssize_t>(len)) {
        std::fprintf(stderr, "mtdsim: mtd%d: writing the image failed at 0x%" PRIx64 "\n", index_,
                     offset);
        return false;
    }
    return true;
}

int Flash::read(char *buf, size_t len, uint64_t offset) const {
    // Reads are allowed everywhere, bad blocks included, and after a power cut.
    if (offset >= data_.size())
        return 0;
    len = std::min<uint64_t>(len, data_.size() - offset);
    std::memcpy(buf, data_.data() + offset, len);
    return static_cast<int>(len);
}

int Flash::write(const char *buf, size_t len, uint64_t offset) {
    if (len == 0)
        return 0;
    // A write that starts past the end fails, while one that starts inside and runs past the end
    // is shortened, and the shortened length is returned.
    if (offset >= data_.size())
        return -ENOSPC;
    len = std::min<uint64_t>(len, data_.size() - offset);
    const uint64_t ws = geo_.writesize;
    // NAND accepts only whole, aligned pages; NOR accepts any offset and length.
    if (nand() && (offset % ws != 0 || len % ws != 0))
        return -EINVAL;
    // Page by page (NOR: chunks that end at page boundaries), each its own
    // operation, so a power cut or a fault can land between any two.
    size_t pos = 0;
    while (pos < len) {
        uint64_t at = offset + pos;
        // Each chunk ends at the next page boundary. On NOR, offset 0x7F0 with length 0x20 becomes
        // chunks of 0x10 at 0x7F0 and 0x10 at 0x800.
        size_t n = static_cast<size_t>(std::min<uint64_t>(len - pos, ws - at % ws));
        uint64_t page = at / ws;
        // The checks come before any byte changes. If a later chunk fails, the earlier chunks stay
        // written and the caller gets `-EIO`, not a partial count.
        if (!powered() || bad(at / geo_.erasesize) ||
            (faults_.write_fail_page && page == *faults_.write_fail_page))
            return -EIO;
        const auto *src = reinterpret_cast<const uint8_t *>(buf + pos);
        uint8_t *dst = data_.data() + at;
        if (nand()) {
            // A NAND page can be programmed only once per erase; its flag is cleared again only by
            // `erase`.
            if (programmed_[page])
                return -EIO;
            programmed_[page] = true;
        } else {
            // NOR programming can only clear bits.
            for (size_t i = 0; i < n; ++i)
                if ((dst[i] & src[i]) != src[i])
                    return -EIO;
        }
        std::memcpy(dst, src, n);
        if (!store(at, n))
            return -EIO;
        done("program", at);
        pos += n;
    }
    return static_cast<int>(len);
}

int Flash::erase(uint64_t start, uint64_t length) {
    const uint64_t es = geo_.erasesize;
    // Comparing `length` with `size - start` avoids the overflow that `start + length` could hit.
    if (length == 0 || start % es != 0 || length % es != 0 || start >= data_.size() ||
        length > data_.size() - start)
        return -EINVAL;
    for (uint64_t at = start; at < start + length; at += es) {
        uint64_t block = at / es;
        if (!powered() || bad(block) ||
            (faults_.erase_fail_block && block == *faults_.erase_fail_block))
            return -EIO;
        std::memset(data_.data() + at, 0xFF, es);
        // Clears the flags of the block's pages; with 64 pages per block, block 1 clears flags 64
        // to 127.
        if (nand())
            std::fill(programmed_.begin() + static_cast<ptrdiff_t>(at / geo_.writesize),
                      programmed_.begin() + static_cast<ptrdiff_t>((at + es) / geo_.writesize),
                      false);
        if (!store(at, es))
            return -EIO;
        done("erase", at);
    }
    return 0;
}

int Flash::is_bad(int64_t offset) {
    if (offset < 0 || static_cast<uint64_t>(offset) >= data_.size())
        return -EINVAL;
    // Not an operation, but a dead device answers nothing.
    if (!powered())
        return -EIO;
    // Calls are counted only while in range and powered. With `badblock_fail_from` set to N, the
    // Nth call and every later one fail.
    ++badblock_calls_;
    if (faults_.badblock_fail_from && badblock_calls_ >= *faults_.badblock_fail_from)
        return -EIO;
    return bad(static_cast<uint64_t>(offset) / geo_.erasesize) ? 1 : 0;
}

} // namespace mtdsim
