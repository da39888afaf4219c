// The configuration engine: syntax, load codes, merge and overwrite, values at
// their limits, records, streams and the difference save.
#include <sys/stat.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "config_fixture.h"

using namespace testschema;

namespace {

// Every byte but NUL, every escape, valid multi-byte UTF-8 and broken sequences.
std::string hard_text() {
    // Builds one text with every escape the writer has to produce, then appends bytes 1 through
    // 255 so each non-NUL byte value occurs at least once. NUL is skipped because the text is
    // handed on through c_str().
    std::string t = "quote\" backslash\\ line\nend\r tab\t bell\x07 del\x7F ";
    t += "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80"; // a-umlaut, euro, emoji
    t += " broken \xFF\xC0\x80\xED\xA0\x80\xE2\x82 end";
    for (int c = 1; c < 256; ++c)
        t += static_cast<char>(c);
    return t;
}

} // namespace

using ConfigRoundTrip = ConfigFixture;

// Sets Main, an Item list with notes, and the Other record to extreme values. It saves them,
// reloads the saved file and compares member by member. The final save of the loaded data must
// match the first save byte for byte.
TEST_F(ConfigRoundTrip, EveryTypeAtItsLimitsComesBackEqual) {
    Main *m = new_main();
    ASSERT_NE(m, nullptr);
    m->flag = 0;
    // Each numeric member takes a bound of its own type, the lowest for signed and the highest for
    // unsigned. This tests the range checks of both the writer and the parser at their edges.
    m->num = INT_MIN;
    m->u = UINT_MAX;
    m->port = 65535;
    m->when = std::numeric_limits<time_t>::min();
    set(&m->text, hard_text().c_str());
    set(&m->secret, "$$$$STOREDFORM");
    m->tiny = -128;
    m->huge = UINT64_MAX;
    m->mid = 32767;
    // A 100000-byte label shows that text length is not capped on save or on load.
    std::string long_text(100000, 'x');
    Item *a = add_item(m, long_text.c_str());
    a->big = INT64_MAX;
    a->small = 255;
    // An empty note must come back as an element of its own, and the quoted note tests escaping
    // inside a list nested in a list.
    add_note(a, "");
    add_note(a, "second \"note\"");
    Item *b = add_item(m, "");
    b->big = INT64_MIN;
    b->small = 0;
    // Other is allocated from its schema with defaults and only a is changed, so a second root
    // record also goes through the round trip.
    root.other = static_cast<Other *>(config_allocstruct(kOther));
    root.other->a = INT_MAX;

    // saved() writes the root to saved.cfg in the fixture's folder, which is the file the next
    // load reads.
    std::string first = saved(root);
    Root back{};
    ASSERT_EQ(config_varload(kSchema, (dir + "/saved.cfg").c_str(), &back), 0);
    ASSERT_NE(back.main, nullptr);
    // kMainMembers ends with an entry whose name is null, so this loop visits each member of Main,
    // including the items list.
    for (const config_memberdef *d = kMainMembers; d->name; ++d)
        EXPECT_EQ(config_memberequal(d, m, back.main), 1) << d->name;
    EXPECT_EQ(std::string(back.main->text), hard_text());
    EXPECT_EQ(back.main->when, std::numeric_limits<time_t>::min());
    EXPECT_EQ(count(back.main->items), 2u);
    // The second note added is still second after loading, so the order of notes is kept.
    EXPECT_EQ(back.main->items->notes->next->text, std::string("second \"note\""));
    EXPECT_EQ(back.other->a, INT_MAX);
    // Saving what was loaded writes the same text.
    EXPECT_EQ(saved(back), first);
    config_varfree(kSchema, &back);
}

// Broken sequences are written as \x escapes with uppercase hex so the file stays valid UTF-8.
// Valid multi-byte sequences pass through unchanged.
TEST_F(ConfigRoundTrip, WrittenFileIsValidUtf8WithOneLinePerValue) {
    Main *m = new_main();
    set(&m->text, hard_text().c_str());
    std::string text = saved(root);
    EXPECT_EQ(is_utf8_string(text.c_str()), 1);
    EXPECT_NE(text.find("\\xFF\\xC0\\x80"), std::string::npos);
    EXPECT_NE(text.find("\xC3\xA4\xE2\x82\xAC"), std::string::npos) << "valid UTF-8 stays raw";
    // Quote, backslash, newline, carriage return and tab get their short escapes. The bell byte,
    // which has none, takes the two-digit \x form.
    EXPECT_NE(text.find("text = \"quote\\\" backslash\\\\ line\\nend\\r tab\\t bell\\x07"),
              std::string::npos);
}

