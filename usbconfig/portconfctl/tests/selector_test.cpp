// Selector parsing and lookup in process, over a schema whose lists have key
// members (the configuration's own have none): the keyed results, and an
// allocation failing at each step of parsing.
#include "selector.h"

#include <vekcsock/cstr.h>
#include <vekcsock/vekcsock_test.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

namespace {

// Builds a small schema by hand: Item and Holder element records chained through their first
// member, and a root record Top reached through the top slot of Root. The fixture allocates a Top
// that holds items with ids 7 and 9 (names "n7" and "n9") and one holder, and config_varfree
// releases it all after each test. look parses a line, looks it up with note, which writes
// "record.member=value" into found, and frees the selector. The tests compare lookup results,
// parsed shapes, and the allocations made while parsing.
struct Item {
    Item *next;
    unsigned int id;
    char *name;
};
struct Holder { // keyed by its link: no type handler for the key
    Holder *next;
    int value;
};
struct Top {
    Item *items;
    Holder *holders;
    int flag;
};
struct Root {
    Top *top;
};

// Default value shared by the integer and bool members.
constexpr int32_t kZero = 0;

constexpr config_memberdef member(const char *name, uintptr_t type, size_t offset, size_t size,
                                  const char *sub = nullptr) {
    config_memberdef m{};
    m.name = name;
    m.type = type;
    m.subname = sub;
    m.offset = offset;
    m.size = size;
    m.storage = type == CONFIG_TYPE_LIST ? CONFIG_STORE_LIST : CONFIG_STORE_VALUE;
    m.defval = type == CONFIG_TYPE_UINT || type == CONFIG_TYPE_INT || type == CONFIG_TYPE_BOOL
                   ? &kZero
                   : nullptr;
    return m;
}
// The member's name is the field's spelling; an extra argument names the record type of a list.
#define M(rec, field, type, ...)                                                                   \
    member(#field, type, offsetof(rec, field), sizeof(rec::field), ##__VA_ARGS__)

// The link member comes first because record() takes members[0] as an element's link; an all-zero
// entry ends each table.
const config_memberdef kItem[] = {M(Item, next, CONFIG_TYPE_LINK), M(Item, id, CONFIG_TYPE_UINT),
                                  M(Item, name, CONFIG_TYPE_TEXT), config_memberdef{}};
const config_memberdef kHolder[] = {M(Holder, next, CONFIG_TYPE_LINK),
                                    M(Holder, value, CONFIG_TYPE_INT), config_memberdef{}};
// A list's subname must equal a record name in kSchema for lookup to find the list's record.
const config_memberdef kTop[] = {M(Top, items, CONFIG_TYPE_LIST, "item"),
                                 M(Top, holders, CONFIG_TYPE_LIST, "holder"),
                                 M(Top, flag, CONFIG_TYPE_BOOL), config_memberdef{}};

constexpr config_structdef record(const char *name, uintptr_t kind, const config_memberdef *members,
                                  size_t size, const config_memberdef *key = nullptr,
                                  size_t slot = 0) {
    config_structdef d{};
    d.name = name;
    d.kind = kind;
    d.members = members;
    d.link = kind == CONFIG_KIND_ELEMENT ? &members[0] : nullptr;
    d.key = key;
    d.size = size;
    d.rootslot = slot;
    return d;
}
// Items are keyed by id (kItem[1]). Holders are keyed by their link member, whose type has no
// handler, so a keyed holder lookup gives -6.
const config_structdef kSchema[] = {
    record("top", CONFIG_KIND_ROOT, kTop, sizeof(Top), nullptr, offsetof(Root, top)),
    record("item", CONFIG_KIND_ELEMENT, kItem, sizeof(Item), &kItem[1]),
    record("holder", CONFIG_KIND_ELEMENT, kHolder, sizeof(Holder), &kHolder[0]),
    record(nullptr, CONFIG_KIND_END, nullptr, 0),
};

std::string found; // the member the last lookup handed out, "record.member"
// As the expectations show, text comes out quoted and a bool comes out as "no".
void note(void *, const config_memberdef *m, const config_structdef *def, void *rec) {
    char value[64];
    config_getvalue(m, rec, value, sizeof value);
    found = std::string(def->name) + "." + m->name + "=" + value;
}

class Selector : public ::testing::Test {
protected:
    void SetUp() override {
        root.top = static_cast<Top *>(config_allocstruct(&kSchema[0]));
        ASSERT_NE(root.top, nullptr);
        // Items are appended through a tail pointer, so the list runs 7 then 9 and an unkeyed step
        // picks n7.
        Item **tail = &root.top->items;
        for (unsigned id : {7u, 9u}) {
            *tail = static_cast<Item *>(config_allocstruct(&kSchema[1]));
            (*tail)->id = id;
            // Appended, not "n" + std::string (g++ 12 -Wrestrict).
            const std::string name = std::string("n").append(std::to_string(id));
            str___set_text(&(*tail)->name, name.c_str(), "test", __LINE__);
            tail = &(*tail)->next;
        }
        root.top->holders = static_cast<Holder *>(config_allocstruct(&kSchema[2]));
    }
    void TearDown() override { config_varfree(kSchema, &root); }

    // found is cleared first, so a lookup that hands nothing out leaves "" for the expectations.
    int look(const std::string &line) {
        found.clear();
        portconfctl::Element *sel = nullptr;
        int rc = portconfctl::parse(line, &sel);
        EXPECT_EQ(rc, 0) << line;
        rc = portconfctl::lookup(sel, kSchema, &root, note, nullptr);
        portconfctl::free(sel);
        return rc;
    }
    Root root{};
};

} // namespace

TEST_F(Selector, KeysSelectListElementsByTheirKeyMember) {
    struct Case {
        const char *line;
        int rc;
        std::string found;
    };
    // "0x7" and " 9 " both parse as the unsigned key; "8" matches no item (1); "x" and "" do not
    // parse (-7). flag is not a list and top is a root, so a key on either gives -3.
    const std::vector<Case> cases = {
        {"top.items[9].name", 0, "item.name=\"n9\""},
        {"top.items[0x7].id", 0, "item.id=7"},
        {"top.items[ 9 ].name", 0, "item.name=\"n9\""},
        {"top.items[8].name", 1, ""},
        {"top.items[x].name", -7, ""},
        {"top.items[].name", -7, ""},
        {"top.holders[1].value", -6, ""},
        {"top.items[9]", -8, ""},
        {"top.items.name", 0, "item.name=\"n7\""},
        {"top.flag[1].x", -3, ""},
        {"top[1].flag", -3, ""},
        {"top.flag", 0, "top.flag=no"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(look(c.line), c.rc);
        EXPECT_EQ(found, c.found);
    }
    // Freeing the item list through its head leaves the list empty, so both an unkeyed and a keyed
    // step then answer 1.
    ASSERT_EQ(config_freestruct(&kSchema[1], &root.top->items), 0);
    EXPECT_EQ(look("top.items.name"), 1) << "an empty list";
    EXPECT_EQ(look("top.items[7].name"), 1);
    EXPECT_EQ(look("top.none"), -2);
    // With the root record freed and its slot null, lookup answers 1 before checking the member
    // name.
    config_freestruct(&kSchema[0], root.top);
    root.top = nullptr;
    EXPECT_EQ(look("top.none"), 1) << "no root record: its members are not looked at";
    EXPECT_EQ(look("other.flag"), -1);
}

TEST_F(Selector, ParseGivesTheNamesKeysAndDotsOrASyntaxError) {
    struct Case {
        const char *line;
        int rc;
        std::string parsed; // name[key] with "." where one follows
    };
    const std::vector<Case> cases = {
        {"", 0, ""},
        {"a", 0, "a"},
        {"a.b_2.C", 0, "a.b_2.C"},
        {"a[k].b", 0, "a[k].b"},
        {"a[k]", 0, "a[k]"},
        {"a[[x]].b", 3, ""},
        {"a[x y].b", 0, "a[x y].b"},
        {"a.", 0, "a."},
        {"a[1", 2, ""},
        {"a.b[", 2, ""},
        {"a-b", 3, ""},
        {".a", 3, ""},
        {"a..b", 3, ""},
        {"a[1]b", 3, ""},
        {"a[1][2]", 3, ""},
        {"a]", 3, ""},
        {"a b", 3, ""},
        {"a\r", 3, ""},
        {"[1]", 3, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        // Starting from a non-null value checks that parse clears *out both on errors and on an
        // empty line.
        portconfctl::Element *sel = reinterpret_cast<portconfctl::Element *>(1);
        EXPECT_EQ(portconfctl::parse(c.line, &sel), c.rc);
        std::string parsed;
        for (auto *e = sel; e; e = e->next)
            parsed.append(e->name)
                .append(e->key ? std::string("[").append(e->key).append("]") : "")
                .append(e->dot ? "." : "");
        EXPECT_EQ(parsed, c.parsed);
        portconfctl::free(sel);
    }
}

// Parsing "a.b[k].c" allocates seven times (three nodes, three names, one key). Failing any of the
// first seven allocations gives kSyntaxNoMemory with nothing left live, and the loop stops at n =
// 8, the first failure that parse never reaches.
TEST_F(Selector, AnAllocationFailingWhileParsingGivesError1AndLeaksNothing) {
    long baseline = slab_test_live_count(nullptr);
    unsigned long n = 1;
    for (; n < 50; ++n) {
        portconfctl::Element *sel = nullptr;
        slab_test_fail_nth(n);
        int rc = portconfctl::parse("a.b[k].c", &sel);
        // A failure still pending after parse means parse made fewer than n allocations.
        bool reached = !slab_test_fail_pending();
        slab_test_fail_nth(0);
        EXPECT_EQ(rc, reached ? portconfctl::kSyntaxNoMemory : 0) << n;
        EXPECT_EQ(sel == nullptr, reached);
        portconfctl::free(sel);
        EXPECT_EQ(slab_test_live_count(nullptr), baseline);
        if (!reached)
            break;
    }
    EXPECT_EQ(n, 8u) << "three elements, three names and one key";
}
