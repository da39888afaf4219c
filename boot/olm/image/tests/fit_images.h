// Update images made by mkimage (u-boot-tools) from image tree sources:
// "images" first, each image with its data, load offset, flash type and a
// "hash@1" whose value mkimage fills in; and what dumpimage -l lists of them.
#ifndef OLM_IMAGE_TESTS_FIT_IMAGES_H
#define OLM_IMAGE_TESTS_FIT_IMAGES_H

#include <gtest/gtest.h>

#include <testproc/process.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "image/tests/dt_tools.h"

namespace fit_images {

using Bytes = std::vector<uint8_t>;

struct Image {
    std::string name;
    uint32_t size;
    uint32_t load;
    std::string flashtype = "nand"; // empty: no "flashtype"
    std::string algo = "crc32"; // empty: no "hash@1"
    Bytes bytes = {}; // its data when not empty (size is then theirs)
};

// The image's data: its bytes, or a pattern of its own, so that images
// differ.
inline Bytes data_of(const Image &img) {
    if (!img.bytes.empty())
        return img.bytes;
    Bytes d(img.size);
    uint32_t x = 0x9E3779B9u ^ uint32_t(img.name.size() * 977) ^ img.load;
    for (auto &b : d) {
        x = x * 1103515245u + 12345u;
        b = uint8_t(x >> 16);
    }
    return d;
}

inline std::string hex(uint32_t v) {
    char s[16];
    snprintf(s, sizeof s, "0x%x", v);
    return s;
}

// The tree source: `before` lines ahead of "images" in the root.
inline std::string source(const std::vector<Image> &images, const std::string &dir,
                          const std::string &before = "") {
    std::ostringstream s;
    s << "/dts-v1/;\n/ {\n\tdescription = \"update\";\n" << before << "\timages {\n";
    for (size_t i = 0; i < images.size(); i++) {
        const Image &img = images[i];
        s << "\t\t" << img.name << " {\n\t\t\tdescription = \"" << img.name << "\";\n"
          << "\t\t\tdata = /incbin/(\"" << dir << "/data" << i << ".bin\");\n"
          << "\t\t\ttype = \"firmware\";\n\t\t\tarch = \"arm\";\n\t\t\tcompression = \"none\";\n"
          << "\t\t\tload = <" << hex(img.load) << ">;\n";
        if (!img.flashtype.empty())
            s << "\t\t\tflashtype = \"" << img.flashtype << "\";\n";
        if (!img.algo.empty())
            s << "\t\t\thash@1 { algo = \"" << img.algo << "\"; };\n";
        s << "\t\t};\n";
    }
    s << "\t};\n};\n";
    return s.str();
}

inline uint32_t be32(const Bytes &b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

inline void put_be32(Bytes &b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++)
        b[at + i] = uint8_t(v >> (24 - 8 * i));
}

// The blob mkimage makes, trimmed to its totalsize where mkimage pads; the
// .itb stays in dir as `name`.itb for dumpimage.
inline Bytes make(const std::vector<Image> &images, const std::string &dir,
                  const std::string &name = "update", const std::string &before = "") {
    for (size_t i = 0; i < images.size(); i++) {
        const Bytes d = data_of(images[i]);
        std::ofstream(dir + "/data" + std::to_string(i) + ".bin", std::ios::binary)
            .write(reinterpret_cast<const char *>(d.data()), std::streamsize(d.size()));
    }
    const std::string its = dir + "/" + name + ".its", itb = dir + "/" + name + ".itb";
    std::ofstream(its) << source(images, dir, before);
    testproc::Ran r = testproc::run({"mkimage", "-f", its, itb}, testproc::Errors::Merged);
    EXPECT_EQ(r.status, 0) << r.out;
    Bytes blob = dt_tools::read_file(itb);
    if (blob.size() < 8)
        return {};
    blob.resize(std::min<size_t>(blob.size(), be32(blob, 4)));
    return blob;
}

struct Listed {
    std::string name;
    uint32_t size = 0;
    uint32_t load = 0;
};

// The images dumpimage -l lists: name, data size and load address.
inline std::vector<Listed> dumpimage_list(const std::string &itb) {
    testproc::Ran r = testproc::run({"dumpimage", "-l", itb}, testproc::Errors::Merged);
    EXPECT_EQ(r.status, 0) << r.out;
    std::vector<Listed> out;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        size_t at;
        if ((at = line.find(" Image ")) == 0 && line.find('(') != std::string::npos) {
            const size_t open = line.find('('), close = line.find(')');
            out.push_back({line.substr(open + 1, close - open - 1)});
        } else if (!out.empty() && (at = line.find("Data Size:")) != std::string::npos) {
            out.back().size = uint32_t(strtoul(line.c_str() + at + 10, nullptr, 10));
        } else if (!out.empty() && (at = line.find("Load Address:")) != std::string::npos) {
            out.back().load = uint32_t(strtoul(line.c_str() + at + 13, nullptr, 16));
        }
    }
    return out;
}

// Offset of the first `text` (with its NUL) in the blob, or npos.
inline size_t find(const Bytes &blob, const std::string &text) {
    const std::string all(blob.begin(), blob.end());
    return all.find(std::string(text.c_str(), text.size() + 1));
}

// The blob with a 4-byte word inserted into its structure block at `at`:
// totalsize, the strings offset and the structure size follow.
inline Bytes insert_word(Bytes blob, size_t at, uint32_t word) {
    Bytes w(4);
    put_be32(w, 0, word);
    blob.insert(blob.begin() + long(at), w.begin(), w.end());
    put_be32(blob, 4, be32(blob, 4) + 4);
    put_be32(blob, 12, be32(blob, 12) + 4);
    put_be32(blob, 36, be32(blob, 36) + 4);
    return blob;
}

} // namespace fit_images

#endif
