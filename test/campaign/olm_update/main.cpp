// The boot loader's update paths as random sequences, in process on the
// simulated board: updates of both copies and of one (mtd2d) with the same
// or a newer image, record uploads, kernel slot uploads and the CHECK that
// puts the file system's trailer in, power cuts at random operations (each
// followed by a start through the first stage's check of both copies and the
// loader's start-up repair, which may be cut again), grown bad blocks, and
// the retries a user makes after a restart or in the same session.
#include <campaign/campaign.h>

#include <bootrec/boot_records.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include <sys/wait.h>
#include <unistd.h>

#include "board/sim/first_stage.h"
#include "board/sim/nand_direct.h"
#include "board/sim/sim.h"
#include "core/queue.h"
#include "board/board.h"
#include "drivers/serial.h"
#include "firststage/first_stage.h"
#include "image/fit.h"
#include "image/tests/fit_feed.h"
#include "image/tests/fit_images.h"
#include "store/config.h"
#include "store/failsafe.h"
#include "store/flash.h"
#include "store/env.h"
#include "store/spare_rewrite.h"
#include "store/vrex.h"
#include "core/crc32.h"
#include "image/kernel_image.h"
#include "store/tests/config_area.h"
#include "tests/sim_reset.h"
#include "tests/update_fixture.h"

