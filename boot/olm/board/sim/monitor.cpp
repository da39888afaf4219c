// The secure monitor of the simulated board. It serves SMC #0 with r0 = 1:
// the command slot at the physical address in r2 holds {total length,
// command offset 16, response header offset, service << 10 | command}, the
// command data, then the response header {length, data offset, complete
// flag} and the response data, which the monitor fills as scripted.
#include <stdio.h>
#include <string.h>

#include <deque>
#include <vector>

#include "board/board.h"
#include "board/sim/sim.h"

namespace olm::sim {
namespace {

constexpr uint32_t BUFFER_CALL = 1;
constexpr uint32_t COMMAND_HEADER = 16;
constexpr uint32_t RESPONSE_HEADER = 12;
constexpr uintptr_t LINE = 64;

std::deque<MonitorAnswer> script;
std::vector<SecureCall> calls;

// The call in progress: interrupted until its interruptions are used up,
// then answered, and complete once its header line was invalidated often
// enough.
struct Pending {
    bool interrupted = false;
    uint32_t slot = 0;
    MonitorAnswer answer;
    uint8_t *header = nullptr; // the response header, while not complete
    uint32_t invalidations = 0;
};
Pending pending;

uint32_t le32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void put_le32(uint8_t *p, uint32_t v) {
    for (unsigned i = 0; i < 4; i++)
        p[i] = uint8_t(v >> (8 * i));
}

[[noreturn]] void refuse(const char *what, uint32_t value) {
    char why[96];
    ::snprintf(why, sizeof why, "secure monitor: %s 0x%08x", what, value);
    exit_with(EXIT_BUS_FAULT, why);
}

uint8_t *slot_at(uint32_t phys, uint32_t n) {
    auto *p = static_cast<uint8_t *>(phys_to_virt(phys));
    if (!p || !phys_to_virt(phys + n - 1))
        refuse("slot outside RAM at", phys);
    return p;
}

int32_t answer(uint8_t *slot) {
    const MonitorAnswer &a = pending.answer;
    if (a.result != 0)
        return a.result;
    const uint32_t total = le32(slot);
    uint8_t *header = slot + le32(slot + 8);
    const uint32_t room = total - le32(slot + 8) - RESPONSE_HEADER;
    const size_t n = a.response.size() < room ? a.response.size() : room;
    if (n)
        memcpy(header + RESPONSE_HEADER, a.response.data(), n);
    put_le32(header, uint32_t(n));
    put_le32(header + 4, a.data_offset);
    put_le32(header + 8, a.complete_after == 0 ? 1 : 0);
    pending.header = a.complete_after == 0 ? nullptr : header;
    pending.invalidations = 0;
    return 0;
}

} // namespace

void monitor_reset() {
    script.clear();
    calls.clear();
    pending = Pending{};
}

void monitor_script(std::vector<MonitorAnswer> answers) {
    script.assign(answers.begin(), answers.end());
}

const std::vector<SecureCall> &secure_calls() { return calls; }

void monitor_line_invalidated(uintptr_t line) {
    if (!pending.header)
        return;
    uint8_t *flag = pending.header + 8;
    if ((line & ~(LINE - 1)) != (reinterpret_cast<uintptr_t>(flag) & ~(LINE - 1)))
        return;
    const uint32_t after = pending.answer.complete_after;
    if (after == POLLS_NEVER || ++pending.invalidations < after)
        return;
    put_le32(flag, 1);
    pending.header = nullptr;
}

} // namespace olm::sim

namespace olm {

int32_t cpu_smc(uint32_t r0, uint32_t, uint32_t r2) {
    using namespace sim;
    if (r0 != BUFFER_CALL)
        refuse("unknown call", r0);
    if (pending.interrupted && pending.slot == r2) {
        calls.back().issues++;
        if (pending.answer.interruptions > 0) {
            pending.answer.interruptions--;
            return 1;
        }
        pending.interrupted = false;
        return answer(slot_at(r2, COMMAND_HEADER));
    }

    uint8_t *slot = slot_at(r2, COMMAND_HEADER);
    const uint32_t total = le32(slot), command_at = le32(slot + 4), response_at = le32(slot + 8);
    if (command_at != COMMAND_HEADER || response_at < COMMAND_HEADER ||
        total < response_at + RESPONSE_HEADER)
        refuse("malformed command header at", r2);
    slot_at(r2, total);
    const uint32_t id = le32(slot + 12);
    calls.push_back({r2, id >> 10, id & 0x3FF,
                     std::vector<uint8_t>(slot + command_at, slot + response_at), 1, clock_us()});
    trace_secure_call(id >> 10, id & 0x3FF, slot + command_at, response_at - command_at);

    pending = Pending{};
    pending.slot = r2;
    if (!script.empty()) {
        pending.answer = script.front();
        script.pop_front();
    }
    if (pending.answer.interruptions > 0) {
        pending.answer.interruptions--;
        pending.interrupted = true;
        return 1;
    }
    return answer(slot);
}

} // namespace olm
