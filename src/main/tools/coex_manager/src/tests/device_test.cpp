// Adapter records: firmware texts, adapter-data items, band checks, band
// profiles. Confirmations are fed to the service client as received bytes.
#include <coex/measurement.h>
#include <coex/plc_device.h>
#include <coex/plc_service.h>
#include <coex/coex_utils.h>
#include <coex/setup_store.h>

#include <powerline/service_interface.h>

#include <cstring>

#include "coex_fixture.h"

namespace {

namespace SI = ServiceInterface;
using SI::Bytes;

// These bytes match the kLocal and kRemote texts of the rig.
const coex::Mac kA{0x00, 0x0a, 0x00, 0x00, 0x00, 0x01};
const coex::Mac kB{0x00, 0x0a, 0x00, 0x00, 0x00, 0x02};

// One typed item of an adapter record, its content as raw bytes.
struct Item {
    uint8_t type;
    Bytes content;
};
using Adapter = std::pair<coex::Mac, std::vector<Item>>;

// The payload opens with one byte for the adapter count, so more than 255 adapters would wrap.
// Each adapter's items are appended in order before the adapter is added.
Bytes data_cnf(const std::vector<Adapter> &adapters, uint16_t result = 0) {
    Bytes payload{static_cast<uint8_t>(adapters.size())};
    for (const auto &[mac, items] : adapters) {
        Bytes it;
        for (const Item &i : items)
            SI::AppendItem(it, i.type, i.content);
        SI::AppendAdapter(payload, mac, it);
    }
    return SI::MakeConfirmation(SI::MsgGetAdapterData, 1, result, 0, payload);
}

// A count byte, then one zeroed kPeerEntry-sized entry per MAC with the six MAC bytes at offset 2.
// One peer thus gives 1 + kPeerEntry bytes.
Bytes peers(std::initializer_list<coex::Mac> macs) {
    Bytes c{static_cast<uint8_t>(macs.size())};
    for (const coex::Mac &m : macs) {
        Bytes e(SI::kPeerEntry, 0);
        std::memcpy(&e[2], m.data(), 6);
        c.insert(c.end(), e.begin(), e.end());
    }
    return c;
}

// svc is declared after devices and store, and members are built in declaration order, so both
// exist when svc is constructed from them.
class DeviceTest : public coextest::CoexTest {
protected:
    // An adapter-data confirmation, as the answer to the request waiting.
    void deliver(const Bytes &cnf) {
        // The confirmation must be expected before the bytes arrive, or on_bytes has no request of
        // this kind to match them to.
        svc.expect_confirmation(plc::CService::EKind::Data, 1);
        svc.on_bytes(cnf);
    }
    void feed(const std::vector<Adapter> &adapters) { deliver(data_cnf(adapters)); }
    // Null while no confirmation has created kA.
    plc::CDevice *a() { return devices.find(kA); }

