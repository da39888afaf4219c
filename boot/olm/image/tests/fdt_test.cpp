// The device tree library in process, against blobs the device-tree
// compiler makes: round trips, the reader's refusals of blobs that lie
// about their own layout (each in a buffer of exactly its size, so the
// sanitizers see any read outside), pools and emit buffers running out,
// the property rules and the finds.
#include <gtest/gtest.h>

#include "dt_tools.h"
#include "image/fdt.h"
#include "image/fdt_format.h"
#include "tests/sim_fixture.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using dt_tools::Bytes;
using namespace olm;

// Reads a fixture's source text.
std::string fixture_source(const std::string &name) {
    return dt_tools::read_text(std::string(FDT_FIXTURES_DIR) + "/" + name);
}

// Big-endian words at a byte offset of the blob; field reads header fields by their offsetof
// below.
uint32_t get32(const Bytes &b, size_t at) { return fdt_be32(b.data() + at); }
void put32(Bytes &b, size_t at, uint32_t v) { fdt_put_be32(b.data() + at, v); }
uint32_t field(const Bytes &b, size_t offset) { return get32(b, offset); }

// Offsets come from FdtHeader itself, so the patches below follow the struct's layout.
constexpr size_t TOTALSIZE = offsetof(FdtHeader, totalsize);
constexpr size_t OFF_STRUCT = offsetof(FdtHeader, off_dt_struct);
constexpr size_t OFF_STRINGS = offsetof(FdtHeader, off_dt_strings);
constexpr size_t VERSION = offsetof(FdtHeader, version);
constexpr size_t SIZE_STRINGS = offsetof(FdtHeader, size_dt_strings);
constexpr size_t SIZE_STRUCT = offsetof(FdtHeader, size_dt_struct);

// Puts a word into the structure block at offset at (from its start),
// moving what follows, as a tool patching the blob would.
void insert_struct_word(Bytes &b, uint32_t at, uint32_t word) {
    // pos is absolute in the blob. For example, with off_dt_struct 56 and at 8 the word lands at
    // byte 64. totalsize and size_dt_struct grow by 4. The strings offset moves only when that
    // block lay at or past the insertion point, as it does in dtc's layout.
    const uint32_t pos = field(b, OFF_STRUCT) + at;
    uint8_t w[4];
    fdt_put_be32(w, word);
    b.insert(b.begin() + pos, w, w + 4);
    put32(b, TOTALSIZE, field(b, TOTALSIZE) + 4);
    put32(b, SIZE_STRUCT, field(b, SIZE_STRUCT) + 4);
    if (field(b, OFF_STRINGS) >= pos)
        put32(b, OFF_STRINGS, field(b, OFF_STRINGS) + 4);
}

// The same blob with its strings block before its structure block, so that
// the structure block ends where the blob does.
Bytes strings_first(const Bytes &b) {
    // The bytes before the structure block (header and reservation map) are kept. The strings
    // follow, padded to 4, then the structure. The strings now sit at the old structure offset.
    // For example, with s 56 and 30 bytes of strings, the structure moves to 88. Both size fields
    // stay as they were.
    const uint32_t s = field(b, OFF_STRUCT), s_size = field(b, SIZE_STRUCT);
    const uint32_t t = field(b, OFF_STRINGS), t_size = field(b, SIZE_STRINGS);
    Bytes out(b.begin(), b.begin() + s);
    out.insert(out.end(), b.begin() + t, b.begin() + t + t_size);
    while (out.size() % 4)
        out.push_back(0);
    const uint32_t new_struct = uint32_t(out.size());
    out.insert(out.end(), b.begin() + s, b.begin() + s + s_size);
    put32(out, OFF_STRINGS, s);
    put32(out, OFF_STRUCT, new_struct);
    put32(out, TOTALSIZE, uint32_t(out.size()));
    return out;
}

// The structure block's properties in order: each name offset.
std::vector<uint32_t> prop_name_offsets(const Bytes &b) {
    // Walks the tokens. BEGIN_NODE skips its NUL-ended name padded to 4. PROP reads len at pos and
    // nameoff at pos+4, then skips 8 plus the padded data. END_NODE and NOP skip only their token.
    // The walk stops at FDT_END or at the block's end.
    std::vector<uint32_t> offsets;
    uint32_t pos = field(b, OFF_STRUCT);
    const uint32_t end = pos + field(b, SIZE_STRUCT);
    while (pos + 4 <= end) {
        const uint32_t token = get32(b, pos);
        pos += 4;
        if (token == FDT_BEGIN_NODE) {
            pos += fdt_pad4(uint32_t(strlen(reinterpret_cast<const char *>(b.data() + pos))) + 1);
        } else if (token == FDT_PROP) {
            offsets.push_back(get32(b, pos + 4));
            pos += 8 + fdt_pad4(get32(b, pos));
        } else if (token == FDT_END) {
            break;
        }
    }
    return offsets;
}

