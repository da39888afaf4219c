// Time values in a 32-bit member (the device's time_t) and in a 64-bit one,
// whatever this build's time_t: a time the member cannot hold loads as the
// nearest value it can, keeps the file's value for comparisons and saves, and
// never makes the file illegal.
#include <cstdint>
#include <string>
#include <vector>

#include "config_fixture.h"

namespace {

struct Link {
    Link *next;
    int32_t expire32;
    int64_t expire64;
    int tag;
};
struct Host {
    Link *links;
};
struct TimeRoot {
    Host *host;
};

#define TT_M(rec, field, type)                                                                     \
    config_memberdef {                                                                             \
#field, type, nullptr, 0, offsetof(rec, field), 0, sizeof(rec::field), CONFIG_STORE_VALUE, \
            0, nullptr, 0, 0, nullptr, 0, 0, 0                                                     \
    }
const config_memberdef kLinkMembers[] = {
    TT_M(Link, next, CONFIG_TYPE_LINK),
    TT_M(Link, expire32, CONFIG_TYPE_TIME),
    TT_M(Link, expire64, CONFIG_TYPE_TIME),
    TT_M(Link, tag, CONFIG_TYPE_INT),
    config_memberdef{},
};
const config_memberdef kHostMembers[] = {
    config_memberdef{"links", CONFIG_TYPE_LIST, "link", 0, offsetof(Host, links), 0,
                     sizeof(Host::links), CONFIG_STORE_LIST, 0, nullptr, 0, 0, nullptr, 0, 0, 0},
    config_memberdef{},
};
const config_structdef kTimeSchema[] = {
    config_structdef{"link", CONFIG_KIND_ELEMENT, kLinkMembers, &kLinkMembers[0], 0, nullptr,
                     sizeof(Link), 0, 0, 0, 0, 0, 0, 0, 0, 0},
    config_structdef{"host", CONFIG_KIND_ROOT, kHostMembers, nullptr, 0, nullptr, sizeof(Host), 0,
                     offsetof(TimeRoot, host), 0, 0, 0, 0, 0, 0, 0},
    config_structdef{nullptr, CONFIG_KIND_END, nullptr, nullptr, 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0,
                     0, 0},
};
const config_memberdef *const kExpire32 = &kLinkMembers[1];
const config_memberdef *const kExpire64 = &kLinkMembers[2];

std::string link_block(const std::string &value) {
    return "host {\n\tlinks {\n\t\texpire32 = " + value + ";\n\t\texpire64 = " + value +
           ";\n\t\ttag = 1;\n\t}\n\tlinks {\n\t\texpire32 = 0;\n\t\texpire64 = 0;\n\t\ttag = "
           "2;\n\t}\n}\n";
}

class ConfigTime : public ConfigFixture {
protected:
    void TearDown() override {
        config_varfree(kTimeSchema, &times);
        ConfigFixture::TearDown();
    }
    int load(const std::string &text) {
        write(path, "%config 1;\n" + text);
        return config_varload(kTimeSchema, path.c_str(), &times);
    }
    std::string save() {
        std::string file = dir + "/times.cfg";
        EXPECT_EQ(config_varsave(kTimeSchema, file.c_str(), &times), 0);
        return read(file);
    }
    static std::string value(const config_memberdef *m, const Link *l) {
        char buf[32];
        return config_getvalue(m, l, buf, sizeof buf) == 0 ? buf : "?";
    }
    TimeRoot times{};
};

} // namespace

