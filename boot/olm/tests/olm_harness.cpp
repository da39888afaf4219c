// olm_harness: one loader call on the simulated board, for tests that drive
// the loader's pieces as a process against real tools. It starts the board
// as olm_sim would (NAND chip file, back-end, chip, files in RAM), runs the
// start-up steps that open the configuration block and the environment,
// then the one command; the console goes to standard output. Exit status 0
// when the command succeeded, else 1.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "board/board.h"
#include "board/sim/board_options.h"
#include "board/sim/sim.h"
#include "core/rt.h"
#include "drivers/nand_driver.h"
#include "drivers/serial.h"
#include "image/fdt.h"
#include "image/fit.h"
#include "image/tests/fit_feed.h"
#include "core/loader.h"
#include "core/queue.h"
#include "image/kernel_image.h"
#include "store/config.h"
#include "store/config_format.h"
#include "store/env.h"
#include "store/flash.h"

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

void usage() {
    ::fprintf(
        stderr,
        "usage: olm_harness [options] COMMAND ARGS...\n"
        "  --nand=FILE            the NAND chip file (default: an erased chip in memory)\n"
        "  --nand-blocks=N        erase blocks of the chip (default 1024)\n"
        "  --nand-backend=B       driver (default) or direct\n"
        "  --nand-chip=C          %s\n"
        "  --ram-load=ADDR,FILE   put FILE's bytes into RAM at physical ADDR before the start\n"
        "                         (repeatable; later loads overwrite earlier ones)\n"
        "  --nand-power-cut=N     power goes off after N more programs or erases (status 67)\n"
        "commands:\n"
        "  fdt-roundtrip IN OUT   read the device tree blob IN, write it out again to OUT\n"
        "  kernel-load [--check-only] IMAGE OUTDIR\n"
        "                         load the kernel image from the load buffer; each record's\n"
        "                         bytes to OUTDIR/load-0xADDR.bin; last line \"result 0x...\"\n"
        "  window-check START END the flash window check: \"crc 0x...\"\n"
        "  flash-erase START END  erase the range through the flash task\n"
        "  fit-update FILE [--single]\n"
        "                         an update image through the collector, its check and the\n"
        "                         writer (--single: one copy only); last line \"result N\"\n",
        olm::sim::nand_profile_names().c_str());
}

