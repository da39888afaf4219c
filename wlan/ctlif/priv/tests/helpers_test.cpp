// Containers, hash-map keys, MAC and SSID helpers; addresses against Python's
// socket.inet_ntop and the clock against time.monotonic().
#include <radioctl/radioctl_priv.h>

#include <gtest/gtest.h>
#include <testproc/process.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// Runs the interpreter named by PYTHON3 with the script as its -c argument, writes input to its
// standard input and returns only what it printed on standard output. Every Python-backed check
// below compares against this text.
std::string run_python(const std::string &script, const std::string &input) {
    return testproc::run({PYTHON3, "-c", script}, testproc::Errors::Shown, input).out;
}

// Writes two lowercase hex digits per byte with no separator, the form bytes.fromhex reads back:
// {0x0d, 0xb8} gives "0db8". The three-byte buffer holds both digits and the terminating zero that
// snprintf writes.
std::string hex(const uint8_t *p, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        std::snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

// Both sides see the addresses in the same order, and the outputs are compared as one
// newline-joined text. A wrong, missing or extra line therefore shows up as a mismatch.
TEST(Address, TextsMatchPythonsInetNtopForIpv4AndIpv6) {
    std::vector<radioctl_ip_addr> addrs;
    auto add = [&addrs](uint8_t version, std::vector<uint8_t> bytes) {
        radioctl_ip_addr a{};
        a.version = version;
        std::memcpy(a.addr, bytes.data(), bytes.size());
        addrs.push_back(a);
    };
    // The fixed cases come first: the all-zero, loopback and all-ones extremes, then IPv6 texts
    // where the place of the zero run decides where "::" goes, an IPv4-mapped address, and two
    // addresses with more than one zero run. Python's output sets the expected text for each.
    add(4, {0, 0, 0, 0});
    add(4, {127, 0, 0, 1});
    add(4, {192, 0, 2, 255});
    add(4, {255, 255, 255, 255});
    add(4, {10, 1, 100, 9});
    add(6, std::vector<uint8_t>(16, 0));
    add(6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
    add(6, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
    add(6, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x11, 0x22, 0xff, 0xfe, 0x33, 0x44, 0x55});
    add(6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1});
    add(6, {0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1});
    add(6, {0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0});
    add(6, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
            0xff, 0xff});
    // A fixed seed, so every run feeds the same 40 addresses to both sides.
    uint32_t x = 0x9e3779b9u;
    for (int i = 0; i < 40; i++) {
        std::vector<uint8_t> b(16);
        for (auto &v : b) {
            // One linear congruential step per byte. The byte comes from the top eight bits of the
            // state, and about one draw in three is forced to zero so that zero groups of varying
            // length appear.
            x = x * 1103515245u + 12345u;
            v = static_cast<uint8_t>(x >> 24);
            if ((x >> 8) % 3 == 0)
                v = 0; // runs of zero groups
        }
        // Odd rounds are IPv6 and even ones IPv4. All 16 random bytes are copied in both cases,
        // but hex() sends only the first four bytes of an IPv4 address to Python, so the converter
        // must ignore the other twelve to match.
        add(i % 2 ? 6 : 4, b);
    }
    std::string input;
    for (const auto &a : addrs)
        input += std::to_string(a.version) + " " + hex(a.addr, a.version == 4 ? 4 : 16) + "\n";
    const std::string script = "import socket, sys\n"
                               "for line in sys.stdin:\n"
                               "    v, h = line.split()\n"
                               "    fam = socket.AF_INET if v == \"4\" else socket.AF_INET6\n"
                               "    print(socket.inet_ntop(fam, bytes.fromhex(h)))\n";
    std::string want = run_python(script, input);
    std::string got;
    for (const auto &a : addrs) {
        // The text comes back allocated and is released with free here. ASSERT_NE ends the test
        // before a null could reach std::string.
        char *t = radioctl_addr_to_str(&a);
        ASSERT_NE(t, nullptr);
        got += std::string(t) + "\n";
        std::free(t);
    }
    EXPECT_EQ(got, want);
}

// Only versions 4 and 6 convert: 0, 5 and 255 give null, and so does a null record.
TEST(Address, OtherVersionsGiveNull) {
    radioctl_ip_addr a{};
    for (uint8_t v : {0, 5, 255}) {
        a.version = v;
        EXPECT_EQ(radioctl_addr_to_str(&a), nullptr);
    }
    EXPECT_EQ(radioctl_addr_to_str(nullptr), nullptr);
}

