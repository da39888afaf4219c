// Writes the seed corpora of olm_store_scan_fuzz and olm_env_names_fuzz from
// stores the store's own code wrote on the simulated chip.
//   olm_store_fuzz_seeds STORE_DIR ENV_NAMES_DIR
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "board/sim/sim.h"
#include "core/loader.h"
#include "drivers/serial.h"
#include "store/env.h"
#include "store/fuzz/store_chip.h"
#include "store/vrex.h"

namespace {

using namespace olm;

// Any failure to open, write all bytes or close the file stops the program with status 1, so a
// seed directory is never left with a short file and a zero exit.
void save(const std::string &path, const std::vector<uint8_t> &bytes) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || fclose(f) != 0) {
        fprintf(stderr, "cannot write %s\n", path.c_str());
        exit(1);
    }
}

// Letters cycle in steps of 7 (coprime with 26), shifted by the seed and by one more every 97
// bytes, so long values do not repeat every 26 bytes; seed 1 gives 'n' at 0 and 'r' at 97.
std::string text(size_t n, uint32_t seed) {
    std::string s(n, ' ');
    for (size_t i = 0; i < n; i++)
        s[i] = char('a' + (i * 7 + seed * 13 + i / 97) % 26);
    return s;
}

// Each Store builds a new empty chip, optionally marks one block factory-bad before the store
// attaches, and detaches everything on destruction, so the scoped blocks in main each start from a
// blank chip.
struct Store {
    store_chip::Layout layout;
    // Members initialize in declaration order, so layout already exists when build receives it.
    sim::NandChip *chip = store_chip::build(layout, nullptr, 0);
    explicit Store(int bad_block = -1) {
        if (bad_block >= 0)
            chip->make_factory_bad(uint32_t(bad_block));
        store_chip::attach(chip, layout);
        EnvInit();
    }
    ~Store() {
        vrex_attach_device(nullptr);
        sim::nand_attach(nullptr);
    }
    // The write's status is ignored; an empty value removes the ID.
    void put(uint32_t id, const std::string &v) {
        VREX_Write(id, reinterpret_cast<const uint8_t *>(v.data()), uint32_t(v.size()));
    }
    // The seed: the header (ID to write, its length in 16-byte units, read
    // chunk), then the partition's pages.
    std::vector<uint8_t> seed(uint32_t id, uint8_t units, uint8_t chunk) {
        // The fuzz target adds 1 back to the 16-bit ID, so 0x188 is stored as 0x87 0x01; a chunk
        // byte c reads 64*(1+c%64) bytes, 63 giving 4096.
        std::vector<uint8_t> out{uint8_t(id - 1), uint8_t((id - 1) >> 8), units, chunk};
        std::vector<uint8_t> pages = store_chip::dump(*chip, layout);
        out.insert(out.end(), pages.begin(), pages.end());
        return out;
    }
    std::vector<uint8_t> value(uint32_t id) {
        VrexReadState st{};
        std::vector<uint8_t> out, buf(4096);
        for (;;) {
            uint32_t n = uint32_t(buf.size());
            // A read error and the end of the value both stop the loop, so only the bytes read
            // before either are returned.
            if (VREX3_NAND_Read(&vrex_handle, &st, id, buf.data(), &n) != 0 || n == 0)
                break;
            out.insert(out.end(), buf.begin(), buf.begin() + n);
        }
        VREX3_NAND_ReadEnd(&vrex_handle, &st);
        return out;
    }
};

std::vector<uint8_t> record(uint32_t id, const std::string &name) {
    // ID big-endian, then the name, its NUL and zero padding to four bytes: 0x188 "maca" takes
    // 4+4+1 bytes, padded to 12.
    std::vector<uint8_t> r{uint8_t(id >> 24), uint8_t(id >> 16), uint8_t(id >> 8), uint8_t(id)};
    r.insert(r.end(), name.begin(), name.end());
    r.push_back(0);
    while (r.size() % 4)
        r.push_back(0);
    return r;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s STORE_DIR ENV_NAMES_DIR\n", argv[0]);
        return 2;
    }
    const std::string store_dir = argv[1], names_dir = argv[2];
    store_chip::board_ready();
    {
        Store s;
        save(store_dir + "/erased_then_write", s.seed(0x188, 1, 0));
    }
    std::vector<uint8_t> table;
    {
        Store s;
        sys_setenv("maca", "00:04:0E:FF:FF:01");
        sys_setenv("kernel_args", text(300, 1).c_str());
        sys_setenv("firmware_info", text(3000, 2).c_str());
        // The name table is taken while this store is still attached.
        table = s.value(ENV_NAMETABLE_ID);
        save(store_dir + "/environment", s.seed(0x189, 2, 3));
    }
    {
        Store s;
        s.put(0x300, text(9000, 3)); // over several pages
        s.put(0x301, text(20, 4));
        s.put(0x301, ""); // removed again
        save(store_dir + "/pages_and_removal", s.seed(0x301, 4, 63));
    }
    {
        Store s;
        for (uint32_t i = 0; i < 24; i++)
            s.put(0x310 + i % 3, text(2500, i)); // old revisions
        save(store_dir + "/rewritten", s.seed(0x311, 0, 1));
    }
    {
        Store s(3);
        s.put(0x320, text(4000, 5));
        // 255 units ask for a 4080-byte write over the store with block 3 bad.
        save(store_dir + "/factory_bad_block", s.seed(0x320, 255, 7));
    }

    save(names_dir + "/builtin_as_stored", table);
    std::vector<uint8_t> custom;
    for (auto [id, name] : std::initializer_list<std::pair<uint32_t, const char *>>{
             {0x188, "maca"}, {0x400, "own_name"}, {0, "id_zero"}, {0x401, ""}, {0x402, "MACA"}}) {
        std::vector<uint8_t> r = record(id, name);
        custom.insert(custom.end(), r.begin(), r.end());
    }
    save(names_dir + "/custom_rows", custom);
    // With its NUL, the 63-byte name fills 64 bytes and the 64-byte one exceeds them.
    std::vector<uint8_t> edges = record(0x410, std::string(63, 'n'));
    std::vector<uint8_t> too_long = record(0x411, std::string(64, 'o'));
    edges.insert(edges.end(), too_long.begin(), too_long.end());
    std::vector<uint8_t> cut = record(0x412, "cut_off");
    // Dropping the last four of twelve bytes leaves the ID and "cut_" with no terminator.
    edges.insert(edges.end(), cut.begin(), cut.end() - 4);
    save(names_dir + "/name_lengths_and_cut_record", edges);
    return 0;
}