// An empty list writes nothing at all. A 5000-element list must load in the order it was added,
// not reversed.
TEST_F(ConfigRoundTrip, EmptyAndLongListsComeBackInOrder) {
    Main *m = new_main();
    std::string text = saved(root);
    EXPECT_EQ(text.find("items"), std::string::npos) << "an empty list writes no block";
    // Each label is its decimal index, from 0 to 4999, so the loop below checks order by comparing
    // each label with its position.
    for (int i = 0; i < 5000; ++i)
        add_item(m, std::to_string(i).c_str());
    text = saved(root);
    Root back{};
    ASSERT_EQ(config_varload(kSchema, (dir + "/saved.cfg").c_str(), &back), 0);
    ASSERT_EQ(count(back.main->items), 5000u);
    int i = 0;
    for (Item *it = back.main->items; it; it = it->next, ++i)
        ASSERT_EQ(std::string(it->label), std::to_string(i));
    config_varfree(kSchema, &back);
}

// A null text is left out of the file, so a load fills in the schema default rather than an empty
// string. opt, whose default is null, is also not written.
TEST_F(ConfigRoundTrip, TextWithoutValueIsLeftOutAndLoadsItsDefault) {
    Main *m = new_main();
    // The text is released through slab_cbcontext_free before the pointer is cleared, so the
    // record holds no freed pointer when it is saved or freed later.
    slab_cbcontext_free(m->text);
    m->text = nullptr;
    std::string text = saved(root);
    EXPECT_EQ(text.find("text ="), std::string::npos);
    EXPECT_EQ(text.find("opt ="), std::string::npos);
    Root back{};
    ASSERT_EQ(config_varload(kSchema, (dir + "/saved.cfg").c_str(), &back), 0);
    EXPECT_STREQ(back.main->text, "default text");
    EXPECT_EQ(back.main->opt, nullptr);
    config_varfree(kSchema, &back);
}

// Defaults come from the schema both for the root record and for each element record a list
// creates.
TEST_F(ConfigRoundTrip, OmittedMembersLoadTheirDefaults) {
    ASSERT_EQ(load_text("main { u = 3; items { label = \"x\"; } }\n"), 0);
    ASSERT_NE(root.main, nullptr);
    EXPECT_EQ(root.main->flag, 1);
    EXPECT_EQ(root.main->num, 7);
    EXPECT_EQ(root.main->port, 8080);
    EXPECT_STREQ(root.main->text, "default text");
    EXPECT_STREQ(root.main->secret, "");
    EXPECT_EQ(root.main->u, 3u);
    EXPECT_EQ(root.main->items->big, -3);
    EXPECT_EQ(root.main->items->small, 7);
    EXPECT_EQ(root.other, nullptr) << "a record the file omits stays missing";
}

// ---- load codes ----

struct CodeCase {
    // The instantiation's lambda turns name into the test's name, text is the whole file, and code
    // is the expected load result.
    const char *name;
    const char *text;
    // Load codes, as TextsOfEveryCode shows: 0 ok, 1 converted, 2 empty, 3 syntax, 4 illegal
    // value, 5 open problem, 6 unexpected eof, 7 no memory, 8 version.
    int code;
};

class ConfigLoadCode : public ConfigFixture, public ::testing::WithParamInterface<CodeCase> {};

// root.other is set before the load so the test can show that a failing load also clears records
// the file never names.
TEST_P(ConfigLoadCode, FileGivesItsCodeAndFailuresLeaveTheRootEmpty) {
    const CodeCase &c = GetParam();
    root.other = static_cast<Other *>(config_allocstruct(kOther));
    EXPECT_EQ(load_text(c.text), c.code);
    // Code 1 still counts as a load, so only codes above 1 must leave the root empty.
    if (c.code > 1) {
        EXPECT_EQ(root.main, nullptr);
        EXPECT_EQ(root.other, nullptr);
    } else {
        EXPECT_NE(root.main, nullptr);
    }
}

