// The loader's device tree library on a kernel-size tree: a generated board
// of about 300 nodes, compiled by dtc, read in, patched with 256 variables
// in /chosen (as the hand-over sets every environment variable there) and
// written out. Prints how much of the node pool and the two emit buffers
// the patched tree takes, and the written size against dtc's blob of the
// same final tree, with the ratio.
#include <testproc/process.h>

#include "board/sim/sim.h"
#include "drivers/serial.h"
#include "image/fdt.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A board tree: cpus, memory, reserved memory, an interrupt controller and
// a soc bus of devices with the properties kernel trees carry.
std::string board_source(int *nodes) {
    // The root node is opened here and closed by the final return. The line fixes 6 nodes: root,
    // chosen, memory, reserved-memory, tz and cpus, which is where the count at *nodes starts.
    std::string s = "/dts-v1/;\n/ {\n#address-cells = <1>;\n#size-cells = <1>;\n"
                    "model = \"Vek homegw\";\ncompatible = \"vek,homegw\", \"qcom,ipq4019\";\n"
                    "chosen { bootargs = \"console=ttyMSM0,115200n8\"; };\n"
                    "memory { device_type = \"memory\"; reg = <0x80000000 0x10000000>; };\n"
                    "reserved-memory { #address-cells = <1>; #size-cells = <1>; ranges;\n"
                    "tz@87e00000 { reg = <0x87e00000 0x200000>; no-map; }; };\n"
                    "cpus { #address-cells = <1>; #size-cells = <0>;\n";
    *nodes = 6;
    // Four cpu nodes. Each one names its own number twice, as the unit address and as reg, and
    // refers to the L2 label defined after the loop.
    for (int c = 0; c < 4; c++) {
        char cpu[256];
        snprintf(cpu, sizeof cpu,
                 "cpu@%d { device_type = \"cpu\"; compatible = \"arm,cortex-a7\"; reg = <%d>; "
                 "enable-method = \"qcom,kpss-acc-v1\"; next-level-cache = <&L2>; "
                 "clock-latency = <256000>; };\n",
                 c, c);
        // Each cpu string is appended with its closing brace, so the cpus node itself stays open
        // until the L2 line closes it.
        s += cpu;
        ++*nodes;
    }
    // The L2 label has to exist in the source, since every cpu's next-level-cache refers to &L2
    // and dtc fails on an unresolved reference. The trailing "};" closes cpus.
    s += "L2: l2-cache { compatible = \"cache\"; cache-level = <2>; }; };\n";
    // This opens the soc bus, which stays open until the final return. The intc label is what
    // every device's clocks property points at. The three nodes counted next are l2-cache, soc and
    // the interrupt controller, which brings the count to 13.
    s += "soc { #address-cells = <1>; #size-cells = <1>; compatible = \"simple-bus\"; ranges;\n"
         "intc: interrupt-controller@b000000 { compatible = \"qcom,msm-qgic2\"; "
         "interrupt-controller; #interrupt-cells = <3>; reg = <0xb000000 0x1000>; };\n";
    *nodes += 3;
    // The loop adds devices until the count reaches 300. Every d divisible by 3 adds a device and
    // a port, and the other two add one node each, so three devices add 4 nodes. After d = 212 the
    // count is 13 + 71·4 = 297. d = 213 brings it to 299 and d = 214 to 300, giving 215 devices
    // and exactly 300 nodes.
    for (int d = 0; *nodes < 300; d++) {
        // Each device gets its own 64 KiB-apart address, used both as unit address and as reg. For
        // example, d = 2 gives 0x1020000.
        const unsigned base = 0x1000000u + unsigned(d) * 0x10000u;
        char dev[768];
        // The device node is left open here, so that a port written next ends up as its child. The
        // "};" after the if closes it.
        snprintf(dev, sizeof dev,
                 "dev%d: device@%x { compatible = \"qcom,ipq4019-block%d\"; "
                 "reg = <0x%x 0x1000>; interrupts = <0 %d 4>; clocks = <&intc %d>; "
                 "status = \"okay\";\n",
                 d, base, d % 17, base, d % 200, d);
        s += dev;
        ++*nodes;
        if (d % 3 == 0) {
            snprintf(dev, sizeof dev, "port@0 { reg = <0>; label = \"port%d\"; };\n", d);
            s += dev;
            ++*nodes;
        }
        s += "};\n";
    }
    // The first "};" closes soc and the second closes the root.
    return s + "};\n};\n";
}

