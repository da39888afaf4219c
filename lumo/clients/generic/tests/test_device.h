// The test device: descriptors as its device file delivers them, and its
// model for the simulated usbfs, in memory or as a models file.
#ifndef REMUSB_TEST_DEVICE_H
#define REMUSB_TEST_DEVICE_H

#include <usbfs/sim.h>

#include <cstdint>
#include <string>
#include <vector>

namespace remusb_test {

// Descriptors as a device file delivers them.
struct EndpointSpec {
    uint8_t address;
    uint8_t type; // 2 bulk, 3 interrupt
};
std::string device_descriptor(uint8_t configurations);
// One configuration: value, interfaces with their endpoints. A total of -1
// writes the true wTotalLength.
std::string configuration(uint8_t value, const std::vector<std::vector<EndpointSpec>> &interfaces,
                          int total = -1);
// The usual test device: two configurations; the first has interface 0 with
// bulk 0x81 and 0x02, interrupt 0x83, hold-able 0x84, and interface 1 with
// bulk 0x85 and 0x05 that echo; the second has one interface with bulk 0x81.
std::string standard_descriptors();
usbfs_sim::Model standard_model();

// The model as lines of a models file for the device at path.
std::string models_text(const std::string &path, const usbfs_sim::Model &m);

} // namespace remusb_test

#endif