// Code 0 covers the forms that are accepted, including no header, hex numbers and bare words. Code
// 1 is a secret given in clear, 2 is a file with no content, 3 is broken structure, and 4 is a
// value the member's type rejects. Code 6 is an end of file inside a construct, and 8 is a bad
// header.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigLoadCode,
    ::testing::Values(
        CodeCase{"ok", "%config 1;\nmain { num = 5; }\n", 0},
        CodeCase{"ok_without_header", "# comment\nmain{num=5;}", 0},
        CodeCase{"ok_hex_and_bare_text", "main { num = -0x10; text = bare-word_1.2/x; }", 0},
        CodeCase{"ok_header_with_name", "%config 1 usb 209;\nmain { }", 0},
        CodeCase{"converted_secret_in_clear", "main { secret = \"plain\"; }", 1},
        CodeCase{"empty_zero_length", "", 2},
        CodeCase{"empty_blanks_and_comments", " \n\t# nothing\n", 2},
        CodeCase{"syntax_missing_equals", "main { num 5; }", 3},
        CodeCase{"syntax_stray_closing_brace", "}", 3},
        CodeCase{"syntax_quoted_name", "\"main\" { }", 3},
        CodeCase{"syntax_bad_escape", "main { text = \"\\q\"; }", 3},
        CodeCase{"syntax_two_values", "main { text = a b; }", 3},
        CodeCase{"syntax_control_byte", "main { text = \"a\"; }\n\x01", 3},
        CodeCase{"syntax_header_not_first", "main { }\n%config 1;", 3},
        CodeCase{"illegal_word_for_number", "main { num = abc; }", 4},
        CodeCase{"illegal_int_overflow", "main { num = 2147483648; }", 4},
        CodeCase{"illegal_int_underflow", "main { tiny = -129; }", 4},
        CodeCase{"illegal_u16_overflow", "main { port = 65536; }", 4},
        CodeCase{"illegal_negative_unsigned", "main { u = -1; }", 4},
        CodeCase{"illegal_boolean", "main { flag = maybe; }", 4},
        CodeCase{"illegal_quoted_number", "main { num = \"5\"; }", 4},
        CodeCase{"illegal_value_for_list", "main { items = 3; }", 4},
        CodeCase{"illegal_block_for_value", "main { num { } }", 4},
        CodeCase{"illegal_record_as_value", "main = 1;", 4},
        CodeCase{"illegal_link_member", "main { items { next = 1; } }", 4},
        CodeCase{"illegal_nul_escape", "main { text = \"a\\x00b\"; }", 4},
        CodeCase{"illegal_in_nested_list", "main { items { notes { flag = 2; } } }", 4},
        CodeCase{"eof_in_block", "main { num = 5;", 6},
        CodeCase{"eof_in_text", "main { text = \"abc", 6},
        CodeCase{"eof_after_equals", "main { num = ", 6}, CodeCase{"eof_in_header", "%config 1", 6},
        CodeCase{"version_newer_syntax", "%config 2;\nmain { }", 8},
        CodeCase{"version_no_revision", "%config;\nmain { }", 8},
        CodeCase{"version_bad_number", "%config 1 usb 2x;\nmain { }", 8},
        CodeCase{"version_quoted", "%config \"1\";", 8}),
    [](const auto &info) { return std::string(info.param.name); });

// Thirty-two nested levels of an unknown record are accepted. Wrapping them in one more record
// makes 33 levels and a syntax error, so the limit also applies to records that are skipped.
TEST_F(ConfigLoadCode, NestingDeeperThan32IsASyntaxError) {
    std::string nested; // 32 levels of an unknown record
    for (int i = 0; i < 32; ++i)
        nested += "a { ";
    for (int i = 0; i < 32; ++i)
        nested += "} ";
    // The trailing main shows that parsing goes on normally after a deeply nested skip.
    EXPECT_EQ(load_text(nested + "main { }"), 0);
    EXPECT_EQ(load_text("b { " + nested + "}"), 3);
}

TEST_F(ConfigLoadCode, NulByteIsASyntaxError) {
    // The explicit lengths 22 and 9 keep the embedded NUL. Without them the string would end at
    // the NUL and the input would be valid.
    EXPECT_EQ(load_text(std::string("main { text = \"a\0b\"; }", 22)), 3);
    EXPECT_EQ(load_text(std::string("main { }\0", 9)), 3);
}

// Both a path that does not exist and a path naming the folder itself give code 5.
TEST_F(ConfigLoadCode, MissingFileAndFolderAreOpenProblems) {
    EXPECT_EQ(config_varload(kSchema, (dir + "/none.cfg").c_str(), &root), 5);
    EXPECT_EQ(config_varload(kSchema, dir.c_str(), &root), 5);
}

// A null schema, path or root gives -1, which lies outside the 0 to 8 load codes.
TEST_F(ConfigLoadCode, ArgumentsMissingGiveMinusOne) {
    EXPECT_EQ(config_varload(nullptr, path.c_str(), &root), -1);
    EXPECT_EQ(config_varload(kSchema, nullptr, &root), -1);
    EXPECT_EQ(config_varload(kSchema, path.c_str(), nullptr), -1);
    EXPECT_EQ(config_varsave(kSchema, nullptr, &root), -1);
}