// depth counts the root as level 1. For example, depth 3 gives / { n2 { n3 { }; }; };
std::string deep_source(unsigned depth) {
    std::string dts = "/dts-v1/;\n/ {\n";
    for (unsigned i = 2; i <= depth; i++)
        dts.append("n").append(std::to_string(i)).append(" {\n");
    for (unsigned i = 2; i <= depth; i++)
        dts += "};\n";
    return dts + "};\n";
}

class FdtTest : public SimLoader {
protected:
    // The console's output so far, with the serial line ends as "\n".
    static std::string console() {
        // console_take_output hands over what it returns, so each call yields only new output. A
        // "\r" is dropped only right before "\n"; a lone "\r" stays.
        std::string out = sim::console_take_output(), plain;
        for (size_t i = 0; i < out.size(); i++)
            if (!(out[i] == '\r' && i + 1 < out.size() && out[i + 1] == '\n'))
                plain += out[i];
        return plain;
    }

    // The reader's input in a buffer of exactly its size.
    fdt_node *unflatten(const Bytes &blob) {
        // The anchors are cleared first, so a failed read cannot show those of an earlier call.
        input_ = std::make_unique<uint8_t[]>(blob.size());
        if (!blob.empty())
            memcpy(input_.get(), blob.data(), blob.size());
        chosen_ = memory_ = reserved_ = nullptr;
        return fdt_unflatten(input_.get(), uint32_t(blob.size()), &chosen_, &memory_, &reserved_);
    }

    Bytes emit(const fdt_node *root) {
        FdtRange structure, strings;
        // On failure nothing may be handed back: a null structure and zero sizes. The caller gets
        // an empty Bytes.
        if (fdt_emit(root, &structure, &strings) != 0) {
            EXPECT_EQ(structure.data, nullptr);
            EXPECT_EQ(structure.size + strings.size, 0u);
            return {};
        }
        // The structure range starts at the header, and the strings follow it directly. The two
        // joined make the whole blob, as the totalsize checks confirm.
        Bytes out(structure.data, structure.data + structure.size);
        out.insert(out.end(), strings.data, strings.data + strings.size);
        return out;
    }

    Bytes board() { return dt_tools::compile(fixture_source("board.dts")); }

    std::unique_ptr<uint8_t[]> input_;
    fdt_node *chosen_ = nullptr, *memory_ = nullptr, *reserved_ = nullptr;
};

TEST_F(FdtTest, RoundTripKeepsNodesAndPropertiesInOrderWithOneStringPerProperty) {
    for (const char *name : {"board.dts", "chosen_variables.dts", "empty_root.dts"}) {
        SCOPED_TRACE(name);
        const Bytes in = dt_tools::compile(fixture_source(name));
        fdt_node *root = unflatten(in);
        ASSERT_NE(root, nullptr) << console();
        const Bytes out = emit(root);
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(dt_tools::decompile(out), dt_tools::decompile(in));
        // A successful read prints nothing.
        EXPECT_EQ(console(), "");

        EXPECT_EQ(field(out, 0), FDT_MAGIC);
        EXPECT_EQ(field(out, OFF_STRUCT), 56u);
        EXPECT_EQ(field(out, offsetof(FdtHeader, off_mem_rsvmap)), 40u);
        EXPECT_EQ(field(out, VERSION), 17u);
        EXPECT_EQ(field(out, offsetof(FdtHeader, last_comp_version)), 16u);
        EXPECT_EQ(field(out, SIZE_STRUCT), field(out, OFF_STRINGS) - 56);
        EXPECT_EQ(field(out, TOTALSIZE), field(out, OFF_STRINGS) + field(out, SIZE_STRINGS));
        EXPECT_EQ(field(out, TOTALSIZE), out.size());
        // Bytes 40 to 55 are all zero: a reservation map holding only its terminating entry.
        for (size_t i = 40; i < 56; i++)
            EXPECT_EQ(out[i], 0) << i;
        // Each property's name written anew, in property order.
        uint32_t expected = 0;
        const char *strings = reinterpret_cast<const char *>(out.data() + field(out, OFF_STRINGS));
        for (uint32_t off : prop_name_offsets(out)) {
            EXPECT_EQ(off, expected);
            expected += uint32_t(strlen(strings + off)) + 1;
        }
        EXPECT_EQ(expected, field(out, SIZE_STRINGS));
    }
}