    plc::CDeviceList devices;
    setup_store::CSetupStore store;
    plc::CService svc{devices, &store};
};

struct FirmwareCase {
    const char *text;
    // The first byte of the product item.
    uint8_t product; // 40: the maker's
    int32_t ven;
    uint8_t pmin_adj, pre_adj;
};
class FirmwareTest : public DeviceTest, public ::testing::WithParamInterface<FirmwareCase> {};

TEST_P(FirmwareTest, VersionGivesVendorAndAdjustableFlags) {
    const FirmwareCase &c = GetParam();
    Bytes fw(c.text, c.text + std::strlen(c.text));
    feed({{kA, {{SI::ItemProduct, {c.product, 0, 1, 3}}, {SI::ItemFirmware, fw}}}});
    ASSERT_NE(a(), nullptr);
    EXPECT_EQ(a()->status.ven, c.ven);
    EXPECT_EQ(a()->status.pmin_adj, c.pmin_adj);
    EXPECT_EQ(a()->status.pre_adj, c.pre_adj);
    // The stored firmware text is cut to 31 characters, as the last, long case checks.
    EXPECT_EQ(std::string(a()->status.fw), std::string(c.text).substr(0, 31));
}

INSTANTIATE_TEST_SUITE_P(Texts, FirmwareTest,
                         ::testing::Values(FirmwareCase{"2.6.1.0-12", 40, 2, 1, 1},
                                           FirmwareCase{"2.5.0.0-1", 40, 2, 1, 0},
                                           FirmwareCase{"3.0.0.0-0", 40, 1, 0, 0},
                                           FirmwareCase{"1.9.9.9-9", 40, 2, 0, 0},
                                           FirmwareCase{"7.1.0.0-0", 40, 0, 0, 0},
                                           FirmwareCase{"no version", 40, 0, 0, 0},
                                           FirmwareCase{"", 40, 0, 0, 0},
                                           FirmwareCase{"2.6.1.0-12 with a long build suffix "
                                                        "that runs past 31",
                                                        40, 2, 1, 1}));

// With product byte 7 instead of 40, the firmware 2.6 and the back-off item still leave both flags
// at 0.
TEST_F(DeviceTest, AnotherMakersAdapterEndsWithoutAdjustableFlags) {
    feed({{kA,
           {{SI::ItemProduct, {7, 0, 1, 3}},
            {SI::ItemFirmware, Bytes{'2', '.', '6', '.', '0', '.', '0', '-', '1'}},
            {SI::ItemPsd, {3, 0, 1, 2, 1, 0, 12}},
            {SI::ItemBackOffCaps, {1}}}}});
    EXPECT_EQ(a()->status.vek, 2);
    EXPECT_EQ(a()->status.pmin_adj, 0);
    EXPECT_EQ(a()->status.pre_adj, 0);
}

struct ItemCase {
    const char *name;
    std::vector<Item> items;
    std::function<void(const SCoexDevStatus &)> check;
};
class ItemTest : public DeviceTest, public ::testing::WithParamInterface<ItemCase> {};

// Each case's items are fed as one record for kA, and its check runs on the stored status.
TEST_P(ItemTest, ItemSetsItsFields) {
    feed({{kA, GetParam().items}});
    ASSERT_NE(a(), nullptr);
    GetParam().check(a()->status);
}

// Uptime reads the four bytes after its leading byte big-endian: {1, 0, 1, 0, 1} gives 0x00010001
// = 65537. A leading 0 or an all-zero value keeps the stored uptime. A local byte other than 1 is
// ignored.
INSTANTIATE_TEST_SUITE_P(
    Items, ItemTest,
    ::testing::Values(
        ItemCase{"LocalFlagOne", {{SI::ItemLocal, {1}}}, [](auto &s) { EXPECT_EQ(s.loc, 1); }},
        ItemCase{
            "LocalFlagTwoIgnored", {{SI::ItemLocal, {2}}}, [](auto &s) { EXPECT_EQ(s.loc, 0); }},
        ItemCase{"OneStreamIsSiso",
                 {{SI::ItemProduct, {40, 0, 0, 1}}},
                 [](auto &s) {
                     // The fourth product byte decides the coupling: 1 gives SISO, 3 MIMO and 4
                     // unknown; an item shorter than four bytes sets nothing.
                     EXPECT_EQ(s.ccc, COEX_COUPLING_SISO);
                     EXPECT_EQ(s.vek, 1);
                 }},
        ItemCase{"ThreeStreamsAreMimo",
                 {{SI::ItemProduct, {40, 0, 0, 3}}},
                 [](auto &s) { EXPECT_EQ(s.ccc, COEX_COUPLING_MIMO); }},
        ItemCase{"FourStreamsUnknown",
                 {{SI::ItemProduct, {40, 0, 0, 4}}},
                 [](auto &s) { EXPECT_EQ(s.ccc, COEX_COUPLING_UNKNOWN); }},
        ItemCase{"ShortProductItemIgnored",
                 {{SI::ItemProduct, {40, 0}}},
                 [](auto &s) { EXPECT_EQ(s.vek, 0); }},
        ItemCase{"PsdCoupling1IsPrimaryAndSelectedAboveMinimumIsAdjusted",
                 {{SI::ItemPsd, {1, 0, 1, 5, 1, 2, 12}}},
                 [](auto &s) {
                     // For {1, 0, 1, 5, 1, 2, 12}, coupling byte 1 gives primary, and selected 5,
                     // minimum 2 and maximum 12 are stored; 5 above 2 marks the minimum as
                     // adjusted.
                     EXPECT_EQ(s.ccs, COEX_COUPLING_PRIMARY);
                     EXPECT_EQ(s.psel, 5);
                     EXPECT_EQ(s.pmin, 2);
                     EXPECT_EQ(s.pmax, 12);
                     EXPECT_EQ(s.pmin_adj, 1);
                     EXPECT_EQ(s.pmin_adjd, 1);
                 }},
        ItemCase{"PsdCoupling0IsUnknown2Alternate3MimoAbove3Siso",
                 {{SI::ItemPsd, {0, 0, 1, 2, 0, 2, 12}}},
                 [](auto &s) {
                     // Selected 2 equals minimum 2 here, so no adjustment is marked.
                     EXPECT_EQ(s.ccs, COEX_COUPLING_UNKNOWN);
                     EXPECT_EQ(s.pmin_adjd, 0);
                 }},
        ItemCase{"PsdCoupling2IsAlternate",
                 {{SI::ItemPsd, {2, 0, 1, 0, 0, 0, 0}}},
                 [](auto &s) { EXPECT_EQ(s.ccs, COEX_COUPLING_ALTERNATE); }},
        ItemCase{"PsdCoupling3IsMimo",
                 {{SI::ItemPsd, {3, 0, 1, 0, 0, 0, 0}}},
                 [](auto &s) { EXPECT_EQ(s.ccs, COEX_COUPLING_MIMO); }},
        ItemCase{"PsdCoupling9IsSiso",
                 {{SI::ItemPsd, {9, 0, 1, 0, 0, 0, 0}}},
                 [](auto &s) { EXPECT_EQ(s.ccs, COEX_COUPLING_SISO); }},
        ItemCase{"PsdWithoutPresenceZeroesTheIndexes",
                 {{SI::ItemPsd, {3, 0, 0, 5, 1, 2, 12}}},
                 [](auto &s) {
                     // A third byte of 0 clears all three indexes, although the item carries 5, 2
                     // and 12.
                     EXPECT_EQ(s.psel, 0);
                     EXPECT_EQ(s.pmin, 0);
                     EXPECT_EQ(s.pmax, 0);
                 }},
        ItemCase{"Uptime",
                 {{SI::ItemUptime, {1, 0, 1, 0, 1}}},
                 [](auto &s) { EXPECT_EQ(s.up, 65537u); }},
        ItemCase{"UptimeZeroKeepsTheOld",
                 {{SI::ItemUptime, {1, 0, 0, 0, 7}}, {SI::ItemUptime, {1, 0, 0, 0, 0}}},
                 [](auto &s) { EXPECT_EQ(s.up, 7u); }},
        ItemCase{"UptimeNotPresentIgnored",
                 {{SI::ItemUptime, {0, 0, 0, 0, 9}}},
                 [](auto &s) { EXPECT_EQ(s.up, 0u); }},
        ItemCase{"BackOffCapable",
                 {{SI::ItemBackOffCaps, {1}}},
                 [](auto &s) { EXPECT_EQ(s.pre_adj, 1); }},
        ItemCase{"InactiveAdapter",
                 {{SI::ItemActive, {0}}},
                 [](auto &s) { EXPECT_EQ(s.stat, COEX_DEV_INACTIVE); }},
        ItemCase{"ActiveWithoutPeersHasNoLink",
                 {{SI::ItemActive, {1}}},
                 [](auto &s) { EXPECT_EQ(s.stat, COEX_DEV_ACTIVE_NO_LINK); }},
        ItemCase{"ActiveWithPeersHasALink",
                 {{SI::ItemPeers, peers({kB})}, {SI::ItemActive, {1}}},
                 [](auto &s) { EXPECT_EQ(s.stat, COEX_DEV_ACTIVE_AND_LINK); }},
        ItemCase{"APeerAfterTheActiveItemMakesTheLink",
                 {{SI::ItemActive, {1}}, {SI::ItemPeers, peers({kB})}},
                 [](auto &s) { EXPECT_EQ(s.stat, COEX_DEV_ACTIVE_AND_LINK); }},
        ItemCase{"AnAllZeroPeerIsNoLink",
                 {{SI::ItemActive, {1}}, {SI::ItemPeers, peers({coex::Mac{}})}},
                 [](auto &s) { EXPECT_EQ(s.stat, COEX_DEV_ACTIVE_NO_LINK); }},
        ItemCase{"APeerCountPastTheItemIsCut",
                 {{SI::ItemActive, {1}}, {SI::ItemPeers, {5, 0, 0}}},
                 [](auto &s) { EXPECT_EQ(s.stat, COEX_DEV_ACTIVE_NO_LINK); }},
        ItemCase{"UnknownItemTypesIgnored",
                 {{11, {1, 2, 3}}, {200, {}}},
                 [](auto &s) { EXPECT_EQ(s.stat, COEX_DEV_UNKNOWN); }}),
    [](const auto &info) { return std::string(info.param.name); });

// Each confirmation replaces the peer list: the second has no peers item, so the list empties, the
// state drops to no link, and prev_state keeps the earlier state.
TEST_F(DeviceTest, ThePeerListIsThatOfTheLatestConfirmation) {
    feed({{kA, {{SI::ItemPeers, peers({kB})}, {SI::ItemActive, {1}}}}});
    EXPECT_EQ(a()->status.stat, COEX_DEV_ACTIVE_AND_LINK);
    a()->status.lst = 1;
    feed({{kA, {{SI::ItemActive, {1}}}}});
    EXPECT_EQ(a()->status.stat, COEX_DEV_ACTIVE_NO_LINK);
    EXPECT_EQ(a()->prev_state, COEX_DEV_ACTIVE_AND_LINK);
    EXPECT_TRUE(a()->peers.empty());
    feed({{kA, {{SI::ItemActive, {0}}}}});
    EXPECT_EQ(a()->status.stat, COEX_DEV_INACTIVE);
}

// Lost holds once an adapter with a link turns inactive, stays while it remains inactive, and
// clears when it becomes active again.
TEST_F(DeviceTest, LostCheckFollowsThePreviousAndTheCurrentState) {
    feed({{kA, {{SI::ItemPeers, peers({kB})}, {SI::ItemActive, {1}}}}});
    feed({{kA, {{SI::ItemActive, {0}}}}});
    EXPECT_TRUE(a()->check_lost());
    feed({{kA, {{SI::ItemActive, {0}}}}}); // INACTIVE after INACTIVE: the mark stays
    EXPECT_TRUE(a()->check_lost());
    feed({{kA, {{SI::ItemActive, {1}}}}});
    EXPECT_FALSE(a()->check_lost());
}

// 17 adapters with last MAC byte 0 to 16; a later confirmation naming only adapter 5 changes only
// that one. find_by_index(16) returns the 17th, while the setup holds only the first 16, so MAC
// byte 16 never appears there.
TEST_F(DeviceTest, AdaptersKeepTheirOrderAndIndexAndOnlySixteenReachTheSetup) {
    std::vector<Adapter> all;
    for (uint8_t i = 0; i < 17; ++i)
        all.push_back({coex::Mac{2, 0, 0, 0, 0, i}, {{SI::ItemActive, {1}}}});
    feed(all);
    feed({{coex::Mac{2, 0, 0, 0, 0, 5}, {{SI::ItemActive, {0}}}}});
    ASSERT_EQ(devices.count(), 17u);
    EXPECT_EQ(svc.adapter_count(), 17);
    EXPECT_EQ(devices.find_by_index(16)->mac[5], 16);
    EXPECT_EQ(devices.find_by_index(17), nullptr);
    const SCoexSetup &s = store.current();
    EXPECT_EQ(s.dev[15].mac[5], 15);
    EXPECT_EQ(s.dev[5].stat, COEX_DEV_INACTIVE);
    for (const SCoexDevStatus &d : s.dev)
        EXPECT_NE(d.mac[5], 16);
}

TEST_F(DeviceTest, AFailedOrMalformedConfirmationChangesNoAdapter) {
    // Result 2 is logged and ignored.
    deliver(data_cnf({{kA, {{SI::ItemActive, {1}}}}}, 2));
    Bytes bad = data_cnf({{kA, {{SI::ItemActive, {1}}}}});
    // The count byte right after the header announces three adapters while one follows, and the
    // record is rejected whole.
    bad[SI::kCnfHeaderSize] = 3; // three adapters announced, one there
    deliver(bad);
    EXPECT_EQ(devices.count(), 0u);
    std::string log = coextest::log_text();
    EXPECT_NE(log.find("[coex_manager plcservice][ERR]on_cnf_get_adapter_data result 2 "
                       "extResult=0x00000000 InvalidParameter\n"),
              std::string::npos)
        << log;
}

struct BandCase {
    const char *name;
    std::vector<SCoexBand> bands;
    // Only its first log line is compared, as the whole log.
    const char *message; // the first log line
};
class BandCheckTest : public DeviceTest, public ::testing::WithParamInterface<BandCase> {};

TEST_P(BandCheckTest, BandsAreCheckedBeforeSending) {
    feed({{kA, {{SI::ItemActive, {1}}}}});
    // Not connected: bands that pass the checks end at the send.
    EXPECT_EQ(a()->set_prescaler_backoff(svc, GetParam().bands, nullptr), 1);
    EXPECT_EQ(coextest::log_text(),
              std::string("[coex_manager plcdevice][ERR]") + GetParam().message);
}

// Fields in the order start, attenuation at start, stop, attenuation at stop: 1.8 to 18 MHz, 5 at
// both ends.
const SCoexBand kLow{1800000, 5, 18000000, 5};
// Starting exactly at 18 MHz or at 18.2 MHz passes, while 18.1 MHz is reported as overlapping. An
// empty list passes the checks, and 17 bands are rejected by their count.
INSTANTIATE_TEST_SUITE_P(
    Bands, BandCheckTest,
    ::testing::Values(
        BandCase{"TouchingBandsPass",
                 {kLow, {18000000, 5, 30000000, 5}},
                 "Error while send_set_prescaler_backoff\n"},
        BandCase{"ABandStartingAt18100000Overlaps",
                 {kLow, {18100000, 5, 30000000, 5}},
                 "Neighboring bands may overlap\n"},
        BandCase{"ABandStartingAt18200000Passes",
                 {kLow, {18200000, 5, 30000000, 5}},
                 "Error while send_set_prescaler_backoff\n"},
        BandCase{"ABandStartingInsideTheOneBefore",
                 {kLow, {10000000, 5, 30000000, 5}},
                 "Neighboring bands may overlap\n"},
        BandCase{"StartAboveStop",
                 {{5000000, 5, 4000000, 5}},
                 "Start frequency is greater than stop frequency\n"},
        BandCase{"NegativeAttenuation",
                 {{1800000, 5, 4000000, -1}},
                 "Attenuation cannot be lower than 0\n"},
        BandCase{"NoBandRemovesTheBackOff", {}, "Error while send_set_prescaler_backoff\n"},
        BandCase{"SeventeenBands", std::vector<SCoexBand>(17, kLow),
                 "Invalid number of PLC bands 17\n"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(DeviceTest, AnAdapterOfUnknownStateTakesNoBackOff) {
    // find_or_add creates an adapter that no confirmation has described, so it is refused before
    // any band check.
    plc::CDevice *d = devices.find_or_add(kA);
    EXPECT_EQ(d->set_prescaler_backoff(svc, std::vector<SCoexBand>{kLow}, nullptr), 1);
    EXPECT_EQ(coextest::log_text(),
              "[coex_manager plcdevice][ERR]Device 00:0a:00:00:00:01: Status unknown\n");
}

TEST_F(DeviceTest, PsdIndexAndCouplingChecks) {
    feed({{kA,
           {{SI::ItemProduct, {40, 0, 0, 1}},
            {SI::ItemActive, {1}},
            {SI::ItemPsd, {1, 0, 1, 2, 1, 2, 9}}}}});
    // The psd item sets minimum 2 and maximum 9, so 10 is out of range. 5 is in range but refused
    // because the product byte 1 made the adapter SISO, and coupling changes need MIMO too. The
    // adapter of unknown state returns 0 for all three calls.
    EXPECT_EQ(a()->set_min_psd_index(svc, 10), 1);
    EXPECT_EQ(a()->set_min_psd_index(svc, 5), 1);
    EXPECT_EQ(a()->set_coupling(svc, COEX_COUPLING_MIMO), 1);
    EXPECT_EQ(a()->set_coupling(svc, COEX_COUPLING_SISO), 1);
    EXPECT_EQ(coextest::log_text(),
              "[coex_manager plcdevice][ERR]PBO-Index 10 outside the allowed range for PLC device "
              "00:0a:00:00:00:01\n"
              "[coex_manager plcdevice][ERR]PBO-Index can only be changed for MIMO devices (PLC "
              "device 00:0a:00:00:00:01)\n"
              "[coex_manager plcdevice][ERR]Coupling class can only be changed for MIMO devices "
              "(PLC device 00:0a:00:00:00:01)\n");
    plc::CDevice *unknown = devices.find_or_add(kB);
    EXPECT_EQ(unknown->set_min_psd_index(svc, 200), 0);
    EXPECT_EQ(unknown->set_coupling(svc, COEX_COUPLING_PRIMARY), 0);
    EXPECT_EQ(unknown->reset(svc, 1), 0);
}

TEST_F(DeviceTest, BandProfiles) {
    plc::CDevice *d = devices.find_or_add(kA);
    std::array<dsl::SInterferenceBand, 8> interference{};
    interference[0] = {2000000, 3000000};
    interference[1] = {5000000, 6000000};
    plc::BandTable t;
    // The return is the number of bands filled. Profile 2 gives one band from 1.8 to 35 MHz at 5,
    // profile 3 stretches it to 67.5 MHz, profile 4 adds a second band from the second
    // interference band's 5 MHz, and profile 9 gives none and zeroes the table.
    EXPECT_EQ(d->band_profile(2, t, interference), 1u);
    EXPECT_EQ(uint32_t(t[0].start), 1800000u);
    EXPECT_EQ(uint32_t(t[0].stop), 35000000u);
    EXPECT_EQ(t[0].att_start, 5);
    EXPECT_EQ(d->band_profile(3, t, interference), 1u);
    EXPECT_EQ(uint32_t(t[0].stop), 67500000u);
    EXPECT_EQ(d->band_profile(4, t, interference), 2u);
    EXPECT_EQ(uint32_t(t[1].start), 5000000u);
    EXPECT_EQ(t[1].att_stop, 5);
    EXPECT_EQ(d->band_profile(9, t, interference), 0u);
    EXPECT_EQ(uint32_t(t[0].stop), 0u);
    // With bands of its own the adapter's bands are taken over, 5 dB deeper,
    // never past the largest attenuation.
    d->status.psd[0] = {1800000, 10, 18000000, 125};
    d->status.psd[1] = {20000000, 3, 25000000, 3};
    // Attenuations come from the adapter's own bands plus 5: 10 + 5 = 15 and 125 + 5 = 130, capped
    // at 127. The second own band keeps its 20-MHz start, and profile 1 keeps only the first,
    // ending at 18 MHz.
    EXPECT_EQ(d->band_profile(4, t, interference), 2u);
    EXPECT_EQ(t[0].att_start, 15);
    EXPECT_EQ(t[0].att_stop, 127);
    EXPECT_EQ(uint32_t(t[1].start), 20000000u);
    EXPECT_EQ(d->band_profile(1, t, interference), 1u);
    EXPECT_EQ(uint32_t(t[0].stop), 18000000u);
    EXPECT_EQ(t[0].att_start, 15);
}

TEST_F(DeviceTest, MacText) {
    // Each byte becomes two lowercase hex digits with leading zeros, joined by colons.
    EXPECT_STREQ(utils::mac_text(coex::Mac{0xde, 0xad, 0x0b, 0xee, 0xf0, 0x01}).c_str(),
                 "de:ad:0b:ee:f0:01");
}

} // namespace