namespace {

using campaign::Json;
using campaign::Verdict;
using olm::sim::NandChip;
using update_fixture::Bytes;

// The boot partition, the store (from 0x2C0000) and kernel slot A.
constexpr uint32_t BLOCKS = 96;
constexpr uint32_t STORE_BLOCKS = 8;
constexpr uint32_t SLOT = 0xB00000; // row 1 of the factory block
// The usual layout: the file system right behind the kernel, so the CHECK
// rewrites the trailer's block through a spare.
const update_fixture::TrailerLayout SLOT_LAYOUT{"", 0x3F000, 0x3F000 + 32, true, 4};
constexpr uint32_t SLOT_WINDOW = 4 * NandChip::BLOCK_SIZE;
// The bytes a slot upload sends: the kernel and the file system, whole pages.
constexpr uint32_t SLOT_UPLOAD =
    (0x3F000 + 32 + update_fixture::FS_LENGTH + NandChip::PAGE_SIZE - 1) / NandChip::PAGE_SIZE *
    NandChip::PAGE_SIZE;
constexpr uint32_t SLOT_VERSIONS = 6;
constexpr uint32_t PAGE = NandChip::PAGE_SIZE;
constexpr uint32_t COPY0 = OLM_COPY0_BASE, COPY1 = OLM_COPY1_BASE;
constexpr uint32_t FIRST_VERSION = 11581;

// The newest image a sequence may upload: one newer per update step.
constexpr uint32_t LAST_VERSION = FIRST_VERSION + 24;

// What every sequence starts from, made once before the runs are forked off:
// the factory's area, the boot partition, the update images.
struct Prepared {
    Bytes factory;
    Bytes partition;
    std::map<uint32_t, Bytes> blobs; // by load ^ version << 1
    std::vector<std::pair<Bytes, Bytes>> slots; // each slot image, without and with its trailer
};
Prepared prepared;

void prepare() {
    dt_tools::ScratchDir dir;
    prepared.factory = update_fixture::factory_area(false, STORE_BLOCKS).bytes;
    for (uint32_t v = 0; v < SLOT_VERSIONS; v++)
        prepared.slots.push_back(update_fixture::trailer_slot(SLOT_LAYOUT, v));
    prepared.partition =
        update_fixture::boot_partition(FIRST_VERSION, COPY0, prepared.factory, prepared.factory);
    for (uint32_t v = FIRST_VERSION; v <= LAST_VERSION; v++) {
        const Bytes image = update_fixture::loader_image(v);
        for (uint32_t load : {COPY0, COPY1})
            prepared.blobs[load ^ v << 1] = fit_images::make(
                {{"olm@1", uint32_t(image.size()), load, "nand", "crc32", image}}, dir.file(""));
    }
}

struct Device {
    std::unique_ptr<NandChip> chip;
    Bytes factory; // the factory's area
    Bytes outside; // every byte of the chip but the two copies, as at the start
    uint32_t version = FIRST_VERSION; // of the last image uploaded whole
    std::map<uint8_t, std::string> records; // uploaded whole
    bool down = false;
    // No record upload was cut since the last update of both copies that
    // went through: the area holds nothing but whole records.
    bool clean = true;
    // The slot image uploaded last whole, and whether the slot holds it (as
    // uploaded or with its trailer) since: no upload of it was cut or failed.
    uint32_t slot_version = 0;
    bool slot_whole = true;
};

Bytes chip_bytes(NandChip &chip, uint32_t at, uint32_t n) {
    Bytes out(n);
    for (uint32_t a = 0; a < n; a += PAGE)
        chip.read_page((at + a) / PAGE, out.data() + a, nullptr);
    return out;
}

// The pages no step writes: outside the two loader copies, the store and
// the slot's window. Data and spare bytes as stored.
bool outside_copy(uint32_t page) {
    const uint32_t at = page * PAGE;
    const uint32_t store = config_area::default_rows[3].start;
    return (at < COPY1 || at >= COPY0 + OLM_COPY_SIZE) &&
           (at < store || at >= store + STORE_BLOCKS * NandChip::BLOCK_SIZE) &&
           (at < SLOT || at >= SLOT + SLOT_WINDOW);
}

Bytes outside_copies(NandChip &chip) {
    Bytes out;
    for (uint32_t p = 0; p < chip.pages(); p++)
        if (outside_copy(p))
            out.insert(out.end(), chip.raw(p), chip.raw(p) + NandChip::RAW_PAGE);
    return out;
}

bool outside_unchanged(NandChip &chip, const Bytes &before) {
    size_t at = 0;
    for (uint32_t p = 0; p < chip.pages(); p++) {
        if (!outside_copy(p))
            continue;
        if (std::memcmp(chip.raw(p), before.data() + at, NandChip::RAW_PAGE) != 0)
            return false;
        at += NandChip::RAW_PAGE;
    }
    return true;
}

// What the first stage finds in the copy at base. Its digests are the
// slowest part of a run, and most copies it sees are one of a few (the old
// image, the new one): the last checks are kept with the bytes they saw.
firststage::CopyCheck copy_check(NandChip &chip, uint32_t base) {
    static std::vector<std::pair<std::vector<uint8_t>, firststage::CopyCheck>> seen;
    std::vector<uint8_t> bytes = olm::sim::first_stage_read(chip, base, OLM_COPY_SIZE);
    for (const auto &[b, c] : seen)
        if (b == bytes)
            return c;
    const firststage::CopyCheck c =
        firststage::check_image(bytes.data(), bytes.size(), VERSION_TAG_OFFSET_OLM);
    if (seen.size() == 6)
        seen.erase(seen.begin());
    seen.emplace_back(std::move(bytes), c);
    return c;
}

// The first stage's check of both copies and the loader started from the
// one it picks (the higher version, copy 0 at the same): the copy's base, or
// 0 when none verifies.
uint32_t restart(Device &d, int64_t cut) {
    d.chip->power_on();
    sim_board_reset();
    const firststage::CopyCheck c0 = copy_check(*d.chip, COPY0), c1 = copy_check(*d.chip, COPY1);
    if (!c0.verified && !c1.verified)
        return 0;
    const uint32_t base = c0.verified && (!c1.verified || c0.version >= c1.version) ? COPY0 : COPY1;
    olm::sim::nand_attach(d.chip.get());
    olm::flash_current_device = olm::get_flash_device(olm::FLASH_TYPE_NAND);
    const BootInfoRecord r = config_area::boot_info(base == COPY1, c0.verified, c1.verified);
    std::memcpy(olm::phys_to_virt(BOOT_INFO_RECORD_PHYS), &r, sizeof r);
    olm::single_copy_flag = 0;
    if (cut >= 0)
        d.chip->power_cut_after(uint64_t(cut));
    olm::config_select();
    olm::EnvInit();
    olm::spare_rewrite_at_start();
    std::printf("%sstarted copy 0x%x (verified %d %d)\n", olm::sim::console_take_output().c_str(),
                base, c0.verified, c1.verified);
    d.down = !d.chip->powered();
    if (!d.down)
        d.chip->power_on(); // no cut left pending
    return base;
}

const Bytes &blob_for(uint32_t load, uint32_t version) {
    return prepared.blobs.at(load ^ version << 1);
}

// The invariants that hold at every moment, the power on or off.
Verdict always(Device &d) {
    // What the chip holds, read as at the next power-on.
    d.chip->power_on();
    const firststage::CopyCheck c0 = copy_check(*d.chip, COPY0), c1 = copy_check(*d.chip, COPY1);
    if (!c0.verified && !c1.verified)
        return Verdict::fail("no copy the first stage starts");
    const Bytes block(d.factory.begin(), d.factory.begin() + PAGE);
    bool block_whole = false;
    for (uint32_t base : {COPY0, COPY1}) {
        const Bytes page = chip_bytes(*d.chip, config_area::area_start(base), PAGE);
        block_whole |= page == block;
    }
    if (!block_whole)
        return Verdict::fail("the configuration block whole in no area");
    if (!outside_unchanged(*d.chip, d.outside))
        return Verdict::fail("a block outside the loader copies changed");
    return Verdict::pass();
}

// After a start: every record uploaded whole, and the factory's, listed as
// they were.
Verdict records_kept(Device &d, bool started) {
    const std::string factory(reinterpret_cast<const char *>(d.factory.data()) + PAGE, 4 + 22);
    if (update_fixture::listed_record(4) != factory)
        return Verdict::fail("the factory's record lost");
    for (const auto &[type, bytes] : d.records)
        if (update_fixture::listed_record(type) != bytes)
            return Verdict::fail("record type " + std::to_string(type) + " lost");
    // The room of cut records comes back with an update of both copies.
    if (started && d.clean && olm::config_cut_pages() != 0)
        return Verdict::fail("pages of cut records left after an update of both copies");
    if (started && d.slot_whole) {
        // A start has settled any CHECK a cut left: the slot as uploaded or
        // with its trailer, no rewrite record, the kernel loads.
        const Bytes now = chip_bytes(*d.chip, SLOT, SLOT_WINDOW);
        const auto &[plain, with_trailer] = prepared.slots[d.slot_version];
        if (now != plain && now != with_trailer)
            return Verdict::fail("the slot is neither its image nor the image with its trailer");
        uint8_t record[64];
        uint32_t n;
        if (olm::VREX_Read(olm::SPARE_REWRITE_ID, record, sizeof record, &n) != -ENOENT)
            return Verdict::fail("a block rewrite record left after a start");
        if (olm::load_kernel_from_flash(SLOT) != update_fixture::KERNEL_ENTRY)
            return Verdict::fail("the slot's kernel does not load");
    }
    return Verdict::pass();
}

// Room for a one-page record whenever the area has an erased page besides
// the one each cut record keeps erased behind its written pages and those
// whose program failed in this session (an update of both copies gives a cut
// record's pages back as well, see records_kept).
// The upload is tried in a child of its own, on a copy of the chip.
Verdict room() {
    const uint32_t cut = olm::config_cut_pages();
    uint32_t erased = 0, kept = 0;
    for (uint32_t p = 0; p < olm::MAX_KESTRIN_CONFIGS; p++) {
        erased += olm::flash_bytes_erased(olm::config_area_copy() + p * PAGE, PAGE) &&
                  !(olm::config_spoiled_pages() >> p & 1);
        kept += (cut >> p & 1) && !(cut >> (p + 1) & 1);
    }
    if (erased <= kept)
        return Verdict::pass();
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        // A type no step uploads.
        const std::string record = {char(1), char(6), 0, 4, 'r', 'o', 'o', 'm'};
        olm::sim::console_take_output();
        update_fixture::upload_record(record);
        _exit(olm::sim::console_take_output().find("Len exceed") == std::string::npos ? 0 : 1);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child)
        return Verdict::fail("the room probe did not run");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return Verdict::fail("no room for a one-page record, " + std::to_string(erased) +
                             " pages erased, " + std::to_string(kept) + " kept by cut records");
    return Verdict::pass();
}

