// Layout of the device image, read from its ELF file: what the first stage
// and the updaters rely on.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <bootrec/boot_records.h>

namespace {

// Just enough of ELF32 little-endian to find segments, sections and symbols.
class Elf32 {
public:
    // Reads the whole file into memory; if it cannot be opened, data_ stays empty and valid()
    // fails the 52-byte size check.
    explicit Elf32(const std::string &path) {
        std::ifstream f(path, std::ios::binary);
        data_.assign(std::istreambuf_iterator<char>(f), {});
    }

    // Requires a full 52-byte ELF32 header, the four magic bytes, class byte 1 (32-bit) and data
    // byte 1 (little-endian); the offsets read by the other methods assume all of these.
    bool valid() const {
        return data_.size() >= 52 &&
               std::memcmp(data_.data(),
                           "\x7F"
                           "ELF",
                           4) == 0 &&
               data_[4] == 1 && data_[5] == 1;
    }
    // e_machine is at header offset 18 and e_entry at offset 24.
    uint16_t machine() const { return u16(18); }
    uint32_t entry() const { return u32(24); }

    struct Segment {
        uint32_t type, offset, vaddr, paddr, filesz, memsz;
    };
    // Program headers start at e_phoff (offset 28), with e_phnum (44) entries of e_phentsize (42)
    // bytes; the first six words of each are type, offset, vaddr, paddr, filesz and memsz.
    std::vector<Segment> segments() const {
        std::vector<Segment> v;
        uint32_t off = u32(28);
        for (unsigned i = 0; i < u16(44); i++) {
            uint32_t p = off + i * u16(42);
            v.push_back({u32(p), u32(p + 4), u32(p + 8), u32(p + 12), u32(p + 16), u32(p + 20)});
        }
        return v;
    }

    struct Section {
        std::string name;
        uint32_t type, flags, addr, offset, size, link;
    };
    // Section headers start at e_shoff (32), with e_shnum (48) entries of e_shentsize (46) bytes.
    // The first pass parks each sh_name offset as decimal text in name, because the string table
    // section is not known until all headers are read. For example, sh_name 27 becomes "27", which
    // the second pass replaces with the string at names.offset + 27.
    std::vector<Section> sections() const {
        std::vector<Section> raw;
        uint32_t off = u32(32);
        for (unsigned i = 0; i < u16(48); i++) {
            uint32_t s = off + i * u16(46);
            raw.push_back({std::to_string(u32(s)), u32(s + 4), u32(s + 8), u32(s + 12), u32(s + 16),
                           u32(s + 20), u32(s + 24)});
        }
        // e_shstrndx (offset 50) picks the section-name string table; at() throws if that index is
        // out of range.
        const Section &names = raw.at(u16(50));
        for (auto &s : raw)
            s.name = cstr(names.offset + std::stoul(s.name));
        return raw;
    }

    // Each 16-byte ELF32 symbol entry has its name offset at byte 0 and its value at byte 4, and
    // the symbol table's link field gives its string table. Only SHT_SYMTAB sections are read. If
    // a name repeats, the last entry read wins.
    std::map<std::string, uint32_t> symbols() const {
        std::map<std::string, uint32_t> m;
        auto secs = sections();
        for (const auto &s : secs) {
            if (s.type != 2) // SHT_SYMTAB
                continue;
            const Section &strtab = secs.at(s.link);
            // The bound stops before a trailing partial entry.
            for (uint32_t p = s.offset; p + 16 <= s.offset + s.size; p += 16)
                m[cstr(strtab.offset + u32(p))] = u32(p + 4);
        }
        return m;
    }