// The Python reading is taken between two readings of radioctl_uptime_get, so with both on the
// same millisecond clock it must fall inside [before, after]. The 2 ms margin absorbs Python's
// int() truncation and rounding on either side.
TEST(Clock, UptimeIsPythonsMonotonicClockInMilliseconds) {
    int64_t before = radioctl_uptime_get();
    std::string out = run_python("import time\nprint(int(time.monotonic() * 1000))\n", "");
    int64_t after = radioctl_uptime_get();
    ASSERT_FALSE(out.empty());
    int64_t py = std::stoll(out);
    EXPECT_GE(py, before - 2);
    EXPECT_LE(py, after + 2);
}

struct HashCase {
    uint32_t channel;
    uint32_t hash;
};

TEST(Keys, ChannelHashFollowsTheBandRanges) {
    // Each pair is a channel and the value radioctl_hash_channel must give for it; the hash takes
    // the key by address. Channels 1 and 13 hash to themselves, while 14 and the 5 GHz channels
    // map to the values listed.
    const HashCase cases[] = {{1, 1}, {13, 13}, {14, 8}, {36, 14}, {64, 21}, {100, 25}, {165, 41}};
    for (auto c : cases)
        EXPECT_EQ(radioctl_hash_channel(&c.channel), c.hash) << c.channel;
}