Verdict run(const Json &steps) {
    Device d;
    d.chip = NandChip::in_memory(BLOCKS);
    d.factory = prepared.factory;
    update_fixture::put(*d.chip, 0, prepared.partition);
    update_fixture::put(*d.chip, SLOT, prepared.slots[0].first);
    d.outside = outside_copies(*d.chip);
    d.chip->reset_counters();
    if (!restart(d, -1))
        return Verdict::fail("the device does not start");
    size_t index = 0;
    for (const Json &s : steps) {
        const std::string op = s["op"];
        const std::string at = "step " + std::to_string(index++) + " " + s.dump() + ": ";
        const int64_t cut = s.value("cut", int64_t(-1));
        // A cut device starts again before anything else, once uncut.
        if (d.down && op != "restart" && !restart(d, -1))
            return Verdict::fail(at + "no copy starts before the step");
        if (op == "restart") {
            if (!restart(d, cut))
                return Verdict::fail(at + "no copy starts");
        } else if (op == "grow_bad") {
            d.chip->fail_program_page(COPY1 / PAGE +
                                      uint32_t(s["page"]) % (2 * OLM_COPY_SIZE / PAGE));
        } else if (op == "update") {
            const std::string kind = s["kind"];
            const uint32_t version = s["newer"] ? std::min(d.version + 1, LAST_VERSION) : d.version;
            const uint32_t load = kind == "single1" ? COPY1 : COPY0;
            const Bytes &blob = blob_for(load, version);
            if (cut >= 0)
                d.chip->power_cut_after(uint64_t(cut));
            olm::single_copy_flag = kind != "both";
            fit_test::fit_feed(blob.data(), blob.size());
            const int r = olm::fit_check_image() ? olm::fit_write_images() : -1;
            std::printf("%s%s result %d\n", olm::sim::console_take_output().c_str(), at.c_str(), r);
            d.down = !d.chip->powered();
            if (!d.down) {
                d.chip->power_on();
                if (r == 1) {
                    // What was reported written is there, byte for byte as
                    // its image (the first stage checks its digest).
                    for (uint32_t base : {COPY0, COPY1}) {
                        if (kind == "single0" && base != COPY0)
                            continue;
                        if (kind == "single1" && base != COPY1)
                            continue;
                        const firststage::CopyCheck c = copy_check(*d.chip, base);
                        if (!c.verified || c.version != version)
                            return Verdict::fail(at + "reported written, copy 0x" +
                                                 std::to_string(base) + " is not the image");
                    }
                    d.version = version;
                    d.clean |= kind == "both";
                }
            }
        } else if (op == "slot") {
            // A kernel slot upload over FTP: what a cut rewrite left is
            // settled, the window erased, the image's bytes stored.
            const uint32_t version =
                s["newer"] ? std::min(d.slot_version + 1, SLOT_VERSIONS - 1) : d.slot_version;
            const Bytes &image = prepared.slots[version].first;
            if (cut >= 0)
                d.chip->power_cut_after(uint64_t(cut));
            olm::spare_rewrite_settle();
            int r = olm::flash_erase_range(SLOT, SLOT + SLOT_WINDOW) == 0;
            if (r) {
                olm::flash_window_set(SLOT, SLOT + SLOT_WINDOW - 1);
                r = olm::flash_window_store(image.data(), SLOT_UPLOAD);
            }
            std::printf("%s%s result %d\n", olm::sim::console_take_output().c_str(), at.c_str(), r);
            d.down = !d.chip->powered();
            d.slot_whole = false;
            if (!d.down) {
                d.chip->power_on();
                if (r == 1) {
                    if (chip_bytes(*d.chip, SLOT, SLOT_WINDOW) != image)
                        return Verdict::fail(at + "reported stored, the slot is not the image");
                    d.slot_version = version;
                    d.slot_whole = true;
                }
            }
        } else if (op == "check") {
            const auto &[plain, with_trailer] = prepared.slots[d.slot_version];
            const bool was_plain = chip_bytes(*d.chip, SLOT, SLOT_WINDOW) == plain;
            if (cut >= 0)
                d.chip->power_cut_after(uint64_t(cut));
            const uint32_t crc = olm::flash_window_check(SLOT, SLOT + SLOT_WINDOW);
            std::printf("%s%s crc 0x%x\n", olm::sim::console_take_output().c_str(), at.c_str(),
                        crc);
            d.down = !d.chip->powered();
            if (!d.down) {
                d.chip->power_on();
                if (d.slot_whole && chip_bytes(*d.chip, SLOT, SLOT_WINDOW) != with_trailer)
                    return Verdict::fail(at +
                                         "checked, the slot is not the image with its trailer");
                if (d.slot_whole && was_plain &&
                    crc != olm::crc32_range(plain.data(), plain.data() + SLOT_WINDOW))
                    return Verdict::fail(at + "checked, not the slot's CRC");
            }
        } else if (op == "record") {
            const uint8_t type = uint8_t(s["type"]);
            const uint32_t pages = s["pages"];
            const uint32_t len = pages * PAGE - 4 - 64;
            std::string record = {char(1), char(type), char(len >> 8), char(len & 0xFF)};
            for (uint32_t i = 0; i < len; i++)
                record.push_back(char('a' + (i + type) % 26));
            if (cut >= 0)
                d.chip->power_cut_after(uint64_t(cut));
            const bool had = d.records.count(type) != 0;
            const int r = update_fixture::upload_record(record);
            const std::string said = olm::sim::console_take_output();
            std::printf("%s%s result %d\n", said.c_str(), at.c_str(), r);
            d.down = !d.chip->powered();
            // A cut or a failed program (a grown bad block) may leave a
            // record cut in the area.
            d.clean &= !d.down && r != 0;
            if (!d.down) {
                d.chip->power_on();
                if (r != 0 && had)
                    return Verdict::fail(at + "a type stored twice");
                // A failed program leaves nothing the walk or a mirror takes
                // for the record, so that it can be uploaded again. Listed
                // may be one a cut upload stored (refused as present) or one
                // stored in the running copy but not mirrored into the copy
                // that starts.
                if (r == 0 && !had && !update_fixture::listed_record(type).empty() &&
                    said.find("vorhanden") == std::string::npos &&
                    said.find("not in the copy that starts") == std::string::npos)
                    return Verdict::fail(at + "a record whose upload failed is listed");
                if (r != 0)
                    d.records[type] = record;
            }
        }
        Verdict v = always(d);
        if (!v.ok)
            return Verdict::fail(at + v.what);
        if (!d.down && (op == "restart" || op == "record")) {
            v = records_kept(d, op == "restart");
            if (!v.ok)
                return Verdict::fail(at + v.what);
        }
        if (!d.down) {
            v = room();
            if (!v.ok)
                return Verdict::fail(at + v.what);
        }
    }
    if (!restart(d, -1))
        return Verdict::fail("no copy starts at the end");
    Verdict v = records_kept(d, true);
    if (v.ok)
        v = room();
    return v.ok ? always(d) : Verdict::fail("at the end: " + v.what);
}

