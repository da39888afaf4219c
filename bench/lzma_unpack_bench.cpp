// Kernel image unpacking of the boot loader: a 4 MiB kernel-like payload
// (lc 3, lp 0, pb 2) through unpack_lzma_image (the LZMA SDK's decoder with
// its fixed probability area, the CRC-32 of the stream included), against
// liblzma's raw LZMA1 decoder on the same stream; and the plain checksummed
// copy of a 4 MiB record against memcpy.
#include <lzma.h>
#include <stdio.h>
#include <string.h>
#include <zlib.h>

#include <chrono>
#include <vector>

#include "board/board.h"
#include "board/sim/sim.h"
#include "core/loader.h"
#include "drivers/serial.h"
#include "image/kernel_image.h"

namespace {

constexpr uint32_t PAYLOAD = 4u << 20;
constexpr uint32_t DESTINATION = 0x80208000;
constexpr int ROUNDS = 5;

// Instruction-like words, tables and strings, about as compressible as a
// kernel.
std::vector<uint8_t> kernel_like(size_t n) {
    // Extra room is reserved because the last piece may run past n. resize(n) trims it back at the
    // end.
    std::vector<uint8_t> v;
    v.reserve(n + 64);
    uint32_t x = 12345;
    const char *strings[] = {"kernel: ", "init ", "device ", "failed to ", "memory ", "\n"};
    while (v.size() < n) {
        // A linear congruential step with a fixed seed, so every run produces the same payload.
        // Bits 16 and 17 choose the piece: half of the time an instruction word, a quarter a table
        // word, a quarter a string.
        x = x * 1103515245u + 12345u;
        switch ((x >> 16) % 4) {
        case 0:
        case 1: { // an ARM instruction with a few varying fields
            // The top byte is fixed and the mask keeps only some of the random bits, so the words
            // repeat partly, as instruction streams do.
            uint32_t w = 0xE0000000u | ((x >> 8) & 0x00F0F0FFu);
            for (int i = 0; i < 4; i++)
                v.push_back(uint8_t(w >> (8 * i)));
            break;
        }
        case 2: // a table of small words
            for (int i = 0; i < 4; i++)
                v.push_back(i == 0 ? uint8_t(x >> 24) : 0);
            break;
        default:
            for (const char *s = strings[(x >> 20) % 6]; *s; s++)
                v.push_back(uint8_t(*s));
        }
    }
    v.resize(n);
    return v;
}

std::vector<uint8_t> raw_lzma1(const std::vector<uint8_t> &in) {
    lzma_options_lzma opt;
    lzma_lzma_preset(&opt, 6);
    opt.lc = 3;
    opt.lp = 0;
    opt.pb = 2;
    lzma_filter filters[] = {{LZMA_FILTER_LZMA1, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    // Sized at one and a half times the input plus 4096, so poorly compressible input still fits.
    // On failure an empty vector is returned, which main checks.
    std::vector<uint8_t> out(in.size() + in.size() / 2 + 4096);
    size_t pos = 0;
    if (lzma_raw_buffer_encode(filters, nullptr, in.data(), in.size(), out.data(), &pos,
                               out.size()) != LZMA_OK) {
        fprintf(stderr, "lzma_unpack_bench: encoder failed\n");
        return {};
    }
    out.resize(pos);
    return out;
}

bool liblzma_decode(const std::vector<uint8_t> &stream, uint8_t *out, size_t out_size) {
    lzma_options_lzma opt;
    lzma_lzma_preset(&opt, 6);
    opt.lc = 3;
    opt.lp = 0;
    opt.pb = 2;
    // The dictionary is as large as the whole output. A raw LZMA1 stream has no header to carry
    // this, so both it and lc/lp/pb have to be given here.
    opt.dict_size = uint32_t(out_size);
    lzma_filter filters[] = {{LZMA_FILTER_LZMA1, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    size_t in_pos = 0, out_pos = 0;
    lzma_ret r = lzma_raw_buffer_decode(filters, nullptr, stream.data(), &in_pos, stream.size(),
                                        out, &out_pos, out_size);
    // A raw stream may end without an end marker, so LZMA_OK counts as success as well. The output
    // must be exactly out_size bytes either way.
    return (r == LZMA_OK || r == LZMA_STREAM_END) && out_pos == out_size;
}

template <class F>
double best_seconds(F f) {
    double best = 1e9;
    for (int i = 0; i < ROUNDS; i++) {
        auto t0 = std::chrono::steady_clock::now();
        if (!f())
            return -1;
        std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
        best = d.count() < best ? d.count() : best;
    }
    return best;
}

void put32(std::vector<uint8_t> &v, uint32_t w) {
    for (int i = 0; i < 4; i++)
        v.push_back(uint8_t(w >> (8 * i)));
}

// For example, 4,194,304 bytes in 0.02 s give 209.7 MB/s.
double mbps(double seconds) { return PAYLOAD / seconds / 1e6; }

} // namespace

int main() {
    olm::sim::console_use_memory();
    olm::sim::clock_use_virtual();
    olm::serial_init();

    const std::vector<uint8_t> payload = kernel_like(PAYLOAD);
    const std::vector<uint8_t> stream = raw_lzma1(payload);
    if (stream.empty())
        return 1;

    std::vector<uint8_t> record;
    // Record layout: magic, stream size, unpacked size and the stream's CRC-32, each 4 bytes low
    // byte first. Then comes one properties byte, zero padding to 24 bytes, and the stream.
    put32(record, olm::LZMA_IMAGE_MAGIC);
    put32(record, uint32_t(stream.size()));
    put32(record, PAYLOAD);
    put32(record, uint32_t(crc32(0, stream.data(), uInt(stream.size()))));
    // This is the LZMA properties byte, lc + 9·lp + 45·pb. Here that is 3 + 0 + 90 = 93.
    record.push_back(3 + 9 * 0 + 45 * 2);
    record.resize(24, 0);
    record.insert(record.end(), stream.begin(), stream.end());
    auto *header = static_cast<uint8_t *>(olm::phys_to_virt(olm::KERNEL_LOAD_BUFFER));
    // The record is placed in simulated memory at the kernel load buffer. The unpacked output is
    // read back through the virtual address of DESTINATION.
    memcpy(header, record.data(), record.size());
    auto *dest = static_cast<uint8_t *>(olm::phys_to_virt(DESTINATION));

    const double olm_s = best_seconds(
        [&] { return olm::unpack_lzma_image(DESTINATION, header, uint32_t(record.size())) == 1; });
    if (olm_s < 0 || memcmp(dest, payload.data(), PAYLOAD) != 0) {
        fprintf(stderr, "lzma_unpack_bench: unpack_lzma_image failed\n%s",
                olm::sim::console_take_output().c_str());
        return 1;
    }
    std::vector<uint8_t> out(PAYLOAD);
    const double xz_s = best_seconds([&] { return liblzma_decode(stream, out.data(), PAYLOAD); });
    if (xz_s < 0 || out != payload) {
        fprintf(stderr, "lzma_unpack_bench: liblzma failed\n");
        return 1;
    }
    printf("payload 4 MiB kernel-like, stream %zu bytes (lc 3, lp 0, pb 2)\n", stream.size());
    printf("unpack_lzma_image (CRC-32 included): %8.1f MB/s\n", mbps(olm_s));
    printf("liblzma raw LZMA1 decoder:           %8.1f MB/s\n", mbps(xz_s));
    // Times are divided the other way round because speeds are inverse to times. So this is olm's
    // speed over liblzma's.
    printf("ratio olm / liblzma:                 %8.2f\n", xz_s / olm_s);

    // One plain record of the payload and the entry record.
    std::vector<uint8_t> plain;
    put32(plain, olm::KERNEL_MAGIC_PLAIN);
    put32(plain, PAYLOAD);
    put32(plain, DESTINATION);
    // The checksum is chosen so that size, destination, every payload byte and the checksum add to
    // 0 modulo 2^32.
    uint32_t sum = PAYLOAD + DESTINATION;
    for (uint8_t b : payload)
        sum += b;
    plain.insert(plain.end(), payload.begin(), payload.end());
    put32(plain, 0u - sum);
    put32(plain, 0);
    put32(plain, DESTINATION);
    memcpy(header, plain.data(), plain.size());
    const double copy_s = best_seconds([&] {
        // The image state is reset each round so every load starts alike. The console output the
        // load writes is drained inside the timed lambda.
        olm::kernel_image_reset();
        bool ok = olm::kernel_image_load(header, uint32_t(plain.size()), 0) == DESTINATION;
        olm::sim::console_take_output();
        return ok;
    });
    const double memcpy_s = best_seconds([&] {
        memcpy(out.data(), payload.data(), PAYLOAD);
        // The lambda has to return a bool for best_seconds. Checking a byte of the copy also keeps
        // the copy in use.
        return out[PAYLOAD / 2] == payload[PAYLOAD / 2];
    });
    if (copy_s < 0) {
        fprintf(stderr, "lzma_unpack_bench: plain load failed\n");
        return 1;
    }
    printf("plain checksummed copy:              %8.1f MB/s\n", mbps(copy_s));
    printf("memcpy:                              %8.1f MB/s\n", mbps(memcpy_s));
    // As above, memcpy's time over the copy's time gives the copy's speed as a fraction of
    // memcpy's.
    printf("ratio copy / memcpy:                 %8.2f\n", memcpy_s / copy_s);
    return 0;
}
