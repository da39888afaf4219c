// The stand-in's data calls: the parameter list's bytes, its iterator's bounds,
// role lists and the connect-finished clean-up.
#include <radioctl/radioctl_client.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// The list head plus l->length item bytes: exactly the serialized list, so comparisons cover
// nothing beyond it.
std::vector<uint8_t> bytes_of(const radioctl_param_list *l) {
    const auto *p = reinterpret_cast<const uint8_t *>(l);
    return {p, p + sizeof *l + l->length};
}

// push and add_value take the address of l, so the destructor destroys whatever l holds when the
// test ends.
struct List {
    radioctl_param_list *l = radioctl_param_list_create();
    ~List() { radioctl_param_list_destroy(l); }
};

TEST(ParamList, PushAndAddValueLayItemsOutLittleEndianAfterTheHead) {
    List list;
    ASSERT_NE(list.l, nullptr);
    const uint8_t one = 7;
    const uint8_t mac[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(radioctl_param_list_push(&list.l, RADIOCTL_PARAM_ID_ENABLED, 1, &one), 0);
    EXPECT_EQ(radioctl_param_list_push(&list.l, RADIOCTL_PARAM_ID_MAC_LIST, 6, mac), 0);
    // add_value extends the last pushed item rather than adding one: the 6 MAC bytes join
    // MAC_LIST's value, making its length 12, and the item word stays 2.
    EXPECT_EQ(radioctl_param_list_add_value(&list.l, 6, mac), 0);
    // Each item is a 4-byte id and a 2-byte length, then the value. ENABLED takes 6 + 1 = 7 bytes
    // and MAC_LIST takes 6 + 12 = 18, all after the 8-byte head.
    const std::vector<uint8_t> want = {
        2,  0, 0, 0, // word: two items
        25, 0, 0, 0, // total length: 7 + 18
        5,  0, 0, 0, 1,  0, 7, // ENABLED, 1 byte
        20, 0, 0, 0, 12, 0, // MAC_LIST, 12 bytes
        1,  2, 3, 4, 5,  6, 1, 2, 3, 4, 5, 6,
    };
    EXPECT_EQ(bytes_of(list.l), want);
}

TEST(ParamList, IteratorYieldsEveryItemThenNull) {
    List list;
    const uint32_t v = 0x11223344;
    ASSERT_EQ(radioctl_param_list_push(&list.l, RADIOCTL_PARAM_ID_CHANNEL, 4, &v), 0);
    // A zero-length value with a null pointer is accepted; with a nonzero length a null value is
    // refused (see the refused-calls test).
    ASSERT_EQ(radioctl_param_list_push(&list.l, RADIOCTL_PARAM_ID_SSID, 0, nullptr), 0);
    radioctl_param_iterator it;
    ASSERT_EQ(radioctl_param_iterator_init(&it, list.l), 0);
    const radioctl_param *p = radioctl_param_iterator_next(&it);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->id, uint32_t{RADIOCTL_PARAM_ID_CHANNEL});
    EXPECT_EQ(p->length, 4);
    EXPECT_EQ(std::memcmp(p->value, &v, 4), 0);
    p = radioctl_param_iterator_next(&it);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->id, uint32_t{RADIOCTL_PARAM_ID_SSID});
    EXPECT_EQ(p->length, 0);
    EXPECT_EQ(radioctl_param_iterator_next(&it), nullptr);
    // Once the end is reached, further calls keep returning null instead of walking on.
    EXPECT_EQ(radioctl_param_iterator_next(&it), nullptr);
}

TEST(ParamList, IteratorStopsAtAnItemReachingPastTheLength) {
    // Two items; the second claims 9 value bytes of which 2 are there.
    const uint8_t raw[] = {0, 0, 0, 0, 17, 0, 0, 0, 5, 0, 0, 0, 1, 0, 1, 8, 0, 0, 0, 9, 0, 1, 2};
    std::vector<uint8_t> buf(raw, raw + sizeof raw);
    auto *l = reinterpret_cast<radioctl_param_list *>(buf.data());
    radioctl_param_iterator it;
    ASSERT_EQ(radioctl_param_iterator_init(&it, l), 0);
    EXPECT_NE(radioctl_param_iterator_next(&it), nullptr);
    EXPECT_EQ(radioctl_param_iterator_next(&it), nullptr);
    // A head cut short ends the walk too.
    l->length = 9 + 4;
    ASSERT_EQ(radioctl_param_iterator_init(&it, l), 0);
    EXPECT_NE(radioctl_param_iterator_next(&it), nullptr);
    EXPECT_EQ(radioctl_param_iterator_next(&it), nullptr);
}

TEST(ParamList, RefusedCallsLeaveTheListAsItWas) {
    List list;
    radioctl_param_list *null_list = nullptr;
    const uint8_t b = 1;
    // -22 is -EINVAL. The list pointer's address must be non-null, the list must be non-null, and
    // a nonzero length needs a value.
    EXPECT_EQ(radioctl_param_list_push(nullptr, 5, 1, &b), -22);
    EXPECT_EQ(radioctl_param_list_push(&null_list, 5, 1, &b), -22);
    EXPECT_EQ(radioctl_param_list_push(&list.l, 5, 1, nullptr), -22);
    EXPECT_EQ(radioctl_param_list_add_value(&list.l, 1, &b), -22) << "no parameter yet";
    std::vector<uint8_t> big(65535, 0xAB);
    // 65535 is the most a 2-byte length holds, so one more byte is refused with -75 (-EOVERFLOW).
    // Comparing the bytes before and after shows nothing was partly appended.
    ASSERT_EQ(radioctl_param_list_push(&list.l, 5, 65535, big.data()), 0);
    auto before = bytes_of(list.l);
    EXPECT_EQ(radioctl_param_list_add_value(&list.l, 1, &b), -75) << "value past 65535 bytes";
    EXPECT_EQ(bytes_of(list.l), before);
    EXPECT_EQ(radioctl_param_iterator_init(nullptr, list.l), -22);
    radioctl_param_iterator it;
    EXPECT_EQ(radioctl_param_iterator_init(&it, nullptr), -22);
}

// The names set with strdup are freed by release alone. A zero-count list and a null list must
// also be released without faults.
TEST(RoleList, CreateZeroesRolesAndReleaseFreesTheirNames) {
    radioctl_role_list *l = radioctl_role_list_create(2);
    ASSERT_NE(l, nullptr);
    ASSERT_EQ(l->count, 2u);
    EXPECT_EQ(l->roles[1].ifname, nullptr);
    l->roles[0].ifname = strdup("wlan0");
    l->roles[1].radio_name = strdup("wifi1");
    radioctl_role_list_release(l); // LeakSanitizer checks the names
    radioctl_role_list *empty = radioctl_role_list_create(0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->roles, nullptr);
    radioctl_role_list_release(empty);
    radioctl_role_list_release(nullptr);
}

// The nonzero status and the calloc'd credentials show that cleanup both frees the credentials and
// zeroes the whole struct. A null argument returns at once.
TEST(ConnectFinished, CleanupFreesTheCredentialsAndZeroes) {
    radioctl_connect_finished f{};
    f.status = 3;
    f.credentials =
        static_cast<radioctl_credentials *>(std::calloc(1, sizeof(radioctl_credentials)));
    radioctl_connect_finished_cleanup(&f);
    EXPECT_EQ(f.status, 0);
    EXPECT_EQ(f.credentials, nullptr);
    radioctl_connect_finished_cleanup(nullptr);
}

} // namespace