TEST_F(FdtTest, UnflattenNotesChosenMemoryAndReservedMemory) {
    fdt_node *root = unflatten(board());
    ASSERT_NE(root, nullptr);
    // fdt_unflatten records the root in fdt_anchors, and fdt_pools_reset clears it together with
    // the pool's use.
    EXPECT_EQ(fdt_anchors.root, root);
    ASSERT_NE(chosen_, nullptr);
    EXPECT_STREQ(fdt_node_name(chosen_), "chosen");
    ASSERT_NE(memory_, nullptr);
    EXPECT_STREQ(fdt_node_name(memory_), "memory");
    ASSERT_NE(reserved_, nullptr);
    EXPECT_STREQ(fdt_node_name(reserved_), "reserved-memory");
    fdt_pools_reset();
    EXPECT_EQ(fdt_anchors.root, nullptr);
    EXPECT_EQ(fdt_pool_used(), 0u);
}

// Version 18 only prints its message (with the space before the line end) and is still read whole.
TEST_F(FdtTest, Version18IsReadAfterItsMessage) {
    Bytes in = board();
    put32(in, VERSION, 18);
    fdt_node *root = unflatten(in);
    EXPECT_EQ(console(), "[fdt_unflatten] Error unsupported Device Tree Version 18 \n");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(dt_tools::decompile(emit(root)), dt_tools::decompile(board()));
}

// Blobs whose tokens or layout the reader refuses, each with the messages
// it prints.
TEST_F(FdtTest, ReaderRefusesBlobsOutsideTheirLayout) {
    const Bytes base = board();
    const uint32_t s = field(base, OFF_STRUCT);
    const uint32_t total = field(base, TOTALSIZE);
    // The root's name is empty: its first property starts at word 2.
    const uint32_t first_prop = s + 8;
    const std::string failed = "[fdt_unflatten] Error while unflattening the Device Tree!\n";
    const std::string child = "[fdt_unflatten_node] ERROR! Couldn't unflat child node\n";
    struct Case {
        const char *what;
        std::function<void(Bytes &)> mutate;
        std::string messages;
    };
    const Case cases[] = {
        {"magic", [](Bytes &b) { b[3] = 0xEE; },
         "[fdt_unflatten] ERROR, FDT Magic doesn't match 0xD00DFEEE (0xEEFE0DD0) != 0xD00DFEED!\n"},
        {"FDT_NOP before the root", [](Bytes &b) { insert_struct_word(b, 0, FDT_NOP); },
         "[fdt_unflatten_node] ERROR, Expected a BEGIN_NODE (1) but read 4!\n" + failed},
        {"FDT_NOP inside the root", [](Bytes &b) { insert_struct_word(b, 8, FDT_NOP); },
         "[fdt_unflatten_node] ERROR! This line should not be reached\n" + failed},
        {"FDT_NOP inside a child",
         [&](Bytes &b) {
             // Root, its properties, then "chosen": a NOP after the child's name.
             Bytes small = dt_tools::compile("/dts-v1/;\n/ { chosen { a; }; };\n");
             // Root 8, the child's BEGIN_NODE 4, then "chosen" with its NUL padded to 8, so offset
             // 20 lands before the property a. The child prints first, then its parent, then the
             // overall failure.
             insert_struct_word(small, 8 + 8 + 4, FDT_NOP);
             b = small;
         },
         "[fdt_unflatten_node] ERROR! This line should not be reached\n" + child + failed},
        {"off_dt_struct past totalsize", [&](Bytes &b) { put32(b, OFF_STRUCT, total + 4); },
         failed},
        {"off_dt_strings past totalsize", [&](Bytes &b) { put32(b, OFF_STRINGS, total + 1); },
         failed},
        {"size_dt_struct past totalsize", [&](Bytes &b) { put32(b, SIZE_STRUCT, total); }, failed},
        {"size_dt_strings past totalsize", [&](Bytes &b) { put32(b, SIZE_STRINGS, total); },
         failed},
        {"totalsize past the buffer", [&](Bytes &b) { put32(b, TOTALSIZE, total + 1); }, failed},
        {"totalsize below the header", [&](Bytes &b) { put32(b, TOTALSIZE, 39); }, failed},
        {"property length past the block", [&](Bytes &b) { put32(b, first_prop + 4, 0xFFFFFFF0u); },
         failed},
        {"property name offset past the strings",
         [&](Bytes &b) { put32(b, first_prop + 8, field(b, SIZE_STRINGS)); }, failed},
        // The last name belongs to a property two levels down.
        {"last property name without its NUL",
         [&](Bytes &b) { put32(b, SIZE_STRINGS, field(b, SIZE_STRINGS) - 1); },
         child + child + failed},
        {"node name without its NUL",
         [&](Bytes &b) {
             // "abcdefg" with its NUL takes 8 bytes; a block of 8+4+5 ends after its fifth byte.
             b = dt_tools::compile("/dts-v1/;\n/ { abcdefg { }; };\n");
             // The block ends inside the child's name.
             put32(b, SIZE_STRUCT, 8 + 4 + 5);
         },
         child + failed},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes in = base;
        c.mutate(in);
        EXPECT_EQ(unflatten(in), nullptr);
        EXPECT_EQ(console(), c.messages);
    }
}