    // Bytes at a load address, from the file image of its segment.
    std::optional<std::vector<uint8_t>> at(uint32_t addr, uint32_t n) const {
        // Only PT_LOAD segments (type 1) count, and only their file bytes, so an address in the
        // memsz-only tail of a segment gives nullopt.
        for (const auto &s : segments()) {
            if (s.type == 1 && addr >= s.vaddr && addr + n <= s.vaddr + s.filesz) {
                uint32_t o = s.offset + (addr - s.vaddr);
                return std::vector<uint8_t>(data_.begin() + o, data_.begin() + o + n);
            }
        }
        return std::nullopt;
    }
    std::optional<uint32_t> word(uint32_t addr) const {
        auto b = at(addr, 4);
        if (!b)
            return std::nullopt;
        // Byte 3 is widened to unsigned first, so the shift by 24 cannot land in the sign bit of
        // an int.
        return (*b)[0] | (*b)[1] << 8 | (*b)[2] << 16 | static_cast<uint32_t>((*b)[3]) << 24;
    }

private:
    // Little-endian reads; at() throws std::out_of_range past the end of the file instead of
    // reading beyond it.
    uint16_t u16(size_t o) const {
        return static_cast<uint16_t>(data_.at(o) | data_.at(o + 1) << 8);
    }
    uint32_t u32(size_t o) const { return u16(o) | static_cast<uint32_t>(u16(o + 2)) << 16; }
    // Stops at a NUL byte or at the end of the file, whichever comes first.
    std::string cstr(size_t o) const {
        std::string s;
        while (o < data_.size() && data_[o])
            s += static_cast<char>(data_[o++]);
        return s;
    }
    std::vector<uint8_t> data_;
};

// The load and entry address that the tests expect.
constexpr uint32_t BASE = 0x88010000;

class DeviceImage : public ::testing::Test {
protected:
    Elf32 elf{OLM_ELF_PATH};
    void SetUp() override {
        // A failed assertion in SetUp skips the test body, so no test reads a missing or foreign
        // file.
        ASSERT_TRUE(elf.valid()) << "no ELF32 little-endian file at " << OLM_ELF_PATH;
    }
};

TEST_F(DeviceImage, IsAnArmImageEnteredAtItsBase) {
    EXPECT_EQ(elf.machine(), 40); // EM_ARM
    EXPECT_EQ(elf.entry(), BASE);
    bool loaded_at_base = false;
    for (const auto &s : elf.segments()) {
        // Only loaded segments that carry file bytes; segments with only memory are left out.
        if (s.type == 1 && s.filesz) {
            EXPECT_GE(s.vaddr, BASE);
            EXPECT_EQ(s.vaddr, s.paddr);
            loaded_at_base |= s.vaddr == BASE;
        }
    }
    EXPECT_TRUE(loaded_at_base);
}

TEST_F(DeviceImage, VectorsBranchToResetCodeAndStubs) {
    // An ARM B instruction has 0xEA as its top byte and a signed 24-bit word offset below it.
    // Shifting left 8 and then arithmetically right 6 sign-extends the offset and multiplies it by
    // 4. The target is the slot address plus 8 (the PC reads ahead) plus that offset. For example,
    // 0xEA000012 at slot 0 gives 0x12 * 4 = 0x48, and 0 + 8 + 0x48 = BASE + 0x50. A missing word
    // reads as 0 and fails the 0xEA check.
    auto branch_target = [&](uint32_t slot) -> uint32_t {
        uint32_t w = elf.word(BASE + slot).value_or(0);
        EXPECT_EQ(w >> 24, 0xEAu) << "vector " << slot << " is no branch";
        int32_t off = static_cast<int32_t>(w << 8) >> 6;
        return BASE + slot + 8 + static_cast<uint32_t>(off);
    };
    auto sym = elf.symbols();
    EXPECT_EQ(branch_target(0x00), BASE + 0x50);
    EXPECT_EQ(sym.at("reset_entry"), BASE + 0x50);
    for (uint32_t slot : {0x08u, 0x14u, 0x18u, 0x1Cu}) // SWI, reserved, IRQ, FIQ
        EXPECT_EQ(branch_target(slot), BASE + 0x50);
    EXPECT_EQ(branch_target(0x04), sym.at("undef_stub"));
    EXPECT_EQ(branch_target(0x0C), sym.at("prefetch_abort_stub"));
    EXPECT_EQ(branch_target(0x10), sym.at("data_abort_stub"));
}

TEST_F(DeviceImage, VersionTagAndMarkerWord) {
    // The 16 bytes must lie in a loaded segment's file image, or the optional is empty and the
    // test stops.
    auto tag = elf.at(BASE + VERSION_TAG_OFFSET_OLM, 16);
    ASSERT_TRUE(tag);
    const uint8_t want[16] = {0x00, 0x4B, 0x45, 0x56, 0x3D, 0x2D, 0,    0,
                              0,    0,    0,    0,    0xEF, 0xBE, 0xAD, 0xDE};
    EXPECT_EQ(std::memcmp(tag->data(), want, 16), 0);
    EXPECT_EQ(elf.word(BASE + 0x40), VERSION_TAG_MARKER);
    EXPECT_EQ(elf.word(BASE + 0x44), OLM_VERSION);
    EXPECT_EQ(elf.word(BASE + 0x4C), 0xDEADBEEFu);
}

TEST_F(DeviceImage, ZeroInitialisedDataEndsAtTheFixedAddressWithTheStackInside) {
    auto sym = elf.symbols();
    // The stack top lies 0x4000 below the end of bss, and the stack is 0x4000 long, so the stack
    // fills the last 16 KiB of zero-initialised data.
    EXPECT_EQ(sym.at("__bss_end"), 0x882540E8u);
    EXPECT_EQ(sym.at("__stack_top"), 0x882500E8u);
    EXPECT_EQ(sym.at("__stack_top") - sym.at("__stack_bottom"), 0x4000u);
    EXPECT_LE(sym.at("__bss_objects_end"), sym.at("__stack_bottom"));
    EXPECT_GE(sym.at("__bss_start"), sym.at("__image_end"));
    // Zero-initialised data starts right after the image, with less than 8 bytes of alignment gap.
    EXPECT_LT(sym.at("__bss_start") - sym.at("__image_end"), 8u);
    uint32_t end = 0;
    for (const auto &s : elf.sections()) {
        // The highest end of any SHT_NOBITS section is where zero-initialised memory ends.
        if (s.type == 8) // SHT_NOBITS
            end = std::max(end, s.addr + s.size);
    }
    EXPECT_EQ(end, 0x882540E8u);
    for (const auto &s : elf.segments()) {
        if (s.type == 1) {
            // No loaded segment may reach past that address, counting its memory-only tail.
            EXPECT_LE(s.vaddr + s.memsz, 0x882540E8u);
        }
    }
}

// The abort and undefined-instruction reports run on their own stack and
// print through printf: its 1 KiB buffer, the frame and the formatter's
// frames need about 1.6 KiB.
TEST_F(DeviceImage, ExceptionStackHoldsTheReportsPrintf) {
    auto sym = elf.symbols();
    uint32_t bottom = sym.at("__stack_bottom");
    uint32_t top = sym.at("__exception_stack_top");
    // At least 2 KiB, which leaves room above the estimated 1.6 KiB.
    EXPECT_GE(top - bottom, 0x800u);
    EXPECT_LT(top, sym.at("__stack_top"));
    // Checks 8-byte alignment, which the ARM procedure call standard requires of the stack at
    // calls.
    EXPECT_EQ(top % 8, 0u);
}

// cp15_read rewrites the MRC of this routine in place.
TEST_F(DeviceImage, CoprocessorReadRoutineIsOneMrcAndReturnInWritableCode) {
    auto sym = elf.symbols();
    // Asserting first stops the test before sym.at would throw for a missing symbol.
    ASSERT_TRUE(sym.count("cp15_mrc_op"));
    const uint32_t at = sym.at("cp15_mrc_op");
    EXPECT_EQ(elf.word(at), 0xEE300F30u) << "mrc p15, 1, r0, c0, c0, 1 (CLIDR)";
    EXPECT_EQ(elf.word(at + 4), 0xE12FFF1Eu) << "bx lr";
    bool found = false;
    for (const auto &s : elf.sections()) {
        // Looks for any SHT_PROGBITS section (type 1) that holds both 8 bytes; flag 0x1 is
        // SHF_WRITE and 0x4 is SHF_EXECINSTR.
        if (s.type != 1 || at < s.addr || at + 8 > s.addr + s.size)
            continue;
        found = true;
        EXPECT_TRUE(s.flags & 0x1) << s.name << " is not writable";
        EXPECT_TRUE(s.flags & 0x4) << s.name << " is not code";
    }
    EXPECT_TRUE(found);
}

TEST_F(DeviceImage, LinksNothingFromOutside) {
    // The image must have no dynamic-linking sections and an empty .init_array.
    for (const auto &s : elf.sections()) {
        EXPECT_NE(s.name, ".dynamic");
        EXPECT_NE(s.name, ".interp");
        if (s.name == ".init_array") {
            EXPECT_EQ(s.size, 0u) << "static constructors would never run";
        }
    }
    // Both entry symbols must be present, and neither the C allocator nor C++ exception throwing
    // may be linked in.
    auto sym = elf.symbols();
    EXPECT_TRUE(sym.count("boot_c_entry"));
    EXPECT_TRUE(sym.count("kernel_call"));
    EXPECT_FALSE(sym.count("malloc"));
    EXPECT_FALSE(sym.count("__cxa_throw"));
}

} // namespace
