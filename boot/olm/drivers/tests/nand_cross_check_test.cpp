// One random sequence of NAND operations, run through the driver on the
// controller models and, on a chip with the same faults, through the direct
// back-end: every result, every byte read and the chips afterwards must be
// the same.
#include <cstring>
#include <random>

#include "core/loader.h"
#include "drivers/tests/driver_fixture.h"

namespace driver_test {
namespace {

using namespace olm;

// Checks the NAND driver against the direct back-end. sequence builds a list of operations from a
// seed, and run executes the list through the attached device record and the offset API, logging
// each result and buffer as a text line. The same list runs twice: once through the controller
// models over a faulted chip, and once over an in-memory chip given the same faults by
// script_faults. The logs, every page's raw bytes and the chip counters must then match exactly.
constexpr uint32_t BLOCKS = 8;
// Page count of the eight-block device; op.page ranges from 0 to PAGES − 1.
constexpr uint32_t PAGES = BLOCKS * PPB;

// Logged as its numeric value, so reordering the kinds changes the log text but not the
// comparison.
enum class Kind {
    WRITE_AUTO,
    WRITE_RAW,
    READ_AUTO,
    READ_RAW,
    READ_SPARE,
    ERASE,
    MARK_BAD,
    IS_BAD,
    OFFSET_READ,
    OFFSET_WRITE,
};

// raw only affects READ_SPARE. seed feeds bytes_of for the written data and, with seed + 1, for
// the written spare.
struct Op {
    Kind kind;
    uint32_t page;
    uint32_t len; // bytes of data
    uint32_t ooblen; // bytes of spare (0: none)
    uint32_t misalign; // of the read buffer
    bool raw;
    uint32_t seed;
};

// The draws happen in a fixed order, so a given seed and n give the same list within one standard
// library; uniform_int_distribution's output can differ between libraries. k in 0 to 99 picks the
// kind, per hundred: 22 auto writes, 10 raw writes, 18 auto reads, 8 raw reads, 8 spare reads, 8
// erases, 3 marks, 6 bad-block queries, 9 offset reads and 8 offset writes.
std::vector<Op> sequence(uint32_t seed, size_t n) {
    std::mt19937 rng(seed);
    auto pick = [&](uint32_t lo, uint32_t hi) {
        return std::uniform_int_distribution<uint32_t>(lo, hi)(rng);
    };
    // The faulty pages first, then at random.
    std::vector<Op> ops = {
        {Kind::READ_AUTO, 20, 2 * PS, 32, 0, false, 1},
        {Kind::READ_RAW, 20, PS, 64, 0, true, 2},
        {Kind::READ_SPARE, 21, 0, 16, 0, false, 3},
        {Kind::OFFSET_READ, 5 * PPB + 63, 3 * PS, 0, 0, false, 4},
    };
    // The fixed operations ahead of these target script_faults' pages: page 20 is uncorrectable
    // and page 21 has bit errors. The offset read from page 5 × PPB + 63, the last page of block
    // 5, runs three pages into the factory-bad block 6.
    for (size_t i = 0; i < n; i++) {
        Op op{};
        op.seed = uint32_t(rng());
        op.page = pick(0, PAGES - 1);
        op.misalign = pick(0, 3) == 0 ? pick(1, 63) : 0;
        op.raw = pick(0, 1);
        const uint32_t k = pick(0, 99);
        if (k < 22) {
            op.kind = Kind::WRITE_AUTO;
            op.len = pick(1, 2) * PS;
            const uint32_t s = pick(0, 2);
            // Spare length is none, a random partial length, or all 16 free bytes per page; with
            // two pages, for example, that is 0, 1 to 31, or 32.
            op.ooblen = s == 0 ? 0 : s == 1 ? pick(1, op.len / PS * 16 - 1) : op.len / PS * 16;
        } else if (k < 32) {
            op.kind = Kind::WRITE_RAW;
            op.len = PS;
            op.ooblen = pick(0, 1) ? 64 : 0;
        } else if (k < 50) {
            op.kind = Kind::READ_AUTO;
            op.len = pick(1, 3 * PS);
            op.ooblen = pick(0, 1) ? pick(1, 48) : 0;
        } else if (k < 58) {
            op.kind = Kind::READ_RAW;
            op.len = pick(1, 2) * PS;
            op.ooblen = pick(0, 1) ? op.len / PS * 64 : 0;
        } else if (k < 66) {
            op.kind = Kind::READ_SPARE;
            // Up to 128 raw or 40 auto bytes, which is more than one page offers in either mode.
            op.ooblen = pick(1, op.raw ? 128 : 40);
        } else if (k < 74) {
            op.kind = Kind::ERASE;
            op.len = pick(1, 2);
        } else if (k < 77) {
            op.kind = Kind::MARK_BAD;
        } else if (k < 83) {
            op.kind = Kind::IS_BAD;
        } else if (k < 92) {
            op.kind = Kind::OFFSET_READ;
            op.len = pick(1, 3 * PS);
        } else {
            op.kind = Kind::OFFSET_WRITE;
            op.len = pick(1, 2 * PS);
        }
        ops.push_back(op);
    }
    return ops;
}

// The low byte of each mt19937 output from the seed, so both runs write identical data.
std::vector<uint8_t> bytes_of(uint32_t seed, size_t n) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v)
        b = uint8_t(rng());
    return v;
}