TEST_F(FdtTest, ReaderRefusesEveryTruncationWithoutReadingOutside) {
    const Bytes full = board();
    // The buffer cut short of the totalsize the header gives.
    for (size_t n = 0; n < full.size(); n++) {
        SCOPED_TRACE(n);
        EXPECT_EQ(unflatten(Bytes(full.begin(), full.begin() + n)), nullptr);
    }
    // The blob cut and its sizes made to agree: the structure block, then
    // (in the compiler's order) the strings block ending at the cut. Only
    // the final FDT_END may go missing.
    const Bytes reordered = strings_first(full);
    // With the structure block last, each cut shortens it, from empty upward. Only a cut within
    // the last 4 bytes (the final FDT_END) still reads.
    for (size_t n = field(reordered, OFF_STRUCT); n <= reordered.size(); n++) {
        SCOPED_TRACE(n);
        Bytes cut(reordered.begin(), reordered.begin() + n);
        put32(cut, TOTALSIZE, uint32_t(n));
        put32(cut, SIZE_STRUCT, uint32_t(n - field(cut, OFF_STRUCT)));
        EXPECT_EQ(unflatten(cut) != nullptr, n >= reordered.size() - 4);
    }
    // In dtc's order the strings block is last. Any cut of it is refused, and only the full blob
    // reads.
    for (size_t n = field(full, OFF_STRINGS); n <= full.size(); n++) {
        SCOPED_TRACE(n);
        Bytes cut(full.begin(), full.begin() + n);
        put32(cut, TOTALSIZE, uint32_t(n));
        put32(cut, SIZE_STRINGS, uint32_t(n - field(cut, OFF_STRINGS)));
        EXPECT_EQ(unflatten(cut) != nullptr, n == full.size());
    }
    // Drains the messages so they do not reach a later check.
    console();
}

// deep_source(FDT_MAX_DEPTH) nests n2 to n32 and reads without a message. One level more fails,
// and each of the 32 enclosing levels prints its child message.
TEST_F(FdtTest, NestingDeeperThan32LevelsIsRefused) {
    fdt_node *root = unflatten(dt_tools::compile(deep_source(FDT_MAX_DEPTH)));
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(console(), "");
    EXPECT_NE(fdt_find_node("n32"), nullptr);
    EXPECT_EQ(unflatten(dt_tools::compile(deep_source(FDT_MAX_DEPTH + 1))), nullptr);
    std::string expected;
    for (unsigned i = 0; i < FDT_MAX_DEPTH; i++)
        expected += "[fdt_unflatten_node] ERROR! Couldn't unflat child node\n";
    EXPECT_EQ(console(), expected + "[fdt_unflatten] Error while unflattening the Device Tree!\n");
}

