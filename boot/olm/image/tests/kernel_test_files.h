// Files of the kernel image tests: the images the Python generator writes
// (NAME.img) and the bytes each must leave at its load addresses
// (NAME.load-0xADDR.bin).
#ifndef OLM_IMAGE_TESTS_KERNEL_TEST_FILES_H
#define OLM_IMAGE_TESTS_KERNEL_TEST_FILES_H

#include <dirent.h>
#include <stdlib.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace kernel_test {

inline std::vector<uint8_t> read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in)
        return {};
    std::vector<uint8_t> bytes(size_t(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char *>(bytes.data()), std::streamsize(bytes.size()));
    return bytes;
}

inline void write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

// A fresh directory under the test's temporary directory.
inline std::string temp_dir(const char *tag) {
    const char *base = getenv("TMPDIR");
    std::string path = std::string(base && *base ? base : "/tmp") + "/" + tag + "-XXXXXX";
    if (!mkdtemp(path.data()))
        return {};
    return path;
}

// Runs the generator into dir; true when it succeeded.
inline bool make_images(const std::string &dir) {
    std::string cmd = std::string(PYTHON3) + " " + KERNEL_IMAGES_PY + " --sdk-encoder " +
                      LZMA_SDK_ENCODE + " " + dir;
    return system(cmd.c_str()) == 0;
}

// The bytes each record of NAME must leave, by load address.
inline std::map<uint32_t, std::vector<uint8_t>> expected_loads(const std::string &dir,
                                                               const std::string &name) {
    std::map<uint32_t, std::vector<uint8_t>> loads;
    const std::string prefix = name + ".load-0x";
    DIR *d = opendir(dir.c_str());
    // readdir64: at 32 bits under qemu-user, readdir refuses the 64-bit
    // directory offsets of the host's file system.
    while (dirent64 *e = d ? readdir64(d) : nullptr) {
        std::string f = e->d_name;
        if (f.rfind(prefix, 0) == 0)
            loads[uint32_t(std::stoul(f.substr(prefix.size(), 8), nullptr, 16))] =
                read_file(dir + "/" + f);
    }
    if (d)
        closedir(d);
    return loads;
}

} // namespace kernel_test

#endif