// Runs dtc quietly with the given arguments and input fed on standard input. It returns standard
// output as bytes. A non-zero exit prints dtc's error text and ends the process with status 1, so
// callers never see a failed conversion.
Bytes dtc(const std::vector<std::string> &args, const std::string &input) {
    std::vector<std::string> argv = {"dtc", "-q"};
    argv.insert(argv.end(), args.begin(), args.end());
    testproc::Ran r = testproc::run(argv, testproc::Errors::Apart, input);
    if (r.status != 0) {
        fprintf(stderr, "fdt_patch_bench: dtc failed: %s\n", r.err.c_str());
        exit(1);
    }
    return Bytes(r.out.begin(), r.out.end());
}

// The 256 variables the hand-over puts into /chosen: names and texts of the
// lengths an environment has.
struct Variable {
    std::string name, value;
};
// Names run from env_variable_000 to env_variable_255. For i = 1 the value is "0x002bdd00,value
// text 1". Values are 23 to 25 characters long as the index grows from one to three digits.
std::vector<Variable> variables() {
    std::vector<Variable> vars;
    for (int i = 0; i < 256; i++) {
        char name[32], value[64];
        snprintf(name, sizeof name, "env_variable_%03d", i);
        snprintf(value, sizeof value, "0x%08x,value text %d", 0x2bdc00 + i * 0x100, i);
        vars.push_back({name, value});
    }
    return vars;
}

} // namespace

int main() {
    using namespace olm;
    sim::console_use_memory();
    sim::clock_use_virtual();
    serial_init();

    int nodes = 0;
    // Compiled once. Every round reads this same blob, so each round patches a freshly read tree
    // rather than one already holding the variables.
    const Bytes kernel_blob = dtc({"-I", "dts", "-O", "dtb", "-o", "-", "-"}, board_source(&nodes));
    const std::vector<Variable> vars = variables();

    constexpr int rounds = 200;
    // Structure and strings are overwritten each round. After the loop they hold the last round's
    // output, which is what gets written and compared.
    FdtRange structure{}, strings{};
    uint32_t pool_used = 0;
    const auto start = std::chrono::steady_clock::now();
    // The time per round covers reading the blob, the 256 sets and the emit together.
    for (int r = 0; r < rounds; r++) {
        fdt_node *chosen = nullptr;
        fdt_node *root = fdt_unflatten(kernel_blob.data(), uint32_t(kernel_blob.size()), &chosen,
                                       nullptr, nullptr);
        // Both the root and /chosen must come back, since every variable is set on chosen. On
        // failure the console output captured in memory is printed to show why.
        if (!root || !chosen) {
            fprintf(stderr, "fdt_patch_bench: unflatten failed:\n%s\n",
                    sim::console_take_output().c_str());
            return 1;
        }
        // The length passed includes the terminating NUL, which is how device tree string
        // properties are stored.
        for (const Variable &v : vars)
            if (fdt_prop_set(chosen, v.name.c_str(), v.value.c_str(),
                             uint32_t(v.value.size() + 1)) != 0)
                return 1;
        // Taken after patching and before emitting, so it counts the pool used by the tree with
        // all 256 variables in place.
        pool_used = fdt_pool_used();
        if (fdt_emit(root, &structure, &strings) != 0) {
            fprintf(stderr, "fdt_patch_bench: emit failed:\n%s\n",
                    sim::console_take_output().c_str());
            return 1;
        }
    }
    const double us =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count() /
        rounds;

    // The written blob is the structure bytes followed directly by the strings bytes. dtc reads
    // that back as a dtb, and its re-encoding is the reference size.
    Bytes written(structure.data, structure.data + structure.size);
    written.insert(written.end(), strings.data, strings.data + strings.size);
    const Bytes reference = dtc({"-I", "dtb", "-O", "dtb", "-o", "-", "-"},
                                std::string(written.begin(), written.end()));

    printf("tree: %d nodes, kernel blob %zu bytes, %zu variables set in /chosen\n", nodes,
           kernel_blob.size(), vars.size());
    printf("node pool:        %6u of %u bytes (%.1f %%)\n", pool_used, FDT_NODE_POOL_SIZE,
           100.0 * pool_used / FDT_NODE_POOL_SIZE);
    printf("structure buffer: %6u of %u bytes (%.1f %%)\n", structure.size, FDT_STRUCT_BUFFER_SIZE,
           100.0 * structure.size / FDT_STRUCT_BUFFER_SIZE);
    printf("strings buffer:   %6u of %u bytes (%.1f %%)\n", strings.size, FDT_STRINGS_BUFFER_SIZE,
           100.0 * strings.size / FDT_STRINGS_BUFFER_SIZE);
    // The ratio is written size over dtc's size, so a value below 1 means this library's blob is
    // the smaller one.
    printf("written blob:     %6zu bytes; dtc's blob of the same tree %zu bytes; ratio %.3f\n",
           written.size(), reference.size(), double(written.size()) / double(reference.size()));
    printf("read, patch and write: %.1f us a round (%d rounds)\n", us, rounds);
    return 0;
}