TEST_F(FdtTest, ReaderStopsWhenThePoolIsExhausted) {
    std::string big = "/dts-v1/;\n/ { big = <";
    for (uint32_t i = 0; i < FDT_NODE_POOL_SIZE / 4; i++)
        big += "0 ";
    big += ">; };\n";
    EXPECT_EQ(unflatten(dt_tools::compile(big)), nullptr);
    EXPECT_EQ(console(), "[fdt_prop_create] prop big: out of memory for data (len = 0x20000)\n"
                         "[fdt_unflatten] Error while unflattening the Device Tree!\n");

    // 4000 empty nodes named node10000 upward exhaust the pool. Which node fails is not fixed, so
    // only the "node1" prefix is checked.
    std::string many = "/dts-v1/;\n/ {\n";
    for (int i = 0; i < 4000; i++)
        many += "node" + std::to_string(10000 + i) + " { };\n";
    many += "};\n";
    EXPECT_EQ(unflatten(dt_tools::compile(many)), nullptr);
    const std::string out = console();
    EXPECT_NE(out.find("[fdt_node_create] node node1"), std::string::npos) << out;
    EXPECT_NE(out.find(": out of memory\n[fdt_unflatten_node] ERROR! Couldn't unflat child node\n"
                       "[fdt_unflatten] Error while unflattening the Device Tree!\n"),
              std::string::npos)
        << out;
}

TEST_F(FdtTest, AllocationsStopShortOfThePoolsEnd) {
    // An allocation must end strictly short of the pool's end. The whole pool or all free bytes
    // fail, one byte less succeeds, and a size of 0 fails. One byte takes FDT_POOL_ALIGN, aligned.
    fdt_pools_reset();
    EXPECT_EQ(fdt_alloc(FDT_NODE_POOL_SIZE), nullptr);
    void *a = fdt_alloc(1);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(fdt_pool_used(), FDT_POOL_ALIGN);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % FDT_POOL_ALIGN, 0u);
    const uint32_t free_bytes = FDT_NODE_POOL_SIZE - fdt_pool_used();
    EXPECT_EQ(fdt_alloc(free_bytes), nullptr);
    EXPECT_NE(fdt_alloc(free_bytes - 1), nullptr);
    EXPECT_EQ(fdt_alloc(0), nullptr);

    // Each of a property's three allocations failing, with its message.
    auto leave_free = [](uint32_t n) {
        fdt_pools_reset();
        ASSERT_NE(fdt_alloc(FDT_NODE_POOL_SIZE - n - FDT_POOL_ALIGN), nullptr);
        ASSERT_NE(fdt_alloc(FDT_POOL_ALIGN - 1), nullptr);
        ASSERT_EQ(FDT_NODE_POOL_SIZE - fdt_pool_used(), n);
    };
    // sizeof(fdt_prop) rounded up to FDT_POOL_ALIGN. For example, 20 bytes at an alignment of 8
    // give 24.
    const uint32_t record = (sizeof(fdt_prop) + FDT_POOL_ALIGN - 1) & ~(FDT_POOL_ALIGN - 1);
    const char data[16] = {};
    struct Case {
        uint32_t free_bytes;
        const char *name;
        const char *message;
    };
    // A property allocates its record, then its name, then its data. In the first case, exactly
    // the record's size is free, so the record fails. In the second, 8 bytes remain after the
    // record for the 10-byte "name-of-8". In the third, the name fits but the 16 data bytes do
    // not.
    const Case cases[] = {
        {uint32_t(sizeof(fdt_prop)), "p", "[fdt_prop_create] prop p: out of memory for node\n"},
        {record + 8, "name-of-8", "[fdt_prop_create] prop name-of-8: out of memory for name\n"},
        {record + 16, "p", "[fdt_prop_create] prop p: out of memory for data (len = 0x10)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        leave_free(c.free_bytes);
        EXPECT_EQ(fdt_prop_create(c.name, data, sizeof data), nullptr);
        EXPECT_EQ(console(), c.message);
    }
    // A node record fails the same way when exactly its size is free.
    leave_free(sizeof(fdt_node));
    EXPECT_EQ(fdt_node_create("n"), nullptr);
    EXPECT_EQ(console(), "[fdt_node_create] node n: out of memory\n");
}

