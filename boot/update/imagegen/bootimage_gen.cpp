// bootimage_gen: writes the carried boot flash and TrustZone images, and
// device flash images whose copies differ from the carried ones.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "bootrec/boot_records.h"
#include "imagegen/bootimage.h"

namespace {

using imagegen::Bytes;

int usage() {
    std::fprintf(stderr,
                 "usage: bootimage_gen flash OUT [options]   boot flash partition image\n"
                 "         --olm FILE         boot loader image for both copies (default: stand-in)\n"
                 "         --olm-version N    stand-in boot loader version, both copies (11581)\n"
                 "         --olm-b-version N  stand-in boot loader version in \"0:APPSBL_B\" only\n"
                 "         --tz-version N     TrustZone version, both copies (15788)\n"
                 "         --tz-b-version N   TrustZone version in \"0:QSEE_B\" only\n"
                 "         --config           fill each boot loader copy's configuration area\n"
                 "                            (the last 8 pages), as on a device that has run\n"
                 "         --nor              NOR geometry: 64 KiB blocks, 256-byte pages\n"
                 "       bootimage_gen tz OUT [--version N]    TrustZone image (15788)\n"
                 "       bootimage_gen olm OUT [--version N]   stand-in boot loader (11581)\n");
    return 2;
}

bool number(const char* s, uint32_t& out) {
    char* end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(s, &end, 0);
    if (errno || end == s || *end || v > UINT32_MAX)
        return false;
    out = static_cast<uint32_t>(v);
    return true;
}

bool read_file(const char* path, Bytes& out) {
    std::ifstream f(path, std::ios::binary);
    if (!f)
        return false;
    out.assign(std::istreambuf_iterator<char>(f), {});
    return !f.bad();
}

bool write_file(const std::string& path, const Bytes& data) {
    const std::string tmp = path + ".tmp";
    {
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        if (!f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size())))
            return false;
    }
    return std::rename(tmp.c_str(), path.c_str()) == 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3)
        return usage();
    const std::string_view what = argv[1];
    const std::string out = argv[2];

    uint32_t olm_version = OLM_VERSION, tz_version = TZ_VERSION, version = 0;
    bool olm_b_set = false, tz_b_set = false, config = false, nor = false, version_set = false;
    uint32_t olm_b_version = 0, tz_b_version = 0;
    const char* olm_file = nullptr;
    for (int i = 3; i < argc; ++i) {
        const std::string_view a = argv[i];
        auto value = [&](uint32_t& v) {
            return i + 1 < argc && number(argv[++i], v);
        };
        bool ok = true;
        if (a == "--olm" && i + 1 < argc)
            olm_file = argv[++i];
        else if (a == "--olm-version")
            ok = value(olm_version);
        else if (a == "--olm-b-version")
            ok = olm_b_set = value(olm_b_version);
        else if (a == "--tz-version")
            ok = value(tz_version);
        else if (a == "--tz-b-version")
            ok = tz_b_set = value(tz_b_version);
        else if (a == "--version")
            ok = version_set = value(version);
        else if (a == "--config")
            config = true;
        else if (a == "--nor")
            nor = true;
        else
            ok = false;
        if (!ok) {
            std::fprintf(stderr, "bootimage_gen: bad argument %s\n", argv[i]);
            return usage();
        }
    }

    try {
        Bytes image;
        if (what == "flash") {
            imagegen::Geometry geo;
            if (nor)
                geo = {0x10000, 0x100, true};
            imagegen::FlashSpec spec;
            spec.geo = geo;
            if (olm_file) {
                if (!read_file(olm_file, spec.olm)) {
                    std::fprintf(stderr, "bootimage_gen: cannot read %s: %s\n", olm_file, std::strerror(errno));
                    return 1;
                }
            } else {
                spec.olm = imagegen::olm_standin(olm_version);
            }
            spec.olm_b = olm_b_set ? imagegen::olm_standin(olm_b_version) : spec.olm;
            spec.tz = imagegen::tz_image(tz_version);
            spec.tz_b = tz_b_set ? imagegen::tz_image(tz_b_version) : spec.tz;
            spec.config_areas = config;
            image = imagegen::build_flash(spec);
        } else if (what == "tz") {
            image = imagegen::tz_image(version_set ? version : TZ_VERSION);
        } else if (what == "olm") {
            image = imagegen::olm_standin(version_set ? version : OLM_VERSION);
        } else {
            return usage();
        }
        if (!write_file(out, image)) {
            std::fprintf(stderr, "bootimage_gen: cannot write %s: %s\n", out.c_str(), std::strerror(errno));
            return 1;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bootimage_gen: %s\n", e.what());
        return 1;
    }
    return 0;
}