TEST_F(ConfigTime, TimesBeyondA32BitMemberLoadAsItsNearestValueAndSaveUnchanged) {
    struct Case {
        const char *file;
        int32_t held32; // what the 32-bit member holds
    };
    const std::vector<Case> cases = {
        {"0", 0},
        {"2147483647", INT32_MAX},
        {"2147483648", INT32_MAX},
        {"4102444800", INT32_MAX},
        {"9223372036854775807", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"-2147483649", INT32_MIN},
        {"-9223372036854775808", INT32_MIN},
        {"0x100000000", INT32_MAX},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        ASSERT_EQ(load(link_block(c.file)), 0) << "a time never makes the file illegal";
        Link *l = times.host->links;
        ASSERT_NE(l, nullptr);
        ASSERT_NE(l->next, nullptr) << "the other records stay";
        EXPECT_EQ(l->next->tag, 2);
        EXPECT_EQ(l->expire32, c.held32);
        std::string decimal = std::to_string(l->expire64);
        EXPECT_EQ(value(kExpire32, l), decimal) << "rendered as the file holds it";
        EXPECT_EQ(value(kExpire64, l), decimal);
        EXPECT_EQ(config_memberequal(kExpire32, l, l), 1);
        EXPECT_EQ(save(), "%config 1;\n" + link_block(decimal)) << "saved unchanged";
    }
}

TEST_F(ConfigTime, TimesBeyondSixtyFourBitsStayIllegal) {
    for (const char *v : {"9223372036854775808", "-9223372036854775809", "1e3"}) {
        SCOPED_TRACE(v);
        EXPECT_EQ(load(link_block(v)), CONFIG_ILLEGAL);
        EXPECT_EQ(times.host, nullptr);
    }
}

TEST_F(ConfigTime, AChangedMemberIsWhatCountsAndCopiesKeepTheFileValue) {
    ASSERT_EQ(load(link_block("4102444800")), 0);
    Link *l = times.host->links;

    // A merge copies the record: the copy keeps the value.
    write(dir + "/merge.cfg", "host { }");
    ASSERT_EQ(config_varload_merge(kTimeSchema, (dir + "/merge.cfg").c_str(), &times), 0);
    l = times.host->links;
    EXPECT_EQ(value(kExpire32, l), "4102444800");

    // Two records with the same far time compare equal, a nearer one does not.
    auto *other = static_cast<Link *>(config_allocstruct(&kTimeSchema[0]));
    ASSERT_NE(other, nullptr);
    parsefile *pf = open_parsemem("4102444800", 10);
    ASSERT_EQ(config_parse_type(pf, kExpire32, other), 0);
    close_parsefile(pf);
    EXPECT_EQ(other->expire32, INT32_MAX);
    EXPECT_EQ(config_memberequal(kExpire32, l, other), 1);
    pf = open_parsemem("2147483648", 10);
    ASSERT_EQ(config_parse_type(pf, kExpire32, other), 0);
    close_parsefile(pf);
    EXPECT_EQ(config_memberequal(kExpire32, l, other), 0);
    config_freestruct(&kTimeSchema[0], &other);

    // A caller that sets the member sets the time.
    l->expire32 = 1000;
    EXPECT_EQ(value(kExpire32, l), "1000");
    EXPECT_NE(save().find("expire32 = 1000;"), std::string::npos);

    // A record made anew at the address of a released one knows no old value.
    config_varfree(kTimeSchema, &times);
    auto *fresh = static_cast<Link *>(config_allocstruct(&kTimeSchema[0]));
    ASSERT_NE(fresh, nullptr);
    fresh->expire32 = INT32_MAX;
    EXPECT_EQ(value(kExpire32, fresh), "2147483647");
    config_freestruct(&kTimeSchema[0], &fresh);
}

TEST_F(ConfigTime, ASaveOfTheMembersOwnTimeDropsTheKeptOne) {
    ASSERT_EQ(load(link_block("4102444800")), 0);
    Link *l = times.host->links;
    ASSERT_EQ(l->expire32, INT32_MAX);
    // Set near the nearest value and saved: the file holds the member's time.
    l->expire32 = INT32_MAX - 1;
    EXPECT_NE(save().find("expire32 = 2147483646;"), std::string::npos);
    // Set to the nearest value afterwards: that time, not the one the file
    // held before the first save.
    l->expire32 = INT32_MAX;
    std::string text = save();
    EXPECT_NE(text.find("expire32 = 2147483647;"), std::string::npos) << text;
    EXPECT_EQ(text.find("expire32 = 4102444800;"), std::string::npos) << text;
}
