// One served mtdN file: the MTD device's view (its geometry report, byte
// ranges, errno results, operation log) of a flash chip that keeps the
// NAND/NOR rules, bad blocks, injected faults and the power cut. The chip
// holds the image file in place, so the file always holds exactly what was
// done.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/ioctl.h>

#include <mtd/mtd-user.h>

#include <flashchip/chip.h>

namespace mtdsim {

enum class Type : uint8_t { Nor = MTD_NORFLASH, Nand = MTD_NANDFLASH, MlcNand = MTD_MLCNANDFLASH };

struct Faults {
    std::vector<uint32_t> bad_blocks; // factory bad blocks, by block index
    std::optional<uint32_t> erase_fail_block; // erasing this block fails
    std::optional<uint32_t> write_fail_page; // programming this page fails
    std::optional<uint64_t> badblock_fail_from; // MEMGETBADBLOCK fails from this call on (1 = all)
    std::optional<uint64_t> power_cut_after; // operations of this device before the power goes
    bool info_fails = false; // every MEMGETINFO fails
    std::optional<uint8_t> reported_type; // MEMGETINFO gives this type; the flash keeps its rules
};

struct Geometry {
    Type type = Type::Nand;
    uint32_t erasesize = 0;
    uint32_t writesize = 0;
};

// One supply for all devices: a power cut takes every device down.
using Power = flashchip::Supply;

// The operation log: one line per erase or program, appended as it happens.
class OpLog {
public:
    OpLog() = default;
    OpLog(const OpLog &) = delete;
    OpLog &operator=(const OpLog &) = delete;
    ~OpLog();
    bool open(const std::string &path, std::string &err);
    void record(int index, const char *what, uint64_t offset);

private:
    int fd_ = -1;
};

class Flash {
public:
    Flash(const Flash &) = delete;
    Flash &operator=(const Flash &) = delete;

    // Opens the image (read-write); its size is the device size. nullptr and
    // err set when the image or the geometry is unusable.
    static std::unique_ptr<Flash> open(int index, const std::string &image, Geometry geometry,
                                       Faults faults, Power &power, OpLog &log, std::string &err);

    int index() const { return index_; }
    uint64_t size() const { return chip_->geometry().bytes(); }
    mtd_info_user info() const;
    // MEMGETINFO: info() with the reported type, or -EIO when it is to fail.
    int get_info(mtd_info_user &out) const;

    // Results as the MTD character device gives them: a count or 0 for
    // success, a negative errno value for failure.
    int read(char *buf, size_t len, uint64_t offset) const;
    int write(const char *buf, size_t len, uint64_t offset);
    int erase(uint64_t start, uint64_t length);
    int is_bad(int64_t offset);
    // MEMSETBADBLOCK: the block is bad from now on, its data as they are.
    int mark_bad(int64_t offset);

private:
    Flash(int index, std::unique_ptr<flashchip::Chip> chip, Geometry geometry, Faults faults,
          OpLog &log);
    bool nand() const { return geo_.type != Type::Nor; }

    int index_;
    std::unique_ptr<flashchip::Chip> chip_;
    Geometry geo_;
    Faults faults_;
    OpLog &log_;
    uint64_t badblock_calls_ = 0;
};

} // namespace mtdsim