// Addresses alike but for bytes 1 and 4 (a station picks its own) spread over
// the buckets instead of sharing one, and a change of any byte changes the hash.
TEST(Keys, MacHashTakesEveryByteAndSpreadsAlikeAddresses) {
    // hashes collects distinct full hashes; buckets collects their distinct remainders modulo
    // 1024.
    std::set<uint32_t> hashes, buckets;
    // i runs over every value of the two varied bytes: its high byte goes to byte 1 and its low
    // byte to byte 4, which gives 65536 addresses.
    for (unsigned i = 0; i < 65536; ++i) {
        const uint8_t mac[6] = {0x02, static_cast<uint8_t>(i >> 8), 0x33,
                                0x44, static_cast<uint8_t>(i),      0x66};
        uint32_t h = radioctl_hash_mac(mac);
        hashes.insert(h);
        buckets.insert(h % 1024);
    }
    // 65536 distinct hashes means no two of these addresses collide, and 1024 distinct remainders
    // means every bucket is hit.
    EXPECT_EQ(hashes.size(), 65536u);
    EXPECT_EQ(buckets.size(), 1024u);
    const uint8_t base[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    // Flipping the lowest bit of one byte at a time must change the hash, which fails if any byte
    // position is left out of it.
    for (int byte = 0; byte < 6; ++byte) {
        uint8_t other[6];
        std::memcpy(other, base, 6);
        other[byte] ^= 0x01;
        EXPECT_NE(radioctl_hash_mac(other), radioctl_hash_mac(base)) << "byte " << byte;
    }
    // A null key hashes to 0.
    EXPECT_EQ(radioctl_hash_mac(nullptr), 0u);
}

// The param hash is the first 32-bit word of the key, so {0xDEADBEEF, 7} gives 0xDEADBEEF and the
// second word plays no part. The fd hash is the descriptor value itself, 42 here. The key sizes
// are 4 bytes for a channel, 6 for a MAC and 4 for a descriptor.
TEST(Keys, ParamHashFdHashAndKeySizes) {
    const uint32_t key[2] = {0xDEADBEEF, 7};
    EXPECT_EQ(radioctl_hash_param(key), 0xDEADBEEFu);
    EXPECT_EQ(radioctl_hash_param(nullptr), 0u);
    const int fd = 42;
    EXPECT_EQ(radioctl_hash_fd(&fd), 42u);
    EXPECT_EQ(radioctl_get_channel_key_size(), 4u);
    EXPECT_EQ(radioctl_get_mac_key_size(), 6u);
    EXPECT_EQ(radioctl_get_fd_key_size(), 4u);
}

TEST(Keys, ChannelWidthFromMhz) {
    // Each pair is a width in MHz and the bit it maps to: 20, 40, 80, 160 and 320 give 1, 2, 4, 16
    // and 32, while 60, 0 and 8080 give 0.
    const std::pair<uint32_t, uint32_t> cases[] = {{20, 1},   {40, 2}, {80, 4}, {160, 16},
                                                   {320, 32}, {60, 0}, {0, 0},  {8080, 0}};
    for (auto [mhz, bit] : cases)
        EXPECT_EQ(radioctl_map_channel_width(mhz), bit) << mhz;
}

// is_valid_MAC rejects the all-zero address and zeros ending in 0xFF. It accepts broadcast and the
// other addresses shown, each with a non-zero byte elsewhere. A null address gives 0.
TEST(Mac, ZeroAndZeroEndingInFfAreInvalidBroadcastIsValid) {
    const struct {
        uint8_t mac[6];
        int valid;
    } cases[] = {
        {{0, 0, 0, 0, 0, 0}, 0},
        {{0, 0, 0, 0, 0, 0xFF}, 0},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 1},
        {{0, 0, 0, 0, 0, 1}, 1},
        {{0, 0, 0, 0, 1, 0xFF}, 1},
        {{2, 0, 0, 0, 0, 0}, 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(is_valid_MAC(c.mac), c.valid) << static_cast<int>(c.mac[5]);
    EXPECT_EQ(is_valid_MAC(nullptr), 0);
}

// Builds an SSID whose length field is set apart from the bytes copied. strlen(text) bytes go in
// without a terminating zero and the rest stays zero, so len may be shorter or longer than the
// text, as the cases below need. The text must fit the ssid array.
radioctl_ssid ssid(uint8_t len, const char *text) {
    radioctl_ssid s{};
    s.len = len;
    std::memcpy(s.ssid, text, std::strlen(text));
    return s;
}

TEST(Ssid, EqualAndEmpty) {
    // a and b agree in their first four bytes, and b's extra "XX" lies past len 4, so they compare
    // equal. c has len 3 and differs.
    radioctl_ssid a = ssid(4, "home"), b = ssid(4, "homeXX"), c = ssid(3, "home");
    EXPECT_EQ(ssid_equal(&a, &b), 1) << "bytes past the length do not count";
    EXPECT_EQ(ssid_equal(&a, &c), 0);
    EXPECT_EQ(ssid_equal(nullptr, &a), 0);
    EXPECT_EQ(ssid_equal(&a, nullptr), 0);
    // ssid(3, "") copies nothing, so the first byte is zero while len is 3 and byte 1 is 'x'.
    // ssid_empty still reports empty, so a zero first byte counts as empty whatever follows. none
    // has len 0 over "abc" and is empty by its length; a null SSID also counts as empty.
    radioctl_ssid zero_first = ssid(3, "");
    zero_first.ssid[1] = 'x';
    EXPECT_EQ(ssid_empty(&zero_first), 1);
    EXPECT_EQ(ssid_empty(nullptr), 1);
    radioctl_ssid none = ssid(0, "abc");
    EXPECT_EQ(ssid_empty(&none), 1);
    EXPECT_EQ(ssid_empty(&a), 0);
}

// Frequencies are in kHz: 2412000 becomes channel 1 and 5180000 channel 36, each with weight 100.
// Reset puts a changed weight (3 here) back to 100. A null channel list gives no weight list.
TEST(Containers, PreparedWeightListHoldsChannelsWithWeight100) {
    radioctl_channel_list *f = radioctl_types_channel_list_create(2);
    f->entries[0].frequency = 2412000;
    f->entries[1].frequency = 5180000;
    radioctl_channel_weight_list *w = radioctl_priv_get_prepared_channel_weight_list(f);
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(w->count, 2u);
    EXPECT_EQ(w->entries[0].channel, 1u);
    EXPECT_EQ(w->entries[1].channel, 36u);
    EXPECT_EQ(w->entries[0].weight, 100);
    EXPECT_EQ(w->entries[1].weight, 100);
    w->entries[1].weight = 3;
    radioctl_priv_reset_channel_weight_list(w);
    EXPECT_EQ(w->entries[1].weight, 100);
    radioctl_priv_free_channel_weight_list(w);
    radioctl_types_channel_list_free(f);
    EXPECT_EQ(radioctl_priv_get_prepared_channel_weight_list(nullptr), nullptr);
}

// The creators set the count and zero every entry, so a far word of the last entry reads 0. A
// count of 0 still gives a record, with null entries. For the MCS tables, a second count of 0
// leaves counters2 null.
TEST(Containers, CreatorsGiveZeroedEntriesAndNoneForZero) {
    radioctl_hal_configuration *c = radioctl_hal_configuration_create(3);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->count, 3u);
    EXPECT_EQ(c->entries[2].words[10], 0u);
    radioctl_hal_configuration_free(c);
    radioctl_hal_radio_info *r = radioctl_hal_radio_info_create(0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->entries, nullptr);
    radioctl_hal_radio_info_free(r);
    radioctl_hal_role_info_free(radioctl_hal_role_info_create(2));
    radioctl_mcs_count_tables *m = radioctl_create_mcs_count_tables(4, 0);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->count1, 4u);
    EXPECT_EQ(m->counters2, nullptr);
    radioctl_free_mcs_count_tables(m);
    // As traced from the expectations, the header holds the first three arguments, a zero, then
    // the fifth and sixth. The fourth argument (2) becomes entry_count and the last (3)
    // word_count.
    radioctl_hw_infos *h = radioctl_create_hw_infos(1, 2, 3, 2, 5, 6, 3);
    ASSERT_NE(h, nullptr);
    const uint32_t header[6] = {1, 2, 3, 0, 5, 6};
    EXPECT_EQ(std::memcmp(h->header, header, sizeof header), 0);
    EXPECT_EQ(h->entry_count, 2u);
    EXPECT_EQ(h->word_count, 3u);
    h->entries[1].buffer = static_cast<uint8_t *>(std::malloc(10)); // freed with the record
    radioctl_free_hw_infos(h);
    // Freeing null is accepted.
    radioctl_free_hw_infos(nullptr);
}

