// Simulated usbfs: device files under "/proc/bus/usb/" served from device
// models to open, read, ioctl, poll and close. Linked into a test program, or
// preloaded (LD_PRELOAD) into one that must not know about it; there the
// models come from the file named by USBFS_SIM_MODELS and the log goes to the
// file named by USBFS_SIM_LOG.
#ifndef USBFS_SIM_H
#define USBFS_SIM_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace usbfs_sim {

// What an endpoint does with the URBs it is given.
enum class Mode {
    Fill, // IN: fills the whole buffer with the endpoint's pattern
    Sink, // OUT: takes every byte
    Echo, // OUT keeps its bytes, IN of the same number gives them back (waits for them)
    Stall, // the URB ends with -EPIPE
    Hold, // never completes; only a discard ends it
};

// Requests a model can be told to fail.
enum Fail : unsigned {
    FailOpen = 1u << 0,
    FailReset = 1u << 1,
    FailSubmit = 1u << 2,
    FailDiscard = 1u << 3,
    FailSetInterface = 1u << 4,
    FailClearHalt = 1u << 5,
    FailClaim = 1u << 6,
    FailSetConfig = 1u << 7,
};

struct Model {
    // What the device file delivers: the device descriptor, then each whole
    // configuration descriptor.
    std::string descriptors;
    std::map<uint8_t, Mode> endpoints; // by endpoint byte; default Fill (IN) or Sink (OUT)
    unsigned delay_us = 0; // from submission to completion
    unsigned fail = 0; // Fail bits
    unsigned fail_reaps = 0; // so many reaps fail with EIO first
    size_t read_limit = 0; // at most so many bytes per read (0: no limit)
    int stall_request = -1; // control requests with this bRequest stall
};

// The byte an IN endpoint that fills delivers at offset i of a URB.
constexpr uint8_t fill_byte(uint8_t endpoint, size_t i) {
    return static_cast<uint8_t>(i * 7u + (endpoint & 0x0Fu));
}

// Sets (replaces) the model served at path; remove drops it.
void set(const std::string &path, const Model &m);
void remove(const std::string &path);
// Every request so far, one line each ("open /proc/bus/usb/001/002",
// "claim 0", "submit type=3 ep=0x81 len=512", ...); clear_log empties it.
std::vector<std::string> log();
void clear_log();
// Device files open now, and URBs submitted and not yet reaped.
int open_files();
int urbs_outstanding();

// Parses a models file: "device PATH" starts a model; then "bytes HEX...",
// "endpoint EP fill|sink|echo|stall|hold", "delay-us N", "fail open|reset|
// submit|discard|setinterface|clearhalt|claim|setconfig", "fail-reaps N",
// "read-limit N", "stall-request N". Numbers may be hex (0x..). False with
// *error set on a bad line.
bool parse_models(const std::string &text, std::map<std::string, Model> &out, std::string *error);

} // namespace usbfs_sim

#endif
