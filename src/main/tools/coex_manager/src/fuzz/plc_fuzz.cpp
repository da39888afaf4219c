// Fuzz target: bytes from the powerline daemon (framing, confirmations,
// indications and adapter-data items) into the service client and the
// adapter records. The first byte splits the input into two reads.
#include <coex/plc_device.h>
#include <coex/plc_service.h>
#include <coex/setup_store.h>

#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    plc::CDeviceList devices;
    setup_store::CSetupStore store;
    store.init(nullptr, false);
    plc::CService svc(devices, &store);
    // Every kind waits as a sent request leaves it, for the tag most inputs
    // carry, so that confirmations reach their parsers.
    auto expect = [&svc] {
        using K = plc::CService::EKind;
        for (K k : {K::Data, K::BackOff, K::SetTraffic, K::GetTraffic})
            svc.expect_confirmation(k, 1);
    };
    std::span<const uint8_t> in(data + 1, size - 1);
    size_t cut = in.empty() ? 0 : data[0] % (in.size() + 1);
    expect();
    svc.on_bytes(in.first(cut));
    expect();
    svc.on_bytes(in.subspan(cut));
    for (size_t i = 0; i < devices.count(); ++i)
        devices.at(i)->check_lost();
    return 0;
}
