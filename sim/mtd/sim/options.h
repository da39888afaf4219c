// Command line and fault script of mtdsim.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "flash.h"

namespace mtdsim {

struct DeviceConfig {
    std::string image;
    Geometry geometry;
    Faults faults;
    bool declared = false; // named by --mtd (faults may come first)
};

struct Options {
    std::map<int, DeviceConfig> devices;
    std::string mountpoint;
    std::string log;
    int ready_fd = -1;
    bool debug = false;
};

// Parses argv (without argv[0]). On failure returns false with err set.
bool parse_options(const std::vector<std::string> &args, Options &opts, std::string &err);

extern const char usage_text[];

} // namespace mtdsim
