// Secure monitor calls. The monitor reads the command from memory and
// writes the response there, so the slot goes out of the data cache before
// the call and the response is read past it.
#include "board/smc.h"

#include "board/board.h"
#include "board/cp15.h"
#include "core/errno.h"
#include "core/rt.h"

namespace olm {
namespace {

// r0 of the call: a call through a command buffer; r1: no context.
constexpr uint32_t SMC_BUFFER_CALL = 1;
constexpr uint32_t SMC_CONTEXT = 0;
constexpr int32_t SMC_INTERRUPTED = 1;

uint32_t next_slot;

void put_le32(uint8_t *p, uint32_t v) {
    for (unsigned i = 0; i < 4; i++)
        p[i] = uint8_t(v >> (8 * i));
}

uint32_t get_le32(const volatile uint8_t *p) {
    uint32_t v = 0;
    for (unsigned i = 0; i < 4; i++)
        v |= uint32_t(p[i]) << (8 * i);
    return v;
}

// Smallest data cache line, from the cache type register.
uint32_t dcache_min_line() { return 4u << ((cp15_get(Cp15::CTR) >> 16) & 0xF); }

void invalidate(const uint8_t *p, uint32_t n) {
    const uintptr_t line = dcache_min_line();
    const uintptr_t end = reinterpret_cast<uintptr_t>(p) + n;
    for (uintptr_t a = reinterpret_cast<uintptr_t>(p) & ~(line - 1); a < end; a += line)
        cpu_dcache_invalidate_line(a);
    cpu_dsb();
}

int errno_of(int32_t monitor_result) {
    switch (monitor_result) {
    case -1: return -EIO;
    case -4: return -EOPNOTSUPP;
    case -5: return -ENOMEM;
    case -6: return -EBUSY;
    default: return -EINVAL;
    }
}

} // namespace

int secure_monitor_call(uint32_t service, uint32_t command, const void *command_data,
                        uint32_t command_length, void *response, uint32_t response_length) {
    uint32_t total;
    if (__builtin_add_overflow(SMC_COMMAND_HEADER + SMC_RESPONSE_HEADER, command_length, &total) ||
        __builtin_add_overflow(total, response_length, &total))
        return -ENOMEM;
    if (total > SMC_ALLOC_MAX_SIZE) {
        printf("Alloc len exceeded, please increase ALLOC_MAX_SIZE\n");
        return -ENOMEM;
    }

    const uint32_t phys = SMC_SLOTS_PHYS + next_slot * SMC_SLOT_SIZE;
    next_slot = (next_slot + 1) % SMC_SLOT_COUNT;
    auto *slot = static_cast<uint8_t *>(phys_to_virt(phys));
    // A response flag left from the slot's last use must not look complete.
    memset(slot, 0, SMC_SLOT_SIZE);
    const uint32_t response_header = SMC_COMMAND_HEADER + command_length;
    put_le32(slot, total);
    put_le32(slot + 4, SMC_COMMAND_HEADER);
    put_le32(slot + 8, response_header);
    put_le32(slot + 12, service << 10 | command);
    if (command_length)
        memcpy(slot + SMC_COMMAND_HEADER, command_data, command_length);
    flush_dcache_all();

    int32_t r;
    do
        r = cpu_smc(SMC_BUFFER_CALL, SMC_CONTEXT, phys);
    while (r == SMC_INTERRUPTED);
    if (r != 0)
        return errno_of(r);

    const uint8_t *header = slot + response_header;
    do
        invalidate(header, SMC_RESPONSE_HEADER);
    while (get_le32(header + 8) == 0);
    if (!response)
        return 0;
    // The response data must lie inside the slot's own length.
    const uint32_t offset = get_le32(header + 4);
    if (offset > total - response_header || response_length > total - response_header - offset)
        return -EIO;
    invalidate(header + offset, response_length);
    memcpy(response, header + offset, response_length);
    return 0;
}

} // namespace olm