TEST_F(ConfigLoadCode, FailuresAreLoggedWithLineAndMemberButNotTheValue) {
    EXPECT_EQ(load_text("main {\n num = 12;\n num = secretvalue;\n}"), 4);
    EXPECT_TRUE(clogmod_test_log_contains((path + ":3: illegal value for main.num").c_str()))
        << clogmod_test_log();
    EXPECT_FALSE(clogmod_test_log_contains("secretvalue"));
}

// The CONFIG_FROM_BACKUP bit does not change the text, and 9 is past the last known code.
TEST_F(ConfigLoadCode, TextsOfEveryCode) {
    const char *expected[] = {
        "ok",           "converted",      "empty",     "syntax error",   "illegal value for field",
        "open problem", "unexpected eof", "no memory", "version problem"};
    for (int code = 0; code <= 8; ++code) {
        EXPECT_STREQ(config_loaderr2str(code), expected[code]);
        EXPECT_STREQ(config_loaderr2str(code | CONFIG_FROM_BACKUP), expected[code]);
    }
    EXPECT_STREQ(config_loaderr2str(9), "unknown error");
}

// Fails the nth slab allocation for n from 1 upward. While the failure lands inside the load, the
// result must be 7, with nothing left in the root and no live allocation tagged config. Once
// slab_test_fail_pending reports that the failure never fired, the load ran whole and returns 0,
// which ends the loop. If n reaches 200 first, the final check fails.
TEST_F(ConfigLoadCode, EveryAllocationFailureGivesNoMemoryAndLeavesNothing) {
    std::string text =
        "main { text = \"t\"; items { label = \"a\"; notes { text = \"n\"; } } items { } }\n"
        "other { a = 1; }\n";
    write(path, text);
    bool reached_end = false;
    for (unsigned long n = 1; n < 200 && !reached_end; ++n) {
        slab_test_fail_nth(n);
        int rc = config_varload(kSchema, path.c_str(), &root);
        reached_end = slab_test_fail_pending();
        // The failure is disarmed before the checks and the free, so those run without an injected
        // failure.
        slab_test_fail_nth(0);
        if (reached_end) {
            EXPECT_EQ(rc, 0);
        } else {
            EXPECT_EQ(rc, 7) << "allocation " << n;
            EXPECT_EQ(root.main, nullptr);
            EXPECT_EQ(root.other, nullptr);
            EXPECT_EQ(slab_test_live_count("config"), 0) << "allocation " << n;
        }
        // Each pass frees the root, whether it loaded or not, so the next pass starts empty.
        config_varfree(kSchema, &root);
    }
    EXPECT_TRUE(reached_end);
}

// ---- what a load does to the root ----

using ConfigRoot = ConfigFixture;

// Several things are skipped without error: unknown top-level records (one holds braces inside
// quotes), an element record type used at the top, unknown members, unknown nested blocks inside
// main, and a loose top-level assignment.
TEST_F(ConfigRoot, UnknownRecordsAndMembersAreSkipped) {
    EXPECT_EQ(load_text("ar7cfg { dhcp = yes; lan { ip = \"}{\"; deep { x = 1; } } }\n"
                        "note { text = \"element records are not read at the top\"; }\n"
                        "main { future = 3; num = 9; future_list { a = \"b\"; } }\n"
                        "loose = 4;\n"),
              0);
    ASSERT_NE(root.main, nullptr);
    EXPECT_EQ(root.main->num, 9);
}

// A plain load clears the root first, so the main built before it is gone when the file names only
// other.
TEST_F(ConfigRoot, LoadReplacesWhatTheRootHeld) {
    Main *m = new_main();
    add_item(m, "old");
    EXPECT_EQ(load_text("other { a = 2; }"), 0);
    EXPECT_EQ(root.main, nullptr);
    ASSERT_NE(root.other, nullptr);
    EXPECT_EQ(root.other->a, 2);
}

// Two main blocks fill one record. The second sets num to 2 and leaves the text "a" from the
// first.
TEST_F(ConfigRoot, RepeatedRecordReadsAsOneAndLastValueWins) {
    EXPECT_EQ(load_text("main { num = 1; text = \"a\"; } main { num = 2; }"), 0);
    EXPECT_EQ(root.main->num, 2);
    EXPECT_STREQ(root.main->text, "a");
}

