// olm_harness fdt-roundtrip against the device-tree compiler and fdtdump:
// every fixture read and written again by the loader decompiles to the same
// source, and the written header holds what a version-17 blob must.
#include <gtest/gtest.h>

#include "dt_tools.h"

#include <dirent.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Without the sort the order would be whatever readdir gives. A missing fixture folder gives an
// empty list, which the test's ASSERT_GE rejects.
std::vector<std::string> fixtures() {
    std::vector<std::string> names;
    if (DIR *d = opendir(FDT_FIXTURES_DIR)) {
        // readdir64: at 32 bits under qemu-user, readdir refuses the 64-bit
        // directory offsets of the host's file system.
        while (dirent64 *e = readdir64(d)) {
            std::string name = e->d_name;
            // The size check skips a file named only ".dts".
            if (name.size() > 4 && name.substr(name.size() - 4) == ".dts")
                names.push_back(name);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Errors are merged into r.out, because the tests search one text for the harness's messages and
// its pool line.
testproc::Ran roundtrip(const std::string &in, const std::string &out) {
    return testproc::run({OLM_HARNESS_PATH, "--nand-backend=direct", "fdt-roundtrip", in, out},
                         testproc::Errors::Merged);
}

TEST(FdtRoundTrip, CompiledFixturesSurviveTheLoadersRoundTrip) {
    const std::vector<std::string> names = fixtures();
    ASSERT_GE(names.size(), 3u);
    dt_tools::ScratchDir dir;
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        const std::string in = dir.file(name + ".dtb"), out = dir.file(name + ".out.dtb");
        // dtc builds the input blob from each fixture source, so the loader only ever reads blobs
        // the reference compiler wrote.
        testproc::Ran dtc = testproc::run({"dtc", "-q", "-I", "dts", "-O", "dtb", "-o", in,
                                           std::string(FDT_FIXTURES_DIR) + "/" + name});
        ASSERT_EQ(dtc.status, 0) << dtc.err;
        testproc::Ran r = roundtrip(in, out);
        ASSERT_EQ(r.status, 0) << r.out;
        // On success the harness prints its fdt pool line.
        EXPECT_NE(r.out.find("fdt pool 0x"), std::string::npos) << r.out;
        const dt_tools::Bytes written = dt_tools::read_file(out);
        // Sources are compared rather than bytes, since the loader lays out its header and strings
        // block in its own way.
        EXPECT_EQ(dt_tools::decompile(written), dt_tools::decompile(dt_tools::read_file(in)));

        auto h = dt_tools::fdtdump_header(out);
        EXPECT_EQ(h["magic"], 0xD00DFEEDu);
        EXPECT_EQ(h["version"], 17u);
        EXPECT_EQ(h["last_comp_version"], 16u);
        EXPECT_EQ(h["boot_cpuid_phys"], 0u);
        // The 40-byte header is followed by a 16-byte reservation map, so the structure block
        // starts at 56. The strings block follows it directly, and the blob ends where the strings
        // end.
        EXPECT_EQ(h["off_mem_rsvmap"], 40u);
        EXPECT_EQ(h["off_dt_struct"], 56u);
        EXPECT_EQ(h["size_dt_struct"], h["off_dt_strings"] - 56);
        EXPECT_EQ(h["totalsize"], h["off_dt_strings"] + h["size_dt_strings"]);
        EXPECT_EQ(h["totalsize"], written.size());
    }
}

TEST(FdtRoundTrip, RefusedInputEndsWithStatusOneAndTheReadersMessage) {
    dt_tools::ScratchDir dir;
    const std::string in = dir.file("bad.dtb"), out = dir.file("out.dtb");
    // An 8-byte file, far short of a header, which the reader must refuse.
    ASSERT_TRUE(testproc::put_file(in, std::string("\xd0\x0d\xfe\xed\x00\x00\x10\x00", 8)));
    testproc::Ran r = roundtrip(in, out);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("[fdt_unflatten] Error while unflattening the Device Tree!"),
              std::string::npos)
        << r.out;
    // A refused input leaves no output file behind.
    EXPECT_EQ(access(out.c_str(), F_OK), -1);
    EXPECT_EQ(roundtrip(dir.file("missing.dtb"), out).status, 1);
    // Without an output path the harness ends with status 1.
    EXPECT_EQ(testproc::run({OLM_HARNESS_PATH, "fdt-roundtrip", in}).status, 1);
}

TEST(FdtRoundTrip, HarnessTakesRamLoadsOnlyInsideRam) {
    dt_tools::ScratchDir dir;
    const std::string in = dir.file("in.dtb"), out = dir.file("out.dtb");
    ASSERT_TRUE(
        testproc::put_file(in, dt_tools::as_text(dt_tools::compile("/dts-v1/;\n/ { };\n"))));
    auto run = [&](const std::string &load) {
        return testproc::run({OLM_HARNESS_PATH, "--ram-load=" + load, "fdt-roundtrip", in, out},
                             testproc::Errors::Merged);
    };
    // The same blob loads at 0x80000000. At 0x8FFFFFF0 only 16 bytes remain below 0x90000000, less
    // than the blob's 40-byte header, and the load is refused. One byte below 0x80000000 is
    // refused with a message naming the address.
    EXPECT_EQ(run("0x80000000," + in).status, 0);
    EXPECT_EQ(run("0x8FFFFFF0," + in).status, 1);
    testproc::Ran r = run("0x7FFFFFFF," + in);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("does not fit into RAM at 0x7fffffff"), std::string::npos) << r.out;
    // --ram-load without ",file" is refused.
    EXPECT_EQ(run("0x80000000").status, 1);
}

} // namespace