// fdt_node_add and fdt_prop_add take the child first and the parent second. The message order
// shows this.
TEST_F(FdtTest, CallsWithoutTheirRecordsPrintWhatIsMissing) {
    fdt_pools_reset();
    fdt_node *n = fdt_node_create("n");
    fdt_prop *p = fdt_prop_create("p", nullptr, 0);
    ASSERT_NE(p, nullptr);
    // Null data with length 0 is allowed and gives a property without data. Null name, or null
    // data with a nonzero length, fails without a message.
    EXPECT_EQ(fdt_prop_data(p), nullptr);
    EXPECT_EQ(fdt_prop_create(nullptr, "x", 1), nullptr);
    EXPECT_EQ(fdt_prop_create("p", nullptr, 1), nullptr);
    EXPECT_EQ(console(), "");
    EXPECT_EQ(fdt_node_create(nullptr), nullptr);
    EXPECT_EQ(fdt_node_add(nullptr, n), -1);
    EXPECT_EQ(fdt_node_add(n, nullptr), -1);
    EXPECT_EQ(fdt_prop_add(nullptr, n), -1);
    EXPECT_EQ(fdt_prop_add(p, nullptr), -1);
    EXPECT_EQ(console(), "[fdt_node_create] no name given\n"
                         "[fdt_node_add] no child node given\n"
                         "[fdt_node_add] no parent node given\n"
                         "[fdt_prop_add] no prop given\n"
                         "[fdt_prop_add] no parent node given\n");
    FdtRange a, b;
    EXPECT_EQ(fdt_emit(nullptr, &a, &b), -1);
}

TEST_F(FdtTest, PropSetKeepsIdenticalDataAndCopiesChangedData) {
    ASSERT_NE(unflatten(board()), nullptr);
    fdt_node *cpu = fdt_find_node("cpu@0");
    ASSERT_NE(cpu, nullptr);
    fdt_prop *p = fdt_prop_find(cpu, "compatible");
    ASSERT_NE(p, nullptr);
    const uint8_t *old = fdt_prop_data(p);
    const uint32_t used = fdt_pool_used();

    // Identical bytes keep the old data in place and use no pool.
    EXPECT_EQ(fdt_prop_set(cpu, "compatible", "arm,cortex-a7", 14), 0);
    EXPECT_EQ(fdt_prop_data(p), old);
    EXPECT_EQ(fdt_pool_used(), used);

    // The name matches in any case. Changed data gets a new copy, while the old bytes stay
    // unchanged in the pool.
    EXPECT_EQ(fdt_prop_set(cpu, "Compatible", "arm,cortex-a9", 14), 0);
    EXPECT_NE(fdt_prop_data(p), old);
    EXPECT_EQ(memcmp(fdt_prop_data(p), "arm,cortex-a9", 14), 0);
    EXPECT_EQ(memcmp(old, "arm,cortex-a7", 14), 0);
    EXPECT_EQ(p->len, 14u);

    const uint8_t *second = fdt_prop_data(p);
    // A shorter length with the same leading bytes still counts as changed.
    EXPECT_EQ(fdt_prop_set(cpu, "compatible", "arm,cortex-a9", 13), 0);
    EXPECT_NE(fdt_prop_data(p), second);
    EXPECT_EQ(p->len, 13u);

    EXPECT_EQ(fdt_prop_set(cpu, "compatible", nullptr, 0), 0);
    EXPECT_EQ(p->len, 0u);
    EXPECT_EQ(fdt_prop_set(cpu, "compatible", nullptr, 1), -1);
    EXPECT_EQ(fdt_prop_set(nullptr, "compatible", "x", 1), -1);

    // An absent property goes last.
    EXPECT_EQ(fdt_prop_set(cpu, "new-one", "v", 2), 0);
    fdt_prop *last = fdt_prop_first(cpu);
    while (fdt_prop_next(cpu, last))
        last = fdt_prop_next(cpu, last);
    EXPECT_STREQ(fdt_prop_name(last), "new-one");

    // A full pool leaves the property as it was.
    while (fdt_alloc(64))
        ;
    while (fdt_alloc(1))
        ;
    EXPECT_EQ(fdt_prop_set(cpu, "new-one", "w", 2), -1);
    EXPECT_EQ(memcmp(fdt_prop_data(last), "v", 2), 0);
    EXPECT_EQ(console(), "[fdt_prop_set] prop new-one: out of memory for data (len = 0x2)\n");
}

TEST_F(FdtTest, PropSetReplacesTheBlobsBootargs) {
    ASSERT_NE(unflatten(board()), nullptr);
    const char args[] = "console=ttyMSM0,115200n8 root=/dev/mtdblock5 quiet";
    // "BOOTARGS" replaces the existing bootargs, since names match in any case. sizeof args
    // includes the NUL the string property needs.
    ASSERT_EQ(fdt_prop_set(chosen_, "BOOTARGS", args, sizeof args), 0);
    const Bytes out = emit(fdt_anchors.root);
    ASSERT_FALSE(out.empty());
    int status;
    const std::string dts = dt_tools::decompile(out, &status);
    EXPECT_EQ(status, 0);
    const std::string line = std::string("bootargs = \"") + args + "\";";
    EXPECT_NE(dts.find(line), std::string::npos) << dts;
    EXPECT_EQ(dts.find("bootargs"), dts.rfind("bootargs")) << dts;
}