// overwrite chooses config_varload_overwrite over config_varload_merge. num, text and items are
// the expected values afterward, items being the number of list elements.
struct MergeCase {
    const char *name;
    const char *file;
    bool overwrite;
    int num;
    const char *text;
    size_t items;
    int other; // -1: no other record
};

class ConfigMerge : public ConfigFixture, public ::testing::WithParamInterface<MergeCase> {};

// Every case starts from main with num 1, text "keep" and items a and b, plus other.a set to 5.
TEST_P(ConfigMerge, FileChangesTheRootAsItsModeSays) {
    const MergeCase &c = GetParam();
    Main *m = new_main();
    m->num = 1;
    set(&m->text, "keep");
    add_item(m, "a");
    add_item(m, "b");
    root.other = static_cast<Other *>(config_allocstruct(kOther));
    root.other->a = 5;
    write(path, c.file);
    auto load = c.overwrite ? config_varload_overwrite : config_varload_merge;
    ASSERT_EQ(load(kSchema, path.c_str(), &root), 0);
    ASSERT_NE(root.main, nullptr);
    EXPECT_EQ(root.main->num, c.num);
    EXPECT_STREQ(root.main->text, c.text);
    EXPECT_EQ(count(root.main->items), c.items);
    if (c.other < 0) {
        EXPECT_EQ(root.other, nullptr);
    } else {
        EXPECT_EQ(root.other->a, c.other);
    }
}

// Merge changes only the members the file gives and replaces a list whole when the file gives any
// element. Overwrite rebuilds each record the file names from defaults, so text returns to
// "default text" and there are no items. Both modes leave alone the records the file omits.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigMerge,
    ::testing::Values(MergeCase{"merge_keeps_members_the_file_omits", "main { num = 2; }", false, 2,
                                "keep", 2, 5},
                      MergeCase{"merge_replaces_a_list_the_file_gives",
                                "main { items { label = \"c\"; } }", false, 1, "keep", 1, 5},
                      MergeCase{"merge_creates_a_missing_record", "main { }", false, 1, "keep", 2,
                                5},
                      MergeCase{"overwrite_replaces_the_whole_record", "main { num = 2; }", true, 2,
                                "default text", 0, 5},
                      MergeCase{"overwrite_keeps_records_the_file_omits", "other { a = 6; }", true,
                                1, "keep", 2, 6}),
    [](const auto &info) { return std::string(info.param.name); });

// The illegal value comes after valid changes, so neither mode may apply anything until the whole
// file has been read. main keeps its pointer, num 1 and item a.
TEST_F(ConfigRoot, FailedMergeOrOverwriteLeavesTheRootAsItWas) {
    Main *m = new_main();
    m->num = 1;
    add_item(m, "a");
    write(path, "main { num = 2; items { label = \"c\"; } num = x; }");
    EXPECT_EQ(config_varload_merge(kSchema, path.c_str(), &root), 4);
    EXPECT_EQ(config_varload_overwrite(kSchema, path.c_str(), &root), 4);
    EXPECT_EQ(config_varload_merge(kSchema, (dir + "/none").c_str(), &root), 5);
    ASSERT_EQ(root.main, m);
    EXPECT_EQ(m->num, 1);
    EXPECT_STREQ(m->items->label, "a");
}

// With no main in the root, merge creates it from defaults and then applies num, so port still
// holds its default of 8080.
TEST_F(ConfigRoot, MergeIntoAnEmptyRootCreatesRecordsWithDefaults) {
    write(path, "main { num = 3; }");
    EXPECT_EQ(config_varload_merge(kSchema, path.c_str(), &root), 0);
    EXPECT_EQ(root.main->num, 3);
    EXPECT_EQ(root.main->port, 8080);
}

// ---- records ----

using ConfigRecords = ConfigFixture;

// A new item has the schema defaults big -3 and small 7 and no label.
TEST_F(ConfigRecords, AllocFillsDefaultsAndFreeReleasesListsOfLists) {
    auto *item = static_cast<Item *>(config_allocstruct(kItem));
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->big, -3);
    EXPECT_EQ(item->small, 7);
    EXPECT_EQ(item->label, nullptr);
    add_note(item, "x");
    add_note(item, "y");
    item->next = static_cast<Item *>(config_allocstruct(kItem));
    // Element records are freed as a list through the address of its head.
    ASSERT_EQ(config_freestruct(kItem, &item), 0);
    EXPECT_EQ(item, nullptr);
    auto *m = static_cast<Main *>(config_allocstruct(kMain));
    add_item(m, "z");
    EXPECT_EQ(config_freestruct(kMain, m), 0) << "a root record is freed by its address";
    // Freeing a null root record is not an error.
    EXPECT_EQ(config_freestruct(kMain, nullptr), 0);
}

