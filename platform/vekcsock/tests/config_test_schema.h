// A schema with every type code at several widths, a list of lists, and an
// element record placed before the record that lists it.
#pragma once

#include <vekcsock/config.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

namespace testschema {

// Element record for a list; its first member next is the one kSchema passes as the record's link,
// so notes chain through it.
struct Note {
    Note *next;
    char *text;
    int flag;
};

// Holds an INT in 64 bits and a UINT in 8 bits, and its notes member is a list of Note, which
// makes Main's items a list of lists.
struct Item {
    Item *next;
    char *label;
    int64_t big;
    uint8_t small;
    Note *notes;
    char *pin;
};

// The root record that uses every type code; tiny, huge and mid repeat INT and UINT at 8, 64 and
// 16 bits, widths that TS_M takes from sizeof.
struct Main {
    int flag;
    int num;
    unsigned u;
    uint16_t port;
    time_t when;
    char *text;
    char *secret;
    char *opt;
    Item *items;
    int8_t tiny;
    uint64_t huge;
    int16_t mid;
};

struct Other {
    int a;
};

// Gives the slot each root record's pointer goes into; TS_REC receives offsetof into Root as the
// slot.
struct Root {
    Main *main;
    Other *other;
};

// Defaults are pointed at from the member tables, not copied into them, and each is 32 bits even
// for a narrower member, such as kSeven for the 8-bit Item::small.
inline const int32_t kOne = 1;
inline const int32_t kSeven = 7;
inline const uint32_t kPort = 8080;
inline const int32_t kMinusThree = -3;

// Builds a value member from its field: #field gives the name, and offsetof and sizeof give place
// and width. def is nullptr for no default, a C string for text types, or the address of an
// integer constant.
#define TS_M(rec, field, type, def)                                                                \
    config_memberdef {                                                                             \
#field, type, nullptr, 0, offsetof(rec, field), 0, sizeof(rec::field), CONFIG_STORE_VALUE, \
            0, def, 0, 0, nullptr, 0, 0, 0                                                         \
    }
// sub is the element record's name as written in kSchema, e.g. "note" for Item::notes; the field's
// width is that of the list head pointer.
#define TS_LIST(rec, field, sub)                                                                   \
    config_memberdef {                                                                             \
#field, CONFIG_TYPE_LIST, sub, 0, offsetof(rec, field), 0, sizeof(rec::field),             \
            CONFIG_STORE_LIST, 0, nullptr, 0, 0, nullptr, 0, 0, 0                                  \
    }
// The value-initialised entry that ends every member table.
#define TS_END                                                                                     \
    config_memberdef {}

inline const config_memberdef kNoteMembers[] = {
    TS_M(Note, next, CONFIG_TYPE_LINK, nullptr),
    TS_M(Note, text, CONFIG_TYPE_TEXT, "note"),
    TS_M(Note, flag, CONFIG_TYPE_BOOL, &kOne),
    TS_END,
};
inline const config_memberdef kItemMembers[] = {
    TS_M(Item, next, CONFIG_TYPE_LINK, nullptr),
    TS_M(Item, label, CONFIG_TYPE_TEXT, nullptr),
    TS_M(Item, big, CONFIG_TYPE_INT, &kMinusThree),
    TS_M(Item, small, CONFIG_TYPE_UINT, &kSeven),
    TS_LIST(Item, notes, "note"),
    TS_M(Item, pin, CONFIG_TYPE_SECRET, nullptr),
    TS_END,
};
// Members are also picked by position elsewhere: config_wipe_test.cpp uses kMainMembers[6], the
// secret, so inserting before it shifts that test.
inline const config_memberdef kMainMembers[] = {
    TS_M(Main, flag, CONFIG_TYPE_BOOL, &kOne),
    TS_M(Main, num, CONFIG_TYPE_INT, &kSeven),
    TS_M(Main, u, CONFIG_TYPE_UINT, nullptr),
    TS_M(Main, port, CONFIG_TYPE_UINT16, &kPort),
    TS_M(Main, when, CONFIG_TYPE_TIME, nullptr),
    TS_M(Main, text, CONFIG_TYPE_TEXT, "default text"),
    TS_M(Main, secret, CONFIG_TYPE_SECRET, ""),
    TS_M(Main, opt, CONFIG_TYPE_TEXT, nullptr),
    TS_LIST(Main, items, "item"),
    TS_M(Main, tiny, CONFIG_TYPE_INT, nullptr),
    TS_M(Main, huge, CONFIG_TYPE_UINT, nullptr),
    TS_M(Main, mid, CONFIG_TYPE_INT, nullptr),
    TS_END,
};
inline const config_memberdef kOtherMembers[] = {
    TS_M(Other, a, CONFIG_TYPE_INT, nullptr),
    TS_END,
};

// Root records get their Root offset as slot and a nullptr link; element records get slot 0 and
// their first member as link.
#define TS_REC(name, kind, members, link, type, slot)                                              \
    config_structdef {                                                                             \
        name, kind, members, link, 0, nullptr, sizeof(type), 0, slot, 0, 0, 0, 0, 0, 0, 0          \
    }

// "note" comes before "item" even though item lists notes, so lookups cannot rely on order; the
// CONFIG_KIND_END entry ends the table.
inline const config_structdef kSchema[] = {
    TS_REC("note", CONFIG_KIND_ELEMENT, kNoteMembers, &kNoteMembers[0], Note, 0),
    TS_REC("main", CONFIG_KIND_ROOT, kMainMembers, nullptr, Main, offsetof(Root, main)),
    TS_REC("item", CONFIG_KIND_ELEMENT, kItemMembers, &kItemMembers[0], Item, 0),
    TS_REC("other", CONFIG_KIND_ROOT, kOtherMembers, nullptr, Other, offsetof(Root, other)),
    config_structdef{nullptr, CONFIG_KIND_END, nullptr, nullptr, 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0,
                     0, 0},
};

// Handles by position in kSchema, so reordering kSchema means updating these indexes.
inline const config_structdef *const kMain = &kSchema[1];
inline const config_structdef *const kItem = &kSchema[2];
inline const config_structdef *const kNote = &kSchema[0];
inline const config_structdef *const kOther = &kSchema[3];

} // namespace testschema
