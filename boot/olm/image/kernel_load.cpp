// The record loader and the LZMA unpacker of kernel images.
#include "board/board.h"
#include "core/crc32.h"
#include "core/loader.h"
#include "core/rt.h"
#include "image/kernel_image.h"
#include "image/load_ranges.h"

#include "LzmaDec.h"

extern "C" void *olm_sdk_memcpy(void *dst, const void *src, size_t n) {
    return olm::memcpy(dst, src, n);
}

namespace olm {
namespace {

enum class Expect : uint8_t { magic, length, address, data, checksum };

// Kept between calls, so that an image may arrive in pieces.
struct LoadState {
    Expect expect;
    bool compressed;
    bool skip_checksum; // a compressed record's checksum word is not read
    uint8_t fdt_flag;
    uint8_t word_bytes; // bytes of a word begun in an earlier piece
    uint32_t word;
    uint32_t magic;
    uint32_t record_length;
    uint32_t destination;
    uint32_t remaining;
    uint32_t sum;
    // Across pieces: where the last piece ended, and the lowest destination
    // of a plain record that lies above the place its head was read (0:
    // none). A next piece right behind the last must not reach past it.
    uint32_t read_end;
    uint32_t ahead;
    uint32_t dot_counter; // never reset: one dot per 64 KiB ever taken
};

LoadState state;

bool is_kernel_magic(uint32_t w) {
    switch (w) {
    case KERNEL_MAGIC_LZMA_FDT:
    case KERNEL_MAGIC_LZMA:
    case KERNEL_MAGIC_LZMA_BOOT:
    case KERNEL_MAGIC_PLAIN:
    case KERNEL_MAGIC_PLAIN_ALT:
    case KERNEL_MAGIC_RAM_IMAGE: return true;
    default: return false;
    }
}

bool is_compressed(uint32_t w) {
    return w == KERNEL_MAGIC_LZMA_FDT || w == KERNEL_MAGIC_LZMA || w == KERNEL_MAGIC_LZMA_BOOT;
}

uint32_t fail() {
    const uint32_t dots = state.dot_counter;
    const uint8_t fdt = state.fdt_flag;
    state = {};
    state.dot_counter = dots;
    state.fdt_flag = fdt;
    return KERNEL_LOAD_FAILED;
}

// The one pass of the plain copy: sums and (unless checking) stores.
uint32_t sum_and_copy(uint8_t *dst, const uint8_t *src, uint32_t n, bool copy) {
    uint32_t sum = 0;
    if (copy) {
        for (uint32_t i = 0; i < n; i++) {
            dst[i] = src[i];
            sum += src[i];
        }
    } else {
        for (uint32_t i = 0; i < n; i++)
            sum += src[i];
    }
    return sum;
}

// The decoder's probability array; nothing else is ever handed out.
alignas(8) uint8_t lzma_probs[LZMA_PROBS_AREA];
bool lzma_probs_taken;

void *probs_alloc(void *, size_t size) {
    if (size > sizeof lzma_probs || lzma_probs_taken)
        return nullptr;
    lzma_probs_taken = true;
    return lzma_probs;
}

void probs_free(void *, void *address) {
    if (address == lzma_probs)
        lzma_probs_taken = false;
}

ISzAlloc probs_allocator = {probs_alloc, probs_free};

// A plain record copied to `destination` from the buffer [p, end) in RAM,
// byte by byte upwards, would write over bytes not yet read (its own, or the
// records behind it) exactly when the destination starts after p and before
// end. The check-only pass refuses it too, so both passes agree.
bool overwrites_unread(uint32_t destination, const uint8_t *p, const uint8_t *end) {
    if (p == end)
        return false;
    const uint32_t at = virt_to_phys(p);
    return at && destination > at && uint64_t(destination) < uint64_t(at) + uint64_t(end - p);
}

int unpack_invalid() {
    printf("Compressed image not valid.\n");
    return 0;
}

} // namespace

bool kernel_destination_ok(uint32_t address, uint32_t length) {
    const uint64_t end = uint64_t(address) + length;
    if (address < RAM_BASE || address >= RAM_END || end > RAM_END)
        return false;
    return address < OLM_MEMORY_BASE ? end <= OLM_MEMORY_BASE : address >= OLM_BSS_END;
}

uint8_t kernel_image_fdt_flag() { return state.fdt_flag; }

void kernel_image_reset() { fail(); }

int unpack_lzma_image(uint32_t destination, const uint8_t *header, uint32_t record_length) {
    // The packed length is checked against the record before the CRC is
    // taken over it, so that no byte past the record is read.
    if (record_length < sizeof(LzmaImageHeader) ||
        kernel_le32(header + 4) > record_length - sizeof(LzmaImageHeader))
        return unpack_invalid();
    const uint32_t packed = kernel_le32(header + 4);
    const uint32_t unpacked = kernel_le32(header + 8);
    const uint8_t *stream = header + sizeof(LzmaImageHeader);
    const uint32_t crc = crc32_update(0, stream, packed);
    if (crc != kernel_le32(header + 12)) {
        printf("crc failed  build=0x%x read=0x%x\n", crc, kernel_le32(header + 12));
        return 0;
    }
    if (kernel_le32(header) != LZMA_IMAGE_MAGIC) {
        printf("MAGIC failed read=0x%x\n", kernel_le32(header));
        return unpack_invalid();
    }
    const uint8_t properties = header[16];
    if (properties > LZMA_PROPERTIES_MAX) {
        printf("internal error! 1\n");
        return unpack_invalid();
    }
    const uint32_t lp = properties % 45 / 9, lc = properties % 9;
    if (lzma_probs_bytes(lc, lp) > LZMA_PROBS_AREA) {
        printf("internal error! 2\n");
        return unpack_invalid();
    }
    if (!kernel_destination_ok(destination, unpacked))
        return unpack_invalid();
    // The header names no dictionary size; the whole output is the
    // dictionary, so its length serves.
    const Byte props[LZMA_PROPS_SIZE] = {properties, Byte(unpacked), Byte(unpacked >> 8),
                                         Byte(unpacked >> 16), Byte(unpacked >> 24)};
    SizeT out_length = unpacked, in_length = packed;
    ELzmaStatus status;
    SRes r =
        LzmaDecode(static_cast<Byte *>(phys_to_virt(destination)), &out_length, stream, &in_length,
                   props, LZMA_PROPS_SIZE, LZMA_FINISH_END, &status, &probs_allocator);
    lzma_probs_taken = false;
    if (r != SZ_OK || out_length != unpacked ||
        (status != LZMA_STATUS_FINISHED_WITH_MARK &&
         status != LZMA_STATUS_MAYBE_FINISHED_WITHOUT_MARK))
        return unpack_invalid();
    return 1;
}

namespace {

// What one step of the loader leaves: the bytes go on, or the call ends
// with its result.
struct Step {
    bool done;
    uint32_t result;
};
constexpr Step go_on{false, 0};
constexpr Step result(uint32_t r) { return {true, r}; }

// A compressed record's data: the whole record in this buffer, unpacked at
// once; its checksum word is read but not summed.
Step unpack_record(const uint8_t *&p, const uint8_t *end) {
    if (p == end)
        return result(KERNEL_LOAD_MORE);
    if (uint32_t(end - p) < state.remaining) {
        printf("Compressed image not valid.\n");
        return result(fail());
    }
    if (!unpack_lzma_image(state.destination, p, state.remaining))
        return result(fail());
    load_range_add(state.destination, kernel_le32(p + 8));
    p += state.remaining;
    state.remaining = 0;
    state.skip_checksum = true;
    state.expect = Expect::checksum;
    return go_on;
}

// A plain record's data, summed and (unless checking) copied, at most up to
// the next 64 KiB dot.
Step copy_record(const uint8_t *&p, const uint8_t *end, bool check_only) {
    uint32_t n = state.remaining;
    if (uint32_t(end - p) < n)
        n = uint32_t(end - p);
    uint32_t to_dot = 0x10000 - (state.dot_counter & 0xFFFF);
    if (to_dot < n)
        n = to_dot;
    if (n == 0)
        return result(KERNEL_LOAD_MORE);
    state.sum +=
        sum_and_copy(static_cast<uint8_t *>(phys_to_virt(state.destination)), p, n, !check_only);
    p += n;
    state.destination += n;
    state.remaining -= n;
    state.dot_counter += n;
    if ((state.dot_counter & 0xFFFF) == 0)
        printf(".");
    if (state.remaining == 0)
        state.expect = Expect::checksum;
    return go_on;
}

// The image's first word names its kind and starts a new load.
Step start_image(uint32_t w) {
    state.destination = state.remaining = state.sum = 0;
    if (!is_kernel_magic(w))
        return result(fail());
    state.magic = w;
    state.compressed = is_compressed(w);
    load_ranges_clear();
    state.expect = Expect::length;
    return go_on;
}

// The entry record {0, entry} ends the image with its entry address. 0 and
// 1 are the failure and "buffer ended" results: an entry there could never
// be started, nor told from them.
Step entry_record(uint32_t entry) {
    if (entry <= KERNEL_LOAD_MORE)
        return result(fail());
    state.expect = Expect::magic;
    return result(entry);
}

// A load record's address. A compressed record's destination range is its
// unpacked length, which the unpacker checks.
Step load_record(uint32_t w, const uint8_t *p, const uint8_t *end, bool check_only) {
    if (!state.compressed &&
        (!kernel_destination_ok(w, state.record_length) || overwrites_unread(w, p, end)))
        return result(fail());
    if (!state.compressed && w > virt_to_phys(p) && (state.ahead == 0 || w < state.ahead))
        state.ahead = w;
    if (!state.compressed && !check_only)
        load_range_add(w, state.record_length);
    state.sum += w;
    state.expect = Expect::data;
    return go_on;
}

Step record_address(uint32_t w, const uint8_t *p, const uint8_t *end, bool check_only) {
    state.fdt_flag = state.magic == KERNEL_MAGIC_LZMA_BOOT || state.magic == KERNEL_MAGIC_LZMA_FDT;
    state.destination = w;
    if (state.record_length == 0)
        return entry_record(w);
    return load_record(w, p, end, check_only);
}

// The checksum word ends a load record: L + A + the bytes + C is 0.
Step record_checksum(uint32_t w) {
    if (!state.skip_checksum) {
        state.sum += w;
        if (state.sum != 0)
            return result(fail());
    }
    state.skip_checksum = false;
    state.expect = Expect::length;
    return go_on;
}

// The next word of the stream, assembled across pieces, and what it is.
Step take_word(const uint8_t *&p, const uint8_t *end, bool check_only) {
    while (state.word_bytes < 4 && p < end)
        state.word |= uint32_t(*p++) << (8 * state.word_bytes++);
    if (state.word_bytes < 4)
        return result(KERNEL_LOAD_MORE);
    const uint32_t w = state.word;
    state.word = 0;
    state.word_bytes = 0;
    switch (state.expect) {
    case Expect::magic: return start_image(w);
    case Expect::length:
        state.record_length = state.remaining = state.sum = w;
        state.expect = Expect::address;
        return go_on;
    case Expect::address: return record_address(w, p, end, check_only);
    case Expect::checksum: return record_checksum(w);
    case Expect::data: break;
    }
    return go_on;
}

} // namespace

uint32_t kernel_image_load(const uint8_t *data, uint32_t length, int check_only) {
    const uint8_t *p = data;
    const uint8_t *const end = data ? data + length : data;
    // A further piece: the bytes it brings are not read yet, as they would
    // not be in the whole image.
    if (state.read_end && p != end) {
        const uint32_t at = virt_to_phys(p);
        if (at == state.read_end && state.ahead && uint64_t(state.ahead) < uint64_t(at) + length)
            return fail();
        if (state.expect == Expect::data && !state.compressed &&
            overwrites_unread(state.destination, p, end))
            return fail();
    }
    if (end)
        state.read_end = virt_to_phys(end);
    for (;;) {
        Step s;
        if (state.expect != Expect::data)
            s = take_word(p, end, check_only);
        else if (state.compressed)
            s = unpack_record(p, end);
        else
            s = copy_record(p, end, check_only);
        if (s.done)
            return s.result;
    }
}

} // namespace olm