// config_varinit fills a root that already holds main and still leaves every root record present
// with defaults, including other.
TEST_F(ConfigRecords, InitGivesEveryRootRecordItsDefaultsAndFreeEmptiesTheRoot) {
    new_main();
    ASSERT_EQ(config_varinit(kSchema, &root), 0);
    ASSERT_NE(root.main, nullptr);
    ASSERT_NE(root.other, nullptr);
    EXPECT_EQ(root.main->num, 7);
    EXPECT_EQ(config_varfree(kSchema, &root), 0);
    EXPECT_EQ(root.main, nullptr);
    EXPECT_EQ(root.other, nullptr);
}

// find_type knows only the scalar value types. Link and list members have no value type, and the
// two bare codes match nothing.
TEST_F(ConfigRecords, LookupsFindRecordsMembersAndValueTypes) {
    EXPECT_EQ(find_struct(kSchema, "item"), kItem);
    EXPECT_EQ(find_struct(kSchema, "nothing"), nullptr);
    // The address &kMainMembers[3] ties port to the fourth entry of the member table, so
    // reordering the table breaks this check.
    EXPECT_EQ(find_member(kMain, "port"), &kMainMembers[3]);
    EXPECT_EQ(find_member(kMain, "nothing"), nullptr);
    for (uintptr_t t : std::initializer_list<uintptr_t>{
             CONFIG_TYPE_TIME, CONFIG_TYPE_BOOL, CONFIG_TYPE_INT, CONFIG_TYPE_UINT16,
             CONFIG_TYPE_UINT, CONFIG_TYPE_TEXT, CONFIG_TYPE_SECRET})
        EXPECT_NE(find_type(t), nullptr) << t;
    for (uintptr_t t :
         std::initializer_list<uintptr_t>{CONFIG_TYPE_LINK, CONFIG_TYPE_LIST, 0x02, 0x99})
        EXPECT_EQ(find_type(t), nullptr) << t;
}

// Each table breaks one rule. The first places a member past the record's 8 bytes, the second uses
// an unknown type code, and the third gives a size that does not fit uint16. The fourth has a list
// naming a subrecord that does not exist, and the fifth has a default outside the uint16 range.
// Load refuses each with -1, find_struct does not find it, and the refusal is logged.
TEST_F(ConfigRecords, UnsoundSchemasAreRefused) {
    static const config_memberdef outside[] = {
        {"x", CONFIG_TYPE_INT, nullptr, 0, 8, 0, 4, 2, 0, nullptr, 0, 0, nullptr, 0, 0, 0}, {}};
    static const config_memberdef bad_type[] = {
        {"x", 0x42, nullptr, 0, 0, 0, 4, 2, 0, nullptr, 0, 0, nullptr, 0, 0, 0}, {}};
    static const config_memberdef bad_size[] = {
        {"x", CONFIG_TYPE_UINT16, nullptr, 0, 0, 0, 4, 2, 0, nullptr, 0, 0, nullptr, 0, 0, 0}, {}};
    static const config_memberdef no_sub[] = {{"l", CONFIG_TYPE_LIST, "missing", 0, 0, 0,
                                               sizeof(void *), 3, 0, nullptr, 0, 0, nullptr, 0, 0,
                                               0},
                                              {}};
    // 70000 is above 65535, the largest value a uint16 member holds.
    static const int32_t big = 70000;
    static const config_memberdef bad_default[] = {
        {"x", CONFIG_TYPE_UINT16, nullptr, 0, 0, 0, 2, 2, 0, &big, 0, 0, nullptr, 0, 0, 0}, {}};
    for (const config_memberdef *members : {outside, bad_type, bad_size, no_sub, bad_default}) {
        const config_structdef schema[] = {
            {"r", CONFIG_KIND_ROOT, members, nullptr, 0, nullptr, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0},
            {}};
        Root r{};
        EXPECT_EQ(config_varload(schema, path.c_str(), &r), -1);
        EXPECT_EQ(find_struct(schema, "r"), nullptr);
    }
    EXPECT_TRUE(clogmod_test_log_contains("schema refused"));
}

// ---- single values ----

// time_t is 32 bits on the target, 64 on the host.
const std::string kTimeMin = std::to_string(std::numeric_limits<time_t>::min());