// Two lowercase hex digits per byte; t holds the two digits and the terminator.
std::string hex(const uint8_t *p, size_t n) {
    std::string s;
    char t[4];
    for (size_t i = 0; i < n; i++) {
        snprintf(t, sizeof t, "%02x", p[i]);
        s += t;
    }
    return s;
}

// The same faults on either chip.
void script_faults(NandChip &chip) {
    chip.make_factory_bad(6);
    chip.fail_erase(5);
    chip.fail_program_page(100);
    chip.set_uncorrectable(20);
    chip.set_bit_errors(21, 3);
}

class CrossCheck : public DriverTest {
protected:
    // Runs the sequence on the device now attached; one line per operation.
    std::vector<std::string> run(const std::vector<Op> &ops) {
        std::vector<std::string> log;
        for (const Op &op : ops) {
            // Every line starts with kind@page; the rest depends on the kind and always includes
            // the return code.
            std::string line = std::to_string(int(op.kind)) + "@" + std::to_string(op.page) + ": ";
            const uint64_t addr = uint64_t(op.page) * PS;
            switch (op.kind) {
            case Kind::WRITE_AUTO:
            case Kind::WRITE_RAW: {
                std::vector<uint8_t> data = bytes_of(op.seed, op.len);
                std::vector<uint8_t> spare = bytes_of(op.seed + 1, op.ooblen);
                // Raw spare bytes 0 and 1 are forced to 0xFF unless the seed's low three bits are
                // zero, so about one raw write in eight keeps random bytes there.
                if (op.kind == Kind::WRITE_RAW && !spare.empty() && (op.seed & 7))
                    spare[0] = spare[1] = 0xFF; // mostly no bad-block marker
                MtdOobOps o{};
                o.mode = op.kind == Kind::WRITE_RAW ? MTD_OOB_RAW : MTD_OOB_AUTO;
                o.len = data.size();
                o.datbuf = data.data();
                o.ooblen = spare.size();
                o.oobbuf = spare.empty() ? nullptr : spare.data();
                int r = mtd->write_oob(mtd, addr, &o);
                line += std::to_string(r) + " " + std::to_string(o.retlen) + " " +
                        std::to_string(o.oobretlen);
                break;
            }
            case Kind::READ_AUTO:
            case Kind::READ_RAW:
            case Kind::READ_SPARE: {
                const bool raw =
                    op.kind == Kind::READ_RAW || (op.kind == Kind::READ_SPARE && op.raw);
                // The 64 bytes beyond len leave room for a misalign of up to 63.
                Aligned data(op.len + 64);
                // One byte more than requested, prefilled with 0xA5, so any write past ooblen
                // shows in the logged hex.
                std::vector<uint8_t> spare(op.ooblen + 1, 0xA5);
                MtdOobOps o{};
                o.mode = raw ? MTD_OOB_RAW : MTD_OOB_AUTO;
                o.len = op.len;
                // A zero length passes a null buffer; READ_SPARE always has len 0, so it never
                // passes a data buffer.
                o.datbuf = op.len ? data.data() + op.misalign : nullptr;
                o.ooblen = op.ooblen;
                o.oobbuf = op.ooblen ? spare.data() : nullptr;
                int r = mtd->read_oob(mtd, addr, &o);
                line += std::to_string(r) + " " + std::to_string(o.retlen) + " " +
                        std::to_string(o.oobretlen) + " " +
                        hex(data.data() + op.misalign, o.retlen) + " " +
                        hex(spare.data(), spare.size());
                break;
            }
            case Kind::ERASE: {
                EraseRequest req{};
                // Starts at the block that holds op.page and covers one or two blocks, so from
                // block 7 it runs past the end.
                req.addr = uint64_t(op.page / PPB) * BS;
                req.len = uint64_t(op.len) * BS;
                int r = mtd->erase(mtd, &req);
                line += std::to_string(r) + " " + std::to_string(req.state) + " " +
                        std::to_string(req.fail_addr);
                break;
            }
            case Kind::MARK_BAD: line += std::to_string(nand_mark_bad(op.page / PPB * BS)); break;
            case Kind::IS_BAD:
                line += std::to_string(mtd->block_isbad(mtd, uint64_t(op.page / PPB) * BS));
                break;
            case Kind::OFFSET_READ: {
                std::vector<uint8_t> data(op.len + op.misalign);
                // All op.len bytes are logged whatever nand_read returned, so the zero-filled part
                // it did not read must match as well.
                int r = nand_read(uint32_t(addr), data.data() + op.misalign, op.len);
                line += std::to_string(r) + " " + hex(data.data() + op.misalign, op.len);
                break;
            }
            case Kind::OFFSET_WRITE: {
                std::vector<uint8_t> data = bytes_of(op.seed, op.len);
                line += std::to_string(nand_write(uint32_t(addr), data.data(), op.len));
                break;
            }
            }
            log.push_back(line);
            console();
        }
        return log;
    }
};