Json generate(uint64_t seed) {
    campaign::Rng rng(seed);
    Json steps = Json::array();
    const int n = int(rng.range(4, 14));
    static const char *const kinds[] = {"both", "both", "single0", "single1"};
    static const uint8_t types[] = {1, 2, 3, 5, 7, 9};
    for (int i = 0; i < n; i++) {
        const uint64_t pick = rng.below(100);
        Json s;
        if (pick < 34) {
            s = {{"op", "update"}, {"kind", rng.pick(kinds)}, {"newer", rng.chance(50)}};
            if (rng.chance(45))
                s["cut"] = rng.range(0, 330);
        } else if (pick < 58) {
            s = {{"op", "record"}, {"type", rng.pick(types)}, {"pages", rng.range(1, 3)}};
            if (rng.chance(40))
                s["cut"] = rng.range(0, 2);
        } else if (pick < 66) {
            s = {{"op", "slot"}, {"newer", rng.chance(60)}};
            if (rng.chance(40))
                s["cut"] = rng.range(0, 3 + SLOT_UPLOAD / PAGE);
        } else if (pick < 74) {
            // The rewrite through a spare: about 200 operations.
            s = {{"op", "check"}};
            if (rng.chance(50))
                s["cut"] = rng.range(0, 220);
        } else if (pick < 87) {
            s = {{"op", "restart"}};
        } else {
            s = {{"op", "grow_bad"}, {"page", rng.range(0, 2 * OLM_COPY_SIZE / PAGE - 1)}};
        }
        steps.push_back(s);
        // A cut: the start after it, itself cut now and then, up to three in
        // a row.
        if (s.contains("cut"))
            for (int k = 0; k < 2 && rng.chance(30); k++)
                steps.push_back(
                    {{"op", "restart"}, {"cut", rng.range(0, s["op"] == "check" ? 200 : 3)}});
    }
    return steps;
}

std::vector<Json> simplify(const Json &step) {
    std::vector<Json> out;
    if (step.contains("cut")) {
        Json s = step;
        s.erase("cut");
        out.push_back(s);
        if (step["cut"].get<int64_t>() > 0) {
            s = step;
            s["cut"] = step["cut"].get<int64_t>() / 2;
            out.push_back(s);
        }
    }
    if (step.value("newer", false)) {
        Json s = step;
        s["newer"] = false;
        out.push_back(s);
    }
    if (step.contains("pages") && step["pages"].get<int>() > 1) {
        Json s = step;
        s["pages"] = 1;
        out.push_back(s);
    }
    return out;
}

} // namespace

int main(int argc, char **argv) {
    prepare();
    campaign::Area area;
    area.name = "olm_update";
    area.generate = generate;
    area.run = run;
    area.simplify = simplify;
    area.timeout_s = 120;
    return campaign::main(area, argc, argv);
}