struct ValueCase {
    const char *member;
    const char *text; // parsed
    const char *render; // what getvalue gives after it; NULL: the parse fails with code
    // code is checked only when render is null. The table uses 6 for input that ends early, 3 for
    // a second token and 4 for a value the type rejects.
    int code;
};

class ConfigValue : public ConfigFixture, public ::testing::WithParamInterface<ValueCase> {};

// Parses one value from memory into main, renders it, then parses the rendering into a second
// record and compares the two. Every accepted form must therefore render to text that reads back
// as an equal value.
TEST_P(ConfigValue, ParseTypeReadsWhatGetvalueRenders) {
    const ValueCase &c = GetParam();
    Main *m = new_main();
    const config_memberdef *d = find_member(kMain, c.member);
    ASSERT_NE(d, nullptr);
    parsefile *pf = open_parsemem(c.text, std::strlen(c.text));
    ASSERT_NE(pf, nullptr);
    int rc = config_parse_type(pf, d, m);
    close_parsefile(pf);
    if (!c.render) {
        EXPECT_EQ(rc, c.code);
        return;
    }
    ASSERT_EQ(rc, 0);
    char buf[512];
    // 512 bytes holds every rendering in the table below.
    ASSERT_EQ(config_getvalue(d, m, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, c.render);
    // And back again, to an equal value.
    auto *copy = static_cast<Main *>(config_allocstruct(kMain));
    pf = open_parsemem(buf, std::strlen(buf));
    EXPECT_EQ(config_parse_type(pf, d, copy), 0);
    close_parsefile(pf);
    EXPECT_EQ(config_memberequal(d, m, copy), 1);
    config_freestruct(kMain, copy);
}

// Renderings are canonical: booleans as yes or no, hex as decimal and bare words quoted. Blanks
// around a value are ignored.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigValue,
    ::testing::Values(
        ValueCase{"flag", "no", "no", 0}, ValueCase{"flag", " 1 ", "yes", 0},
        ValueCase{"num", "-2147483648", "-2147483648", 0},
        ValueCase{"num", "0x7fffffff", "2147483647", 0},
        ValueCase{"u", "4294967295", "4294967295", 0}, ValueCase{"port", "65535", "65535", 0},
        ValueCase{"when", kTimeMin.c_str(), kTimeMin.c_str(), 0},
        ValueCase{"huge", "18446744073709551615", "18446744073709551615", 0},
        ValueCase{"text", "WORKGROUP", "\"WORKGROUP\"", 0},
        ValueCase{"text", "\"two words\\n\"", "\"two words\\n\"", 0},
        ValueCase{"secret", "\"in clear\"", "\"in clear\"", 0}, ValueCase{"num", "", nullptr, 6},
        ValueCase{"num", "1 2", nullptr, 3}, ValueCase{"num", "1x", nullptr, 4},
        ValueCase{"port", "-1", nullptr, 4}, ValueCase{"huge", "18446744073709551616", nullptr, 4},
        ValueCase{"text", "\"open", nullptr, 6}, ValueCase{"items", "1", nullptr, 4}));

