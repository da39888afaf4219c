/*
 * Builds the bytes a device file delivers for the test device: a device descriptor, then each
 * configuration descriptor followed by its interface and endpoint descriptors. standard_model
 * pairs the standard bytes with modes for three endpoints. models_text writes such a model as the
 * lines of a models file.
 */
#include "test_device.h"

#include <cstdio>

namespace remusb_test {

std::string device_descriptor(uint8_t configurations) {
    // The last byte is the configuration count, which usbdev_Open reads at offset 17 to learn how
    // many configuration descriptors follow.
    const uint8_t d[18] = {18,   1,    0x00, 0x02, 0xFF, 0, 0, 64, 0x34,
                           0x12, 0x78, 0x56, 0x01, 0x00, 1, 2, 3,  configurations};
    return std::string(reinterpret_cast<const char *>(d), sizeof d);
}

std::string configuration(uint8_t value, const std::vector<std::vector<EndpointSpec>> &interfaces,
                          int total) {
    std::string body;
    for (size_t i = 0; i < interfaces.size(); ++i) {
        // Each interface takes its position in the list as its number and the size of its endpoint
        // list as its endpoint count.
        const uint8_t itf[9] = {
            9, 4, static_cast<uint8_t>(i), 0, static_cast<uint8_t>(interfaces[i].size()), 0xFF, 0,
            0, 0};
        body.append(reinterpret_cast<const char *>(itf), sizeof itf);
        for (const auto &e : interfaces[i]) {
            const uint8_t ep[7] = {
                7, 5, e.address, e.type, 0x00, 0x02, e.type == 3 ? uint8_t(4) : uint8_t(0)};
            body.append(reinterpret_cast<const char *>(ep), sizeof ep);
        }
    }
    // With a negative total the true length is used; for configuration 1 of standard_descriptors,
    // 2 interfaces × 9 plus 6 endpoints × 7 give a body of 60, so t is 69. A non-negative total is
    // written as given, so a test can write a length that disagrees with the body.
    unsigned t = total >= 0 ? static_cast<unsigned>(total) : static_cast<unsigned>(9 + body.size());
    // t is split little-endian into bytes 2 and 3, where usbdev_Open reads the total back.
    const uint8_t head[9] = {9,
                             2,
                             static_cast<uint8_t>(t & 0xFF),
                             static_cast<uint8_t>(t >> 8),
                             static_cast<uint8_t>(interfaces.size()),
                             value,
                             0,
                             0x80,
                             50};
    return std::string(reinterpret_cast<const char *>(head), sizeof head) + body;
}

std::string standard_descriptors() {
    // The device descriptor announces 2 configurations, matching the two that follow.
    return device_descriptor(2) +
           configuration(1,
                         {{{0x81, 2}, {0x02, 2}, {0x83, 3}, {0x84, 2}}, {{0x85, 2}, {0x05, 2}}}) +
           configuration(2, {{{0x81, 2}}});
}

usbfs_sim::Model standard_model() {
    usbfs_sim::Model m;
    m.descriptors = standard_descriptors();
    // Only these three endpoints get a mode here.
    m.endpoints[0x84] = usbfs_sim::Mode::Hold;
    m.endpoints[0x85] = usbfs_sim::Mode::Echo;
    m.endpoints[0x05] = usbfs_sim::Mode::Echo;
    return m;
}

std::string models_text(const std::string &path, const usbfs_sim::Model &m) {
    // Indexed by the Mode's integer value, so this order must follow the enumeration's order.
    static const char *const modes[] = {"fill", "sink", "echo", "stall", "hold"};
    std::string t = "device " + path + "\nbytes";
    char b[16];
    for (size_t i = 0; i < m.descriptors.size(); ++i) {
        // Every descriptor byte becomes a space and two hex digits on the one bytes line.
        std::snprintf(b, sizeof b, " %02x", static_cast<uint8_t>(m.descriptors[i]));
        t += b;
    }
    t += "\n";
    for (const auto &[ep, mode] : m.endpoints) {
        std::snprintf(b, sizeof b, "0x%02x", ep);
        t += std::string("endpoint ") + b + " " + modes[static_cast<int>(mode)] + "\n";
    }
    // The delay line is written only when delay_us is not 0.
    if (m.delay_us)
        t += "delay-us " + std::to_string(m.delay_us) + "\n";
    return t;
}

} // namespace remusb_test