// Each creator returns 0 and writes a newly made request into p, which the matching free releases
// before p is reused. The types are 3 for channel load, 4 for noise histogram, 6 for frame report
// and 7 for station statistics. A randomization interval of 0 and a measurement duration of 200
// are filled in rather than passed.
TEST(Requests, RadioMeasurementsLayOutTheirFieldsIn80211kOrder) {
    const uint8_t sta[6] = {1, 2, 3, 4, 5, 6}, other[6] = {9, 8, 7, 6, 5, 4};
    radioctl_rm_req_params *p = nullptr;
    ASSERT_EQ(radioctl_create_channel_load_rm_req_params(&p, sta, 115, 36), 0);
    EXPECT_EQ(p->type, 3);
    EXPECT_EQ(std::memcmp(p->mac, sta, 6), 0);
    EXPECT_EQ(p->request.channel.opclass, 115);
    EXPECT_EQ(p->request.channel.channel, 36);
    EXPECT_EQ(p->request.channel.randomization_interval, 0);
    EXPECT_EQ(p->request.channel.measurement_duration, 200);
    radioctl_free_channel_load_req_param(p);
    ASSERT_EQ(radioctl_create_noise_histo_rm_req_params(&p, sta, 81, 6), 0);
    EXPECT_EQ(p->type, 4);
    p->data = std::malloc(8); // the caller's block goes with the request
    radioctl_free_noise_histo_req_param(p);
    // The frame report also records frame request type 1 and copies the second address into
    // frame_mac.
    ASSERT_EQ(radioctl_create_frame_report_rm_req_params(&p, sta, 81, 6, other), 0);
    EXPECT_EQ(p->type, 6);
    EXPECT_EQ(p->request.channel.frame_request_type, 1);
    EXPECT_EQ(std::memcmp(p->request.channel.frame_mac, other, 6), 0);
    radioctl_free_frame_report_req_param(p);
    // For station statistics, the second address becomes peer_mac and the third argument (10)
    // becomes the group identity.
    ASSERT_EQ(radioctl_create_sta_stats_rm_req_params(&p, sta, 10, other), 0);
    EXPECT_EQ(p->type, 7);
    EXPECT_EQ(std::memcmp(p->request.sta_stats.peer_mac, other, 6), 0);
    EXPECT_EQ(p->request.sta_stats.measurement_duration, 200);
    EXPECT_EQ(p->request.sta_stats.group_identity, 10);
    radioctl_free_sta_stats_req_param(p);
}

TEST(Requests, BssTransitionCopiesItsCandidates) {
    radioctl_btm_candidate_table *t = radioctl_types_btm_candidate_table_create(2);
    t->entries[1].channel = 44;
    radioctl_bss_transition_mgmt_req_params *r = nullptr;
    const uint8_t sta[6] = {1, 2, 3, 4, 5, 6};
    // The fifth argument (300) shows up as disassociation_timer, and the table's count and entries
    // appear in the request's candidates.
    ASSERT_EQ(radioctl_create_bss_transition_mgmt_req_params(&r, sta, 1, 2, 300, 4, t), 0);
    EXPECT_EQ(r->disassociation_timer, 300);
    ASSERT_EQ(r->candidates.count, 2u);
    EXPECT_EQ(r->candidates.entries[1].channel, 44);
    radioctl_free_bss_transition_mgmt_req_params(r);
    // Without a table, the request has no candidate entries.
    ASSERT_EQ(radioctl_create_bss_transition_mgmt_req_params(&r, sta, 1, 2, 300, 4, nullptr), 0);
    EXPECT_EQ(r->candidates.entries, nullptr);
    radioctl_free_bss_transition_mgmt_req_params(r);
    radioctl_types_btm_candidate_table_free(t);
}

TEST(Channels, InfoGivesChannelAndBandOfThePrimary) {
    // Primary 5500000 kHz is channel 100 in the 5 GHz band. The center 5530000 lies on another
    // channel, so the result shows that the primary is used.
    radioctl_channel_info ci{5500000, 5530000, 4, 0};
    EXPECT_EQ(radioctl_channel_info_to_channel(&ci), 100u);
    EXPECT_EQ(radioctl_channel_info_to_radio_band(&ci), RADIOCTL_RADIO_BAND_5GHZ);
}

} // namespace
