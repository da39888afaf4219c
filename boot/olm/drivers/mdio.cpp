// The MDIO controller: one transaction at a time, polled until done.
#include "drivers/mdio.h"

#include "board/board.h"
#include "board/mmio.h"
#include "core/errno.h"
#include "core/rt.h"

namespace olm {

// bus_address reads this on every transaction, so a change redirects all later accesses except
// broadcast ones.
uint32_t mdio_phy_base;

namespace {

// With base 0x18, PHY 4 goes out as 0x1C; PHY 0x1F stays 0x1F.
uint32_t bus_address(uint32_t phy) { return phy == MDIO_BROADCAST_PHY ? phy : phy + mdio_phy_base; }

// This must precede the command write that starts the transaction.
void start(uint32_t phy, uint32_t reg) { writel(MDIO_ADDRESS, reg | bus_address(phy) << 8); }

} // namespace

const MdioOps mdio_ops = {mdio_write, mdio_read};

// Up to 1000 rounds of about 10 µs each (5 µs before the check, 5 after), so roughly 10 ms before
// it gives up.
int ipq40xx_mdio_wait_busy() {
    for (uint32_t round = 0; round < MDIO_BUSY_ROUNDS; round++) {
        delay_us(5);
        if (!(readl(MDIO_COMMAND) & MDIO_COMMAND_BUSY))
            return 0;
        delay_us(5);
    }
    printf("%s: MDIO operation timed out\n", "ipq40xx_mdio_wait_busy");
    return -ETIMEDOUT;
}

int mdio_write(uint32_t phy, uint32_t reg, uint32_t value) {
    start(phy, reg);
    writel(MDIO_WRITE_DATA, value);
    writel(MDIO_COMMAND, MDIO_COMMAND_WRITE);
    return ipq40xx_mdio_wait_busy();
}

int mdio_read(uint32_t phy, uint32_t reg) {
    start(phy, reg);
    writel(MDIO_COMMAND, MDIO_COMMAND_READ);
    // On a time-out the data register is not read. The negative result cannot be mistaken for a
    // 16-bit value.
    if (int r = ipq40xx_mdio_wait_busy())
        return r;
    return int(readl(MDIO_READ_DATA) & 0xFFFF);
}

namespace {

// Selects the device, writes the register address through the data register, and then switches
// control to the data function, so the next access to MMD_DATA reaches that register. The
// time-outs of these writes are ignored.
void mmd_select(uint32_t phy, uint32_t device, uint32_t reg) {
    mdio_ops.write(phy, MMD_CONTROL, device);
    mdio_ops.write(phy, MMD_DATA, reg);
    mdio_ops.write(phy, MMD_CONTROL, MMD_FUNCTION_DATA | device);
}

} // namespace

int mmd_write(uint32_t phy, uint32_t device, uint32_t reg, uint32_t value) {
    mmd_select(phy, device, reg);
    mdio_ops.write(phy, MMD_DATA, value);
    return 0;
}

int mmd_read(uint32_t phy, uint32_t device, uint32_t reg) {
    mmd_select(phy, device, reg);
    return mdio_ops.read(phy, MMD_DATA);
}

// The console commands. Every number word must parse: a mistyped one
// must not write a register at a guessed address.
namespace {

// The n number words behind the command: 0 when there are fewer (the
// command does nothing), -1 when one is no number, else 1.
int numbers(int argc, char *argv[], int n, uint32_t *out) {
    // "mdio-read 4" has argc 2, which is below 3, so the command does nothing and reports success.
    if (argc < n + 1)
        return 0;
    for (int i = 0; i < n; i++)
        if (!parse_uint_auto(argv[1 + i], &out[i]))
            return -1;
    return 1;
}

} // namespace

int mdio_read_command(int argc, char *argv[]) {
    uint32_t a[2];
    // A parse failure (-1) gives 1, and too few words (0) gives 0.
    if (int r = numbers(argc, argv, 2, a); r <= 0)
        return r < 0;
    int v = mdio_ops.read(a[0], a[1]);
    printf("mdio(0x%x, 0x%x): 0x%x\n", a[0], a[1], uint32_t(v));
    return v < 0;
}

int mdio_write_command(int argc, char *argv[]) {
    uint32_t a[3];
    if (int r = numbers(argc, argv, 3, a); r <= 0)
        return r < 0;
    return mdio_ops.write(a[0], a[1], a[2]) != 0;
}

int mmd_read_command(int argc, char *argv[]) {
    uint32_t a[3];
    if (int r = numbers(argc, argv, 3, a); r <= 0)
        return r < 0;
    int v = mmd_read(a[0], a[1], a[2]);
    printf("mmd(0x%x, 0x%x, 0x%0x): 0x%x\n", a[0], a[1], a[2], uint32_t(v));
    return v < 0;
}

int mmd_write_command(int argc, char *argv[]) {
    uint32_t a[4];
    if (int r = numbers(argc, argv, 4, a); r <= 0)
        return r < 0;
    return mmd_write(a[0], a[1], a[2], a[3]);
}

} // namespace olm