TEST_F(CrossCheck, DriverAndDirectBackEndGiveTheSameResultsAndTheSameChip) {
    // Row 2 is set to {0, 0}, the value the direct back-end test restores after its marking
    // checks.
    loader_state.rows[2] = {0, 0};
    // 704 operations: the four fixed ones and 700 random ones.
    const std::vector<Op> ops = sequence(20260617, 700);

    attach_onfi(BLOCKS);
    script_faults(*chip);
    const std::vector<std::string> by_driver = run(ops);
    // Holds the driven chip for the final comparison; chip is left empty.
    std::unique_ptr<NandChip> driven = std::move(chip);
    EXPECT_EQ(audit_text(), "");

    std::unique_ptr<NandChip> direct = NandChip::in_memory(BLOCKS);
    script_faults(*direct);
    const sim::NandChipProfile profile = sim::nand_profile_onfi(BLOCKS);
    sim::nand_attach(direct.get(), &profile);
    // mtd is fetched again for the new attach, since run uses the fixture's mtd.
    mtd = nand_device_mtd();
    const std::vector<std::string> by_direct = run(ops);

    ASSERT_EQ(by_driver.size(), by_direct.size());
    for (size_t i = 0; i < by_driver.size(); i++)
        ASSERT_EQ(by_driver[i], by_direct[i]) << "operation " << i;
    // Each page is compared together with its 64 spare bytes.
    for (uint32_t pg = 0; pg < PAGES; pg++)
        ASSERT_EQ(std::memcmp(driven->raw(pg), direct->raw(pg), PS + 64), 0) << "page " << pg;
    EXPECT_EQ(driven->counters().programs, direct->counters().programs);
    EXPECT_EQ(driven->counters().erases, direct->counters().erases);
    EXPECT_EQ(driven->counters().violations, direct->counters().violations);
    // The sequence did make the chip work: pages written, and refused.
    EXPECT_GT(direct->counters().programs, 100u);
    EXPECT_GT(direct->counters().violations, 0u);
}

} // namespace
} // namespace driver_test
