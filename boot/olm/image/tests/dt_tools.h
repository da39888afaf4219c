// The device-tree compiler and its tools as the tests' reference: sources
// compiled to blobs, blobs decompiled to sources, header fields as fdtdump
// reads them.
#ifndef OLM_IMAGE_TESTS_DT_TOOLS_H
#define OLM_IMAGE_TESTS_DT_TOOLS_H

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <testproc/process.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace dt_tools {

using Bytes = std::vector<uint8_t>;

inline std::string as_text(const Bytes &b) { return std::string(b.begin(), b.end()); }

// A blob of the source, or empty (with the compiler's complaint in the
// failure) when the compiler refuses it.
inline Bytes compile(const std::string &dts) {
    testproc::Ran r = testproc::run({"dtc", "-q", "-I", "dts", "-O", "dtb", "-o", "-", "-"},
                                    testproc::Errors::Apart, dts);
    EXPECT_EQ(r.status, 0) << r.err;
    return Bytes(r.out.begin(), r.out.end());
}

// The blob as source; *status gets the compiler's exit status.
inline std::string decompile(const Bytes &dtb, int *status = nullptr) {
    testproc::Ran r = testproc::run({"dtc", "-q", "-I", "dtb", "-O", "dts", "-o", "-", "-"},
                                    testproc::Errors::Apart, as_text(dtb));
    if (status)
        *status = r.status;
    else
        EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

// A blob the compiler writes for the same tree as dtb.
inline Bytes recompile(const Bytes &dtb) {
    testproc::Ran r = testproc::run({"dtc", "-q", "-I", "dtb", "-O", "dtb", "-o", "-", "-"},
                                    testproc::Errors::Apart, as_text(dtb));
    EXPECT_EQ(r.status, 0) << r.err;
    return Bytes(r.out.begin(), r.out.end());
}

inline Bytes read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string read_text(const std::string &path) { return as_text(read_file(path)); }

// A scratch folder of the test, removed with it.
class ScratchDir {
public:
    ScratchDir() {
        char name[] = "/tmp/olm_fdt_XXXXXX";
        path_ = mkdtemp(name) ? name : "";
        EXPECT_FALSE(path_.empty());
    }
    ~ScratchDir() { testproc::run({"rm", "-rf", path_}); }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The header fields fdtdump prints ("// name: value" lines), by name.
inline std::map<std::string, uint32_t> fdtdump_header(const std::string &path) {
    testproc::Ran r = testproc::run({"fdtdump", path}, testproc::Errors::Apart);
    EXPECT_EQ(r.status, 0) << r.err;
    std::map<std::string, uint32_t> fields;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("// ", 0) != 0)
            continue;
        size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        fields[line.substr(3, colon - 3)] = uint32_t(strtoul(line.c_str() + colon + 1, nullptr, 0));
    }
    return fields;
}

// A property of the blob file as fdtget prints it with type (-t), without
// the line end; "<error>" when fdtget cannot find it.
inline std::string fdtget(const std::string &path, const std::string &node, const std::string &prop,
                          const std::string &type = "s") {
    testproc::Ran r =
        testproc::run({"fdtget", "-t", type, path, node, prop}, testproc::Errors::Apart);
    if (r.status != 0)
        return "<error>";
    std::string out = r.out;
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// The child nodes fdtget lists (-l), one per line.
inline std::string fdtget_nodes(const std::string &path, const std::string &node) {
    testproc::Ran r = testproc::run({"fdtget", "-l", path, node}, testproc::Errors::Apart);
    return r.status == 0 ? r.out : "<error>";
}

} // namespace dt_tools

#endif