TEST_F(FdtTest, PropRemoveUnlinksTheFirstOfItsName) {
    fdt_node *root = unflatten(board());
    ASSERT_NE(root, nullptr);
    fdt_prop *model = fdt_prop_find(root, "MODEL");
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(fdt_prop_remove(root, "model"), 0);
    // The removed record's links are overwritten with these values.
    EXPECT_EQ(model->link.next, 0xDEADu);
    EXPECT_EQ(model->link.prev, 0xBEEFu);
    EXPECT_EQ(fdt_prop_find(root, "model"), nullptr);
    EXPECT_EQ(fdt_prop_remove(root, "model"), -1);
    const std::string dts = dt_tools::decompile(emit(root));
    EXPECT_EQ(dts.find("model"), std::string::npos);
    EXPECT_NE(dts.find("compatible = \"vek,homegw"), std::string::npos);
}

TEST_F(FdtTest, FindsMatchNamesInAnyCaseInPreOrder) {
    fdt_node *root = unflatten(board());
    ASSERT_NE(root, nullptr);
    struct Case {
        const char *name;
        // Node names match whole, unit address included, in any case. "cpu" does not match
        // "cpu@0", and a trailing space prevents a match.
        const char *found; // null: none
    };
    const Case by_name[] = {
        {"CHOSEN", "chosen"}, {"Memory", "memory"},         {"", ""},
        {"CPU@1", "cpu@1"},   {"nand-parts", "nand-parts"}, {"cpu", nullptr},
        {"chosen ", nullptr},
    };
    for (const Case &c : by_name) {
        SCOPED_TRACE(c.name);
        fdt_node *n = fdt_find_node(c.name);
        if (c.found) {
            ASSERT_NE(n, nullptr);
            EXPECT_STREQ(fdt_node_name(n), c.found);
        } else {
            EXPECT_EQ(n, nullptr);
        }
    }
    // The root's empty name makes "" find the root itself.
    EXPECT_EQ(fdt_find_node(""), root);
    // Each entry of a compatible list must match whole. "qcom,msm", a prefix of "qcom,msm-uartdm",
    // finds nothing.
    const Case by_compatible[] = {
        {"vek,nand_partitions", "nand-parts"},
        {"qcom,msm-uartdm", "serial@78af000"},
        {"arm,cortex-a7", "cpu@0"},
        {"vek,homegw", ""},
        {"qcom,msm", nullptr},
        {"vek,nand_partitions2", nullptr},
    };
    for (const Case &c : by_compatible) {
        SCOPED_TRACE(c.name);
        fdt_node *n = fdt_find_compatible(c.name);
        if (c.found) {
            ASSERT_NE(n, nullptr);
            EXPECT_STREQ(fdt_node_name(n), c.found);
        } else {
            EXPECT_EQ(n, nullptr);
        }
    }
    // A last entry without its NUL still counts only as far as it goes.
    fdt_node *parts = fdt_find_node("nand-parts");
    // 10 bytes: "a", its NUL, then "vek,part" with no NUL inside the length.
    ASSERT_EQ(fdt_prop_set(parts, "compatible", "a\0vek,part", 10), 0);
    EXPECT_EQ(fdt_find_compatible("vek,part"), nullptr);
    EXPECT_EQ(fdt_find_compatible("a"), parts);
}