// The rendering of the default text is 14 characters with its quotes, and the terminating NUL
// makes 15. A 14-byte buffer therefore gives -2, while 15 fits. A list member has no single value
// and gives -1, and a null text renders as an empty quoted string.
TEST_F(ConfigValue, GetvalueReportsWhatDoesNotFit) {
    Main *m = new_main();
    const config_memberdef *text = find_member(kMain, "text");
    char buf[15];
    EXPECT_EQ(config_getvalue(text, m, buf, 14), -2) << "\"default text\" needs 15 bytes";
    EXPECT_EQ(config_getvalue(text, m, buf, 15), 0);
    EXPECT_EQ(config_getvalue(find_member(kMain, "items"), m, buf, sizeof buf), -1);
    slab_cbcontext_free(m->text);
    m->text = nullptr;
    EXPECT_EQ(config_getvalue(text, m, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "\"\"");
}

// Comparison walks both lists and each element's own lists. A note on one side only, or an extra
// item, makes them differ.
TEST_F(ConfigValue, ListsCompareElementByElement) {
    Main *a = new_main();
    // a is detached from the root, so the test frees it itself together with b.
    root.main = nullptr;
    auto *b = static_cast<Main *>(config_allocstruct(kMain));
    const config_memberdef *items = find_member(kMain, "items");
    add_item(a, "x");
    add_item(b, "x");
    EXPECT_EQ(config_memberequal(items, a, b), 1);
    add_note(b->items, "n");
    EXPECT_EQ(config_memberequal(items, a, b), 0);
    add_note(a->items, "n");
    add_item(a, "y");
    EXPECT_EQ(config_memberequal(items, a, b), 0);
    config_freestruct(kMain, a);
    config_freestruct(kMain, b);
}

// With tracing on, text tokens are logged by their byte count only, and "hunter2" is 7 bytes.
TEST_F(ConfigValue, TokenTraceShowsTextsByLengthOnly) {
    parse_setdebug(1);
    EXPECT_EQ(load_text("main { text = \"hunter2\"; }"), 0);
    parse_setdebug(0);
    EXPECT_TRUE(clogmod_test_log_contains("token text of 7 bytes")) << clogmod_test_log();
    EXPECT_FALSE(clogmod_test_log_contains("hunter2"));
}

// ---- output streams ----

using ConfigStream = ConfigFixture;

// The buffer is filled with # so any partial write would show. One byte short, the save fails with
// 5, writes nothing, and closing the stream returns -1. At the exact size the stream holds the
// file's bytes with no terminator added.
TEST_F(ConfigStream, MemoryStreamTakesTheWholeTextOrNothing) {
    Main *m = new_main();
    add_item(m, "x");
    std::string file = saved(root);
    std::vector<char> buf(file.size(), '#');
    outstream *os = outstream_mem(buf.data(), buf.size() - 1);
    ASSERT_NE(os, nullptr);
    EXPECT_EQ(config_varsave_ostream(kSchema, os, &root), 5);
    EXPECT_EQ(outstream_size(os), 0u);
    EXPECT_EQ(std::string(buf.data(), buf.size()), std::string(buf.size(), '#'))
        << "nothing cut is written";
    EXPECT_EQ(outstream_close(os), -1);
    os = outstream_mem(buf.data(), buf.size());
    EXPECT_EQ(config_varsave_ostream(kSchema, os, &root), 0);
    EXPECT_EQ(outstream_size(os), file.size());
    EXPECT_EQ(std::string(buf.data(), buf.size()), file)
        << "a stream carries the same text as a file";
    EXPECT_EQ(outstream_close(os), 0);
}

// ---- difference save ----

using ConfigDiff = ConfigFixture;

// When the root equals the reference, only the header is written. CONFIG_DIFF_ALL_RECORDS adds an
// empty block for each record. After port changes and an item is added, only port and the new list
// are written, and the new item's members all appear, defaults included.
TEST_F(ConfigDiff, OnlyMembersThatDifferFromTheReferenceAreWritten) {
    Root ref{};
    ASSERT_EQ(config_varinit(kSchema, &ref), 0);
    ASSERT_EQ(config_varinit(kSchema, &root), 0);
    ASSERT_EQ(config_var_diffsave(kSchema, path.c_str(), &root, &ref, 0, 0), 0);
    EXPECT_EQ(read(path), "%config 1;\n") << "equal to the reference: no member";
    ASSERT_EQ(config_var_diffsave(kSchema, path.c_str(), &root, &ref, CONFIG_DIFF_ALL_RECORDS, 0),
              0);
    EXPECT_EQ(read(path), "%config 1;\nmain {\n}\nother {\n}\n");

    root.main->port = 21;
    add_item(root.main, "x");
    ASSERT_EQ(config_var_diffsave(kSchema, path.c_str(), &root, &ref, 0, 0), 0);
    EXPECT_EQ(read(path),
              "%config 1;\nmain {\n\tport = 21;\n\titems {\n\t\tlabel = \"x\";\n\t\tbig = -3;\n"
              "\t\tsmall = 7;\n\t}\n}\n");
    // Merging the difference into the reference gives the root.
    ASSERT_EQ(config_varload_merge(kSchema, path.c_str(), &ref), 0);
    // Merging the difference into the reference must reproduce every member of the root's main.
    for (const config_memberdef *d = kMainMembers; d->name; ++d)
        EXPECT_EQ(config_memberequal(d, root.main, ref.main), 1) << d->name;
    // Once freed, ref has no records, so the next diffsave compares with schema defaults. port 21
    // differs from 8080 and is written, while num equals its default 7 and is not.
    config_varfree(kSchema, &ref);
    // Without a reference record, the record's defaults are the reference.
    ASSERT_EQ(config_var_diffsave(kSchema, path.c_str(), &root, &ref, 0, 0), 0);
    EXPECT_NE(read(path).find("port = 21;"), std::string::npos);
    EXPECT_EQ(read(path).find("num ="), std::string::npos);
}
