// Boot sequences over cold and warm starts: which copies are chosen, what the
// name slots hold, what is logged and what is published for the next boot.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "boot_info_current.h"
#include "first_stage_harness.h"

namespace {

using harness::FirstStage;
using harness::PowerOn;

// One copy's outcome in a boot: whether the first stage verified it, whether its image carries a
// tag, and the tag's version and marker word.
struct Copy {
    bool verified;
    bool tagged;
    uint32_t version;
    uint32_t marker = VERSION_TAG_MARKER;
};

constexpr Copy ok(uint32_t v) { return {true, true, v}; }
// Not verified, so verify_copies never records it and its version never reaches the record.
constexpr Copy bad(uint32_t v) { return {false, true, v}; }
constexpr Copy untagged() { return {true, false, 0}; }
// A tag with a different marker word: the copy is recorded as verified with version 0 and tag word
// 0.
constexpr Copy wrong_marker(uint32_t v) { return {true, true, v, 0x57454B00u}; }

enum class Start { ColdZeros, ColdGarbage, Warm };

// What happened to the published record between boots (a later stage, or
// damage), applied before this boot starts.
using Change = void (*)(BootInfoRecord &);

// One boot: how it starts, what changes the published record first, each copy's outcome, and the
// copies it is expected to choose.
struct Boot {
    Start start;
    Change change;
    Copy tz[2];
    Copy olm[2];
    uint32_t want_tz;
    uint32_t want_olm;
};

struct Sequence {
    const char *name;
    std::vector<Boot> boots;
};

// Equal versions with no flag ever confirmed: an unconfirmed boot of copy 0 sends the next boot to
// 1, and any other previous boot gives 0. The choice therefore runs 0, 1, 0 and so on over warm
// restarts.
constexpr Copy tz_same[2] = {ok(TZ_VERSION), ok(TZ_VERSION)};
// Copy 0 is one version ahead of copy 1.
constexpr Copy olm_usual[2] = {ok(11581), ok(11580)};

// Arrays are copied element by element because an array member cannot be initialised from an array
// reference.
Boot boot(Start s, Change c, const Copy (&tz)[2], const Copy (&olm)[2], uint32_t want_tz,
          uint32_t want_olm) {
    return {s, c, {tz[0], tz[1]}, {olm[0], olm[1]}, want_tz, want_olm};
}
// Zeroed RAM never matches the magic, so there is no previous boot, and the equal TrustZone
// versions go to copy 0.
Boot cold(const Copy (&olm)[2], uint32_t want_olm) {
    return boot(Start::ColdZeros, nullptr, tz_same, olm, 0, want_olm);
}

// Equal TrustZone versions alternate exactly like the boot loader with
// unconfirmed flags, so the TrustZone expectation of plain boots is the boot
// number's parity.
Boot warm(const Copy (&olm)[2], uint32_t want_tz, uint32_t want_olm, Change c = nullptr) {
    return boot(Start::Warm, c, tz_same, olm, want_tz, want_olm);
}

// Stands for a later stage that confirmed copy Sel (Flag 1) or left it unconfirmed before the
// restart.
template <uint32_t Sel, uint32_t Flag>
void set_olm(BootInfoRecord &r) {
    r.olm_selected = Sel;
    r.olm_flag = Flag;
}
template <uint32_t Sel>
void set_tz_selected(BootInfoRecord &r) {
    r.tz_selected = Sel;
}
// Writes an index above 1, which previous_boot treats as damage for both kinds.
template <uint32_t Sel>
void set_olm_selected(BootInfoRecord &r) {
    r.olm_selected = Sel;
}

// magic_matches lowers the letters on both sides, so a fully upper-case or lower-case published
// magic still counts.
void upper_magic(BootInfoRecord &r) {
    for (char &c : r.magic)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}
void lower_magic(BootInfoRecord &r) {
    for (char &c : r.magic)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}
// Byte 40 lies inside the magic text, and the replacement always differs from the old byte, so the
// magic no longer matches.
void foreign_magic(BootInfoRecord &r) { r.magic[40] = r.magic[40] == 'x' ? 'y' : 'x'; }
// Byte 99 is the NUL after the 99-character magic text (256 minus 157 padding bytes, per the
// initial-record test). The published text becomes longer than the current one and stops matching
// at that byte.
void longer_magic(BootInfoRecord &r) { r.magic[99] = '!'; }

// A distinct word for each kind and copy, so a word stored in the wrong slot is caught; for
// example, boot loader copy 1 gets 0xC0DE0003.
uint32_t tag_word_of(BootCopyKind kind, uint32_t k) { return 0xC0DE0000u + 2 * kind + k; }

const char *const tz_names[2] = {"0:QSEE", "0:QSEE_B"};
const char *const olm_names[2] = {"0:APPSBL", "0:APPSBL_B"};

// Builds the expected line with snprintf from the format the selection uses, so format_text must
// agree with printf for these %d and %s lines.
std::string selected_line(const char *fmt, uint32_t k, uint32_t version, const char *name) {
    char buf[512];
    std::snprintf(buf, sizeof buf, fmt, static_cast<int>(k), static_cast<int>(version), name);
    return buf;
}

void verify_copies(BootCopyKind kind, const Copy (&copies)[2]) {
    for (uint32_t k = 0; k < 2; ++k) {
        const Copy &c = copies[k];
        if (!c.verified)
            continue; // the first stage records only copies that passed
        const auto image =
            c.tagged ? harness::image_with_tag(kind, c.version, tag_word_of(kind, k), c.marker)
                     : harness::image_without_tag();
        record_copy_verification(kind, k, image.data());
    }
}

// The words the published record holds for one copy.
struct Recorded {
    uint32_t verified, version, tag_word;
};
// The words the record should hold: zeros for an unverified copy, 1, 0, 0 for a copy without a
// usable tag, and otherwise 1, the version and tag_word_of.
Recorded recorded(BootCopyKind kind, uint32_t k, const Copy &c) {
    if (!c.verified)
        return {0, 0, 0};
    if (!c.tagged || c.marker != VERSION_TAG_MARKER)
        return {1, 0, 0};
    return {1, c.version, tag_word_of(kind, k)};
}

// Both flags are expected to be 0 because selecting a copy clears its flag.
void expect_published(const BootInfoRecord &r, const Boot &b) {
    EXPECT_EQ(0, std::memcmp(r.magic, bootcopy::boot_info_initial.magic, sizeof r.magic))
        << "magic text";
    EXPECT_EQ(b.want_tz, r.tz_selected);
    EXPECT_EQ(0u, r.tz_flag);
    EXPECT_EQ(b.want_olm, r.olm_selected);
    EXPECT_EQ(0u, r.olm_flag);
    for (uint32_t k = 0; k < 2; ++k) {
        const Recorded tz = recorded(BOOT_COPY_TZ, k, b.tz[k]);
        const Recorded olm = recorded(BOOT_COPY_OLM, k, b.olm[k]);
        EXPECT_EQ(tz.verified, r.tz_copy_verified[k]) << "TZ copy " << k;
        EXPECT_EQ(tz.version, r.tz_copy_version[k]) << "TZ copy " << k;
        EXPECT_EQ(tz.tag_word, r.tz_copy_tag_word[k]) << "TZ copy " << k;
        EXPECT_EQ(olm.verified, r.olm_copy_verified[k]) << "Olm copy " << k;
        EXPECT_EQ(olm.version, r.olm_copy_version[k]) << "Olm copy " << k;
        EXPECT_EQ(olm.tag_word, r.olm_copy_tag_word[k]) << "Olm copy " << k;
    }
    EXPECT_EQ(SBL_VERSION, r.sbl_version);
    EXPECT_EQ(0u, r.sbl_tag_word);
}

class BootSequence : public testing::TestWithParam<Sequence> {};

TEST_P(BootSequence, ChoosesNamesLogsAndPublishesEachBoot) {
    FirstStage stage;
    uint32_t seed = 7;
    for (size_t n = 0; n < GetParam().boots.size(); ++n) {
        const Boot &b = GetParam().boots[n];
        SCOPED_TRACE("boot " + std::to_string(n));
        switch (b.start) {
        case Start::ColdZeros: stage.power_on(PowerOn::Zeros); break;
        // Each garbage cold start in a sequence gets the next seed, so its bytes differ from the
        // previous one's.
        case Start::ColdGarbage: stage.power_on(PowerOn::Garbage, seed++); break;
        case Start::Warm: stage.warm_restart(); break;
        }
        // Applied after the start, as what happened between boots, so the start cannot undo it and
        // the choice reads it.
        if (b.change)
            b.change(stage.published());

        // The order the selection requires: TrustZone is recorded and chosen before the boot
        // loader, whose choice publishes the record.
        verify_copies(BOOT_COPY_TZ, b.tz);
        choose_tz_copy();
        verify_copies(BOOT_COPY_OLM, b.olm);
        choose_olm_copy();

        EXPECT_EQ(harness::slot_bytes(tz_names[b.want_tz]),
                  harness::slot_bytes(sbl_tz_partition_name));
        EXPECT_EQ(harness::slot_bytes(olm_names[b.want_olm]),
                  harness::slot_bytes(sbl_olm_partition_name));
        // Logged versions are the recorded ones, so a copy without a usable tag is logged with
        // version 0.
        const std::vector<std::string> want_log = {
            selected_line("Selected TZ%d: %d (%s)", b.want_tz,
                          recorded(BOOT_COPY_TZ, b.want_tz, b.tz[b.want_tz]).version,
                          tz_names[b.want_tz]),
            selected_line("Selected Olm%d: %d (%s)", b.want_olm,
                          recorded(BOOT_COPY_OLM, b.want_olm, b.olm[b.want_olm]).version,
                          olm_names[b.want_olm]),
        };
        // The whole log is compared, so each boot's start must leave it empty.
        EXPECT_EQ(want_log, harness::log_texts);
        expect_published(stage.published(), b);
    }
}

constexpr Copy olm_equal[2] = {ok(11581), ok(11581)};
// Against a record that confirmed copy 1 at 11581, the equal versions of 11582 do not match the
// previous version. Copy 1 is not kept, and copy 0 is chosen.
constexpr Copy olm_equal_newer[2] = {ok(11582), ok(11582)};
// Copy 1 is higher, so the cold boot gives 1. The next warm boot passes over unconfirmed copy 1 at
// 11581 and gives 0. In the boot after, the previous index is 0, so copy 1 wins again.
constexpr Copy olm_low_high[2] = {ok(11580), ok(11581)};
constexpr Copy olm_only_1_lower[2] = {bad(11581), ok(11580)};
// Only copy 1 is verified, so it is chosen whatever its version or the previous boot.
constexpr Copy olm_only_1_higher[2] = {bad(11580), ok(11581)};
constexpr Copy olm_only_0[2] = {ok(11580), bad(11581)};
// Untagged copy 0 counts as version 0. The cold boot gives 1 because 0 < 11580, and the warm boot
// passes over unconfirmed copy 1 and gives 0.
constexpr Copy olm_untagged_and_tagged[2] = {untagged(), ok(11580)};
// Both copies are at version 0: the cold boot gives 0, then the warm boot passes over 0 and gives
// 1.
constexpr Copy olm_both_untagged[2] = {untagged(), untagged()};
// Copy 0's wrong marker records version 0, so copy 1 at 11580 wins.
constexpr Copy olm_wrong_marker[2] = {wrong_marker(11581), ok(11580)};
constexpr Copy tz_high_low[2] = {ok(15788), ok(15787)};
constexpr Copy tz_low_high[2] = {ok(15787), ok(15788)};
constexpr Copy tz_only_1[2] = {bad(15788), ok(15787)};
// TrustZone copy 0, untagged at version 0, loses to copy 1 at 15787.
constexpr Copy tz_untagged_and_tagged[2] = {untagged(), ok(15787)};

// In the usual warm restart, the cold boot published copy 0 at 11581 with flag 0. Copy 0 is higher
// than copy 1 (11580), but it booted unconfirmed at that same version, so it is passed over and
// copy 1 starts. TrustZone moves to 1 as well.
const Sequence sequences[] = {
    {"cold_boot_zeroed_ram_starts_higher_copy_0", {cold(olm_usual, 0)}},
    {"cold_boot_garbage_ram_starts_higher_copy_0",
     {boot(Start::ColdGarbage, nullptr, tz_same, olm_usual, 0, 0)}},
    {"warm_restart_after_unconfirmed_boot_passes_over_to_copy_1",
     {cold(olm_usual, 0), warm(olm_usual, 1, 1)}},
    {"warm_restart_after_lower_copy_1_returns_to_copy_0",
     {cold(olm_usual, 0), warm(olm_usual, 1, 1), warm(olm_usual, 0, 0), warm(olm_usual, 1, 1)}},
    {"higher_copy_1_wins_and_is_passed_over_once",
     {cold(olm_low_high, 1), warm(olm_low_high, 1, 0), warm(olm_low_high, 0, 1)}},
    {"cold_boot_forgets_previous_boot",
     {cold(olm_usual, 0), warm(olm_usual, 1, 1), cold(olm_usual, 0)}},

    {"equal_versions_previous_1_confirmed_stays_1",
     {cold(olm_equal, 0), warm(olm_equal, 1, 1, set_olm<1, 1>)}},
    {"equal_versions_previous_1_unconfirmed_gives_0",
     {cold(olm_equal, 0), warm(olm_equal, 1, 0, set_olm<1, 0>)}},
    {"equal_versions_previous_0_unconfirmed_gives_1",
     {cold(olm_equal, 0), warm(olm_equal, 1, 1, set_olm<0, 0>)}},
    {"equal_versions_previous_0_confirmed_stays_0",
     {cold(olm_equal, 0), warm(olm_equal, 1, 0, set_olm<0, 1>)}},
    {"equal_versions_confirmed_at_older_version_gives_0",
     {cold(olm_equal, 0), warm(olm_equal_newer, 1, 0, set_olm<1, 1>)}},
    {"higher_version_wins_over_confirmed_lower_copy",
     {cold(olm_low_high, 1), warm(olm_usual, 1, 0, set_olm<1, 1>)}},

    {"only_copy_1_verified_at_lower_version_starts_1",
     {cold(olm_only_1_lower, 1), warm(olm_only_1_lower, 1, 1)}},
    {"only_copy_1_verified_at_higher_version_starts_1",
     {cold(olm_only_1_higher, 1), warm(olm_only_1_higher, 1, 1)}},
    {"only_copy_0_verified_starts_0", {cold(olm_only_0, 0), warm(olm_only_0, 1, 0)}},

    {"magic_in_upper_case_still_matches", {cold(olm_usual, 0), warm(olm_usual, 1, 1, upper_magic)}},
    {"magic_in_lower_case_still_matches", {cold(olm_usual, 0), warm(olm_usual, 1, 1, lower_magic)}},
    {"foreign_magic_counts_as_no_previous_boot",
     {cold(olm_usual, 0), warm(olm_usual, 0, 0, foreign_magic)}},
    {"longer_magic_text_counts_as_no_previous_boot",
     {cold(olm_usual, 0), warm(olm_usual, 0, 0, longer_magic)}},

    {"copy_without_version_tag_counts_as_version_0",
     {cold(olm_untagged_and_tagged, 1), warm(olm_untagged_and_tagged, 1, 0)}},
    {"copies_without_version_tag_both_at_version_0",
     {cold(olm_both_untagged, 0), warm(olm_both_untagged, 1, 1)}},
    {"tag_with_wrong_marker_counts_as_untagged", {cold(olm_wrong_marker, 1)}},

    {"trustzone_higher_copy_then_fall_back",
     {boot(Start::ColdZeros, nullptr, tz_high_low, olm_usual, 0, 0),
      boot(Start::Warm, nullptr, tz_high_low, olm_usual, 1, 1),
      boot(Start::Warm, nullptr, tz_high_low, olm_usual, 0, 0)}},
    {"trustzone_only_copy_1_verified_starts_1",
     {boot(Start::ColdGarbage, nullptr, tz_only_1, olm_usual, 1, 0),
      boot(Start::Warm, nullptr, tz_only_1, olm_usual, 1, 1)}},
    {"trustzone_copy_without_version_tag",
     {boot(Start::ColdZeros, nullptr, tz_untagged_and_tagged, olm_usual, 1, 0)}},

    // A matching magic with a selected index other than 0 or 1 is damage:
    // such a record counts as no previous boot for both kinds. Trusted, each
    // of these records would make the boot loader pass over its higher copy 1.
    {"corrupted_olm_index_2_counts_as_no_previous_boot",
     {cold(olm_low_high, 1), warm(olm_low_high, 0, 1, set_olm_selected<2>),
      warm(olm_low_high, 1, 0)}},
    {"corrupted_olm_index_all_ones_counts_as_no_previous_boot",
     {cold(olm_low_high, 1), warm(olm_low_high, 0, 1, set_olm_selected<0xFFFFFFFFu>)}},
    {"corrupted_tz_index_2_counts_as_no_previous_boot",
     {boot(Start::ColdZeros, nullptr, tz_low_high, olm_low_high, 1, 1),
      boot(Start::Warm, set_tz_selected<2>, tz_low_high, olm_low_high, 1, 1)}},
    {"corrupted_tz_index_all_ones_counts_as_no_previous_boot",
     {boot(Start::ColdZeros, nullptr, tz_low_high, olm_low_high, 1, 1),
      boot(Start::Warm, set_tz_selected<0xFFFFFFFFu>, tz_low_high, olm_low_high, 1, 1)}},
};

INSTANTIATE_TEST_SUITE_P(Cases, BootSequence, testing::ValuesIn(sequences),
                         [](const testing::TestParamInfo<Sequence> &info) {
                             return std::string(info.param.name);
                         });

// The exact texts of the usual first boot, written out rather than derived.
TEST(BootSelection, ColdBootLogsExactLines) {
    // Garbage RAM that does not carry the magic gives no previous boot, so both kinds take copy 0.
    FirstStage stage;
    stage.power_on(PowerOn::Garbage);
    verify_copies(BOOT_COPY_TZ, tz_same);
    choose_tz_copy();
    verify_copies(BOOT_COPY_OLM, olm_usual);
    choose_olm_copy();
    EXPECT_EQ((std::vector<std::string>{"Selected TZ0: 15788 (0:QSEE)",
                                        "Selected Olm0: 11581 (0:APPSBL)"}),
              harness::log_texts);
    // The full 20-byte slots: the name, then NUL padding, with nothing left of the start-of-boot
    // fill.
    EXPECT_EQ(std::string("0:APPSBL\0\0\0\0\0\0\0\0\0\0\0\0", 20),
              harness::slot_bytes(sbl_olm_partition_name));
    EXPECT_EQ(std::string("0:QSEE\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 20),
              harness::slot_bytes(sbl_tz_partition_name));
}

TEST(BootSelection, CurrentRecordStartsWithMagicZerosAndFirstStageVersion) {
    const BootInfoRecord &r = bootcopy::boot_info_initial;
    std::string magic(r.magic, sizeof r.magic);
    // The 256-byte magic field holds the text followed by 157 NULs, so the text is 99 characters
    // long.
    EXPECT_EQ(std::string(SBL_BOOT_INFO_MAGIC) + std::string(256 - 99, '\0'), magic);
    EXPECT_EQ(std::string(SBL_BOOT_INFO_PHRASE).size() * 3, std::strlen(r.magic));
    // Reads from the end of the magic field, taking the words to follow it directly.
    const auto *words = reinterpret_cast<const unsigned char *>(&r) + BOOT_INFO_MAGIC_LEN;
    EXPECT_EQ(std::string(64, '\0'), std::string(reinterpret_cast<const char *>(words), 64));
    EXPECT_EQ(1209u, r.sbl_version);
    EXPECT_EQ(0u, r.sbl_tag_word);
}

// Garbage RAM is compared byte for byte: only select_olm_copy publishes, so the TrustZone choice
// leaves it untouched.
TEST(BootSelection, TrustZoneChoiceAloneDoesNotPublish) {
    FirstStage stage;
    stage.power_on(PowerOn::Garbage);
    const BootInfoRecord before = stage.published();
    verify_copies(BOOT_COPY_TZ, tz_same);
    choose_tz_copy();
    EXPECT_EQ(0, std::memcmp(&before, &stage.published(), sizeof before));
}

TEST(BootSelection, VerifiedWordOtherThanOneDoesNotCount) {
    FirstStage stage;
    stage.power_on(PowerOn::Zeros);
    verify_copies(BOOT_COPY_OLM, olm_usual);
    // select_by_rule counts a copy only when its verified word is exactly 1. The value 2 leaves
    // copy 1 as the only verified copy, although copy 0 is newer.
    bootcopy::boot_info_current.olm_copy_verified[0] = 2;
    choose_olm_copy();
    EXPECT_EQ(1u, stage.published().olm_selected);
}

TEST(BootSelection, NoPublishedRecordAddressStillSelects) {
    FirstStage stage;
    stage.power_on(PowerOn::Zeros);
    // publish_record returns at once on a null address; the choice, the slot and the log still go
    // ahead.
    sbl_boot_info_published = nullptr;
    verify_copies(BOOT_COPY_OLM, olm_usual);
    choose_olm_copy();
    EXPECT_EQ(harness::slot_bytes("0:APPSBL"), harness::slot_bytes(sbl_olm_partition_name));
}

// record_copy_verification: what each call leaves in the current record.
struct VerificationCase {
    const char *name;
    BootCopyKind kind;
    uint32_t k;
    std::vector<unsigned char> image; // empty: a null image pointer
    bool recorded;
    uint32_t version, tag_word;
};

class Verification : public testing::TestWithParam<VerificationCase> {};

// The expected record is the initial one plus the named copy's three words, and the whole-record
// compare catches a write anywhere else.
TEST_P(Verification, RecordsOnlyTheNamedCopy) {
    FirstStage stage;
    stage.power_on(PowerOn::Zeros);
    const VerificationCase &c = GetParam();
    record_copy_verification(c.kind, c.k, c.image.empty() ? nullptr : c.image.data());

    BootInfoRecord want = bootcopy::boot_info_initial;
    if (c.recorded) {
        const bool tz = c.kind == BOOT_COPY_TZ;
        (tz ? want.tz_copy_verified : want.olm_copy_verified)[c.k] = 1;
        (tz ? want.tz_copy_version : want.olm_copy_version)[c.k] = c.version;
        (tz ? want.tz_copy_tag_word : want.olm_copy_tag_word)[c.k] = c.tag_word;
    }
    EXPECT_EQ(0, std::memcmp(&want, &bootcopy::boot_info_current, sizeof want));
}

std::vector<unsigned char> tag_at(size_t offset, uint32_t version) {
    std::vector<unsigned char> image = harness::image_without_tag();
    // Tag word 9 makes a stored tag word visible against the zero of an untagged copy.
    const uint32_t words[3] = {VERSION_TAG_MARKER, version, 9};
    for (size_t w = 0; w < 3; ++w)
        for (size_t i = 0; i < 4; ++i)
            image[offset + 4 * w + i] = static_cast<unsigned char>(words[w] >> (8 * i));
    return image;
}

// TrustZone reads its tag at 0x20 and the boot loader at 0x40. A tag at the other kind's offset
// leaves the copy verified with version 0 and tag word 0, and an unknown kind or an index above 1
// changes nothing.
const VerificationCase verification_cases[] = {
    {"tz_copy_0_tag_at_0x20", BOOT_COPY_TZ, 0, tag_at(0x20, 15788), true, 15788, 9},
    {"tz_copy_1_tag_at_0x20", BOOT_COPY_TZ, 1, tag_at(0x20, 15787), true, 15787, 9},
    {"olm_copy_0_tag_at_0x40", BOOT_COPY_OLM, 0, tag_at(0x40, 11581), true, 11581, 9},
    {"olm_copy_1_tag_at_0x40", BOOT_COPY_OLM, 1, tag_at(0x40, 11580), true, 11580, 9},
    {"tz_ignores_tag_at_olm_offset", BOOT_COPY_TZ, 0, tag_at(0x40, 15788), true, 0, 0},
    {"olm_ignores_tag_at_tz_offset", BOOT_COPY_OLM, 1, tag_at(0x20, 11581), true, 0, 0},
    {"null_image_is_verified_without_version", BOOT_COPY_OLM, 0, {}, true, 0, 0},
    {"copy_index_2_is_ignored", BOOT_COPY_OLM, 2, tag_at(0x40, 11581), false, 0, 0},
    {"copy_index_all_ones_is_ignored", BOOT_COPY_TZ, 0xFFFFFFFFu, tag_at(0x20, 1), false, 0, 0},
    {"unknown_kind_is_ignored", BootCopyKind{2}, 0, tag_at(0x40, 11581), false, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, Verification, testing::ValuesIn(verification_cases),
                         [](const testing::TestParamInfo<VerificationCase> &info) {
                             return std::string(info.param.name);
                         });

TEST(BootSelection, SelectRecordsIndexAndClearsFlag) {
    FirstStage stage;
    stage.power_on(PowerOn::Zeros);
    verify_copies(BOOT_COPY_TZ, tz_same);
    verify_copies(BOOT_COPY_OLM, olm_usual);
    // Flags preset to 1 show that selecting clears them; the copies are selected directly, without
    // the rule.
    bootcopy::boot_info_current.tz_flag = 1;
    bootcopy::boot_info_current.olm_flag = 1;
    select_tz_copy(1);
    select_olm_copy(1);
    EXPECT_EQ(1u, stage.published().tz_selected);
    EXPECT_EQ(0u, stage.published().tz_flag);
    EXPECT_EQ(1u, stage.published().olm_selected);
    EXPECT_EQ(0u, stage.published().olm_flag);
    // TrustZone copy 1 is logged at 15788 because both TrustZone copies share that version.
    EXPECT_EQ((std::vector<std::string>{"Selected TZ1: 15788 (0:QSEE_B)",
                                        "Selected Olm1: 11580 (0:APPSBL_B)"}),
              harness::log_texts);
    EXPECT_EQ(harness::slot_bytes("0:QSEE_B"), harness::slot_bytes(sbl_tz_partition_name));
    EXPECT_EQ(harness::slot_bytes("0:APPSBL_B"), harness::slot_bytes(sbl_olm_partition_name));
}

TEST(BootSelection, SelectWithIndexAboveOneChangesNothing) {
    FirstStage stage;
    stage.power_on(PowerOn::Garbage);
    const BootInfoRecord published_before = stage.published();
    verify_copies(BOOT_COPY_OLM, olm_usual);
    const BootInfoRecord current_before = bootcopy::boot_info_current;
    // Both an index just above the range and the largest index, for each kind.
    for (uint32_t k : {2u, 0xFFFFFFFFu}) {
        select_tz_copy(k);
        select_olm_copy(k);
    }
    EXPECT_TRUE(harness::log_texts.empty());
    // The slots still hold the start-of-boot fill, so not one byte was written to them.
    EXPECT_EQ(std::string(20, static_cast<char>(harness::slot_fill)),
              harness::slot_bytes(sbl_tz_partition_name));
    EXPECT_EQ(std::string(20, static_cast<char>(harness::slot_fill)),
              harness::slot_bytes(sbl_olm_partition_name));
    EXPECT_EQ(0, std::memcmp(&current_before, &bootcopy::boot_info_current, sizeof current_before));
    // select_olm_copy checks the index before publish_record, so the garbage RAM stays as it was.
    EXPECT_EQ(0, std::memcmp(&published_before, &stage.published(), sizeof published_before));
}

} // namespace