bool read_file(const char *path, std::vector<uint8_t> *bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

bool write_file(const char *path, const std::vector<uint8_t> &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    return bool(out);
}

// The blob read into the tree and emitted again: the structure bytes, then
// the strings bytes, as the hand-over writes them.
bool fdt_roundtrip(char **args) {
    std::vector<uint8_t> in;
    if (!read_file(args[0], &in) || in.size() > UINT32_MAX) {
        ::fprintf(stderr, "olm_harness: cannot read %s\n", args[0]);
        return false;
    }
    olm::fdt_node *root =
        olm::fdt_unflatten(in.data(), uint32_t(in.size()), nullptr, nullptr, nullptr);
    olm::FdtRange structure, strings;
    if (!root || olm::fdt_emit(root, &structure, &strings) != 0)
        return false;
    std::vector<uint8_t> out(structure.data, structure.data + structure.size);
    out.insert(out.end(), strings.data, strings.data + strings.size);
    olm::printf("fdt pool 0x%x struct 0x%x strings 0x%x\n", olm::fdt_pool_used(), structure.size,
                strings.size);
    if (!write_file(args[1], out)) {
        ::fprintf(stderr, "olm_harness: cannot write %s\n", args[1]);
        return false;
    }
    return true;
}

bool number(const char *text, uint32_t *value) {
    char *end;
    unsigned long v = strtoul(text, &end, 0);
    *value = uint32_t(v);
    return *text && !*end && v <= UINT32_MAX;
}

// Writes what each record of the image put into RAM (its length, or the
// unpacked length of a compressed record) to OUTDIR/load-0xADDR.bin.
bool dump_loaded(const std::vector<uint8_t> &img, const char *outdir) {
    const uint32_t magic = olm::kernel_le32(img.data());
    const bool compressed = magic == olm::KERNEL_MAGIC_LZMA_FDT ||
                            magic == olm::KERNEL_MAGIC_LZMA || magic == olm::KERNEL_MAGIC_LZMA_BOOT;
    for (size_t at = 4; at + 8 <= img.size();) {
        const uint32_t length = olm::kernel_le32(&img[at]),
                       address = olm::kernel_le32(&img[at + 4]);
        if (length == 0)
            return true;
        uint32_t n = length;
        if (compressed && at + 8 + 12 <= img.size())
            n = olm::kernel_le32(&img[at + 8 + 8]);
        auto *p = static_cast<const uint8_t *>(olm::phys_to_virt(address));
        char name[64];
        ::snprintf(name, sizeof name, "/load-0x%08x.bin", address);
        if (!write_file((std::string(outdir) + name).c_str(), std::vector<uint8_t>(p, p + n)))
            return false;
        at += 8 + size_t(length) + 4;
    }
    return true;
}

// The image is put into the load buffer, as an upload would leave it.
bool kernel_load(char **args) {
    const bool check_only = args[2] != nullptr;
    if (check_only && strcmp(args[0], "--check-only") != 0)
        return false;
    const char *image = args[check_only ? 1 : 0], *outdir = args[check_only ? 2 : 1];
    std::vector<uint8_t> img;
    if (!read_file(image, &img) || img.size() < 4 || img.size() > olm::KERNEL_LOAD_BUFFER_SIZE) {
        ::fprintf(stderr, "olm_harness: cannot read %s into the load buffer\n", image);
        return false;
    }
    auto *buffer = static_cast<uint8_t *>(olm::phys_to_virt(olm::KERNEL_LOAD_BUFFER));
    memcpy(buffer, img.data(), img.size());
    const uint32_t r = olm::kernel_image_load(buffer, uint32_t(img.size()), check_only);
    olm::printf("\nresult 0x%08x\n", r);
    return r > olm::KERNEL_LOAD_MORE && dump_loaded(img, outdir);
}

bool window_check(char **args) {
    uint32_t start, end;
    if (!number(args[0], &start) || !number(args[1], &end))
        return false;
    const uint32_t crc = olm::flash_window_check(start, end);
    olm::printf("crc 0x%08x\n", crc);
    return crc != 0;
}

// One erase request to the flash task, which takes one block per pass: the
// reply's code; *passes gets the passes it took.
uint32_t erase_through_task(olm::FlashRange range, unsigned *passes) {
    olm::msg_queue reply = {};
    olm::queue_send(&olm::flash_Queue, reinterpret_cast<uintptr_t>(&reply), olm::MSG_FLASH_ERASE,
                    &range, sizeof range);
    *passes = 0;
    while (olm::flash_Queue.count) {
        olm::flash_task();
        ++*passes;
    }
    olm::msg_buffer *answer = olm::Dequeue(&reply);
    const uint32_t code = answer ? answer->code : 0;
    if (answer)
        olm::Enqueue(&olm::free_Queue, answer);
    return code;
}

bool flash_erase(char **args) {
    olm::FlashRange range;
    if (!number(args[0], &range.start) || !number(args[1], &range.end))
        return false;
    unsigned passes;
    const uint32_t code = erase_through_task(range, &passes);
    olm::printf("\npasses %d reply 0x%04x\n", passes, code);
    return code == olm::MSG_FLASH_ERASE_DONE;
}

// An update as the FTP side runs it: the file through the collector's queue,
// the check, the writer (which erases each image's blocks). --single is the
// single-copy target.
bool fit_update(char **args) {
    const bool single = args[1] != nullptr;
    if (single && strcmp(args[1], "--single") != 0)
        return false;
    std::vector<uint8_t> img;
    if (!read_file(args[0], &img) || img.size() > UINT32_MAX) {
        ::fprintf(stderr, "olm_harness: cannot read %s\n", args[0]);
        return false;
    }
    if (single)
        olm::single_copy_flag = 1;
    fit_test::fit_feed(img.data(), img.size());
    olm::printf("Checking Kestrin\n");
    if (!olm::fit_check_image()) {
        olm::printf("fail Kestrin\n");
        return false;
    }
    const int r = olm::fit_write_images();
    olm::printf("\nresult %d\n", r);
    return r == 1;
}

struct Command {
    const char *name;
    int args;
    bool (*run)(char **args);
    int more_args; // optional arguments beyond args
};

constexpr Command commands[] = {
    {"fdt-roundtrip", 2, fdt_roundtrip, 0}, {"kernel-load", 2, kernel_load, 1},
    {"window-check", 2, window_check, 0},   {"flash-erase", 2, flash_erase, 0},
    {"fit-update", 1, fit_update, 1},
};

const Command *command_named(int argc, char **argv) {
    if (argc < 1)
        return nullptr;
    for (const Command &c : commands)
        if (!strcmp(argv[0], c.name) && argc - 1 >= c.args && argc - 1 <= c.args + c.more_args)
            return &c;
    return nullptr;
}

} // namespace

int main(int argc, char **argv) {
    using namespace olm::sim;
    BoardOptions board;
    int i = 1;
    for (; i < argc && !strncmp(argv[i], "--", 2); i++)
        if (board.parse(argv[i]) != BoardOptions::Parsed::taken) {
            usage();
            return 1;
        }
    const Command *command = command_named(argc - i, argv + i);
    if (!command) {
        usage();
        return 1;
    }

    std::string error;
    std::unique_ptr<NandChip> chip = board.open_chip(false, &error);
    if (!chip) {
        ::fprintf(stderr, "olm_harness: %s\n", error.c_str());
        return 1;
    }
    board.arm_power_cut(*chip);
    board.attach_nand(*chip);
    cache_violations_fatal(true);
    if (!board.load_ram(&error)) {
        ::fprintf(stderr, "olm_harness: %s\n", error.c_str());
        return 1;
    }
    // Time moves only as the loader reads the counter, so waits end without
    // real time passing.
    clock_use_virtual();
    clock_set_auto_step(TICKS_PER_MS / 10);
    console_attach(::open("/dev/null", O_RDONLY), STDOUT_FILENO);

    // The C entry's set-up and the start-up steps before the loader's own
    // state is built.
    olm::board_timer_init();
    olm::serial_init();
    if (olm::flash_init() != 0) {
        ::fprintf(stderr, "olm_harness: no flash device\n");
        return 1;
    }
    // Start-up steps 1 to 4, and the buffers the tasks pass messages in.
    olm::config_select();
    olm::EnvInit();
    olm::config_rows_to_env(olm::loader_state.config->rows);
    olm::config_to_env();
    olm::queue_init_buffers();
    olm::timer_init();

    const bool ok = command->run(argv + i + 1);
    console_flush();
    return ok ? 0 : 1;
}