TEST_F(FdtTest, EmitFailsWhenTheTreeDoesNotFitItsBuffers) {
    // Resets the pools and makes an empty-named root the anchor, so each case starts from an empty
    // tree.
    auto new_root = [] {
        fdt_pools_reset();
        fdt_node *root = fdt_node_create("");
        fdt_anchors.root = root;
        return root;
    };
    static uint8_t zeros[FDT_STRUCT_BUFFER_SIZE];

    // The structure buffer exactly full, then one word more.
    const uint32_t fits = FDT_STRUCT_BUFFER_SIZE - 56 - 8 - FDT_PROP_HEADER - 8;
    fdt_node *root = new_root();
    ASSERT_EQ(fdt_prop_set(root, "p", zeros, fits), 0);
    Bytes out = emit(root);
    ASSERT_EQ(out.size(), FDT_STRUCT_BUFFER_SIZE + 2u);
    EXPECT_NE(dt_tools::decompile(out), "");
    // Its padding takes the room of the final FDT_END.
    root = new_root();
    // fits+1 pads to fits+4, so END_NODE still fits but FDT_END does not, and the node reports.
    ASSERT_EQ(fdt_prop_set(root, "p", zeros, fits + 1), 0);
    EXPECT_TRUE(emit(root).empty());
    EXPECT_EQ(console(), "[fdt_emit_node] Ran out of structure buffer space on node \n");
    root = new_root();
    // fits+9 pads to fits+12, past the room the property itself may take.
    ASSERT_EQ(fdt_prop_set(root, "p", zeros, fits + 9), 0);
    EXPECT_TRUE(emit(root).empty());
    EXPECT_EQ(console(), "[fdt_emit_prop] Ran out of structure buffer space on prop p\n"
                         "[fdt_emit_node] fdt_emit_prop() failed for property p on node \n");

    root = new_root();
    // Two children with 40000-character names overrun the structure buffer. The message names the
    // long node, not the root.
    std::string long_name(40000, 'n');
    fdt_node *a = fdt_node_create(long_name.c_str());
    fdt_node *b = fdt_node_create(long_name.c_str());
    fdt_node_add(a, root);
    fdt_node_add(b, root);
    EXPECT_TRUE(emit(root).empty());
    EXPECT_TRUE(console() ==
                "[fdt_emit_node] Ran out of structure buffer space on node " + long_name + "\n");

    root = new_root();
    // 300 properties without data have distinct names 100p... to 399p..., each 251 bytes with its
    // NUL. They run out the name buffer rather than the structure. 361p is the 262nd name.
    std::string prop_name(250, 'p');
    for (int i = 0; i < 300; i++) {
        prop_name.replace(0, 3, std::to_string(100 + i));
        ASSERT_EQ(fdt_prop_add(fdt_prop_create(prop_name.c_str(), nullptr, 0), root), 0);
    }
    EXPECT_TRUE(emit(root).empty());
    const std::string messages = console();
    EXPECT_NE(messages.find("[fdt_emit_prop] Ran out of property name buffer space on prop 361p"),
              std::string::npos)
        << messages;
}

TEST_F(FdtTest, EmitToCopiesTheBlobOnlyWhenItFitsItsRoom) {
    const Bytes in = board();
    ASSERT_NE(unflatten(in), nullptr);
    const Bytes expected = emit(fdt_anchors.root);
    // Read from the area it is then written over, as the hand-over does.
    Bytes area(expected.size() + 8, 0xA5);
    memcpy(area.data(), in.data(), in.size());
    // Null anchor pointers are accepted.
    fdt_node *root = fdt_unflatten(area.data(), uint32_t(in.size()), nullptr, nullptr, nullptr);
    ASSERT_NE(root, nullptr);
    const Bytes before = area;
    // With one byte too little room, nothing in the area changes.
    EXPECT_EQ(fdt_emit_to(root, area.data(), uint32_t(expected.size() - 1)), -1);
    EXPECT_EQ(area, before);
    char message[128];
    snprintf(message, sizeof message,
             "[fdt_emit_to] Blob of 0x%zX bytes exceeds the 0x%zX bytes it may take\n",
             expected.size(), expected.size() - 1);
    EXPECT_EQ(console(), message);
    EXPECT_EQ(fdt_emit_to(root, area.data(), uint32_t(expected.size())), int32_t(expected.size()));
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), area.begin()));
    // An exact fit returns the blob's size and leaves the byte after it alone.
    EXPECT_EQ(area[expected.size()], 0xA5);
    EXPECT_EQ(fdt_emit_to(nullptr, area.data(), 0x10000), -1);
}

TEST_F(FdtTest, EmitLeavesTheTreeAsItWas) {
    fdt_node *root = unflatten(board());
    ASSERT_NE(root, nullptr);
    const uint32_t used = fdt_pool_used();
    // Emitting twice gives the same bytes and takes nothing from the pool.
    const Bytes first = emit(root);
    const Bytes second = emit(root);
    EXPECT_EQ(first, second);
    EXPECT_EQ(fdt_pool_used(), used);
    // A subtree emits as a tree of its own.
    const std::string dts = dt_tools::decompile(emit(fdt_find_node("cpus")));
    EXPECT_NE(dts.find("cpu@1 {"), std::string::npos) << dts;
    EXPECT_EQ(dts.find("soc"), std::string::npos) << dts;
}

} // namespace
