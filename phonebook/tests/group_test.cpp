// Group description files: written, checked by outside parsers, read back.
#include <tqpbook/tqpb_group.h>

#include <sys/stat.h>

#include <vector>

#include <vekcsock/slab.h>

#include "pbook_test_util.h"

namespace {

using namespace pbtest;

// Collects a stringlist's texts in list order, so a whole list can be compared with one EXPECT_EQ;
// a NULL list gives an empty vector.
std::vector<std::string> texts(const stringlist *l) {
    std::vector<std::string> out;
    for (; l; l = l->next)
        out.push_back(l->s);
    return out;
}

// A list allocated as callers allocate it.
tqpb_group *make_groups(const std::vector<std::pair<const char *, const char *>> &id_name) {
    // tail points at the link to fill next, starting at first, so the groups keep the given order
    // without walking the list again.
    tqpb_group *first = nullptr, **tail = &first;
    for (auto [id, name] : id_name) {
        // Each group takes three allocations under the "group_test" tag: the group, its id and its
        // name.
        auto *g =
            static_cast<tqpb_group *>(slab_dcalloc(1, sizeof(tqpb_group), "group_test", __LINE__));
        g->id = slab_dstrdup(id, "group_test", __LINE__);
        g->name = slab_dstrdup(name, "group_test", __LINE__);
        *tail = g;
        tail = &g->next;
    }
    return first;
}

class GroupFile : public ::testing::Test {
protected:
    // The tests write fixed names under /var/tmp, so they refuse to run unless statfs reports the
    // file system type the message asks for.
    void SetUp() override {
        struct statfs fs;
        ASSERT_EQ(statfs("/var/tmp", &fs), 0);
        ASSERT_EQ(fs.f_type, 0x01021994)
            << "run through the isolate helper: /var/tmp must be a private tmpfs";
        // Live block count before the test, compared in TearDown so any test that leaks slab
        // blocks fails.
        live_before_ = slab_test_live_count(nullptr);
    }
    void TearDown() override {
        // 0 is used throughout as "no injected failure", so a test that failed midway leaves none
        // behind for the count or the next test.
        slab_test_fail_nth(0);
        EXPECT_EQ(slab_test_live_count(nullptr), live_before_) << "allocations left behind";
    }
    long live_before_ = 0;
};

TEST_F(GroupFile, NameCarriesTheOwner) {
    // The owner goes into the name as a decimal number, minus sign included, with no range check.
    EXPECT_STREQ(tqpb_group_file_get_name(12), "/var/tmp/bookgrpd_groupdesc12.xml");
    EXPECT_STREQ(tqpb_group_file_get_name(-3), "/var/tmp/bookgrpd_groupdesc-3.xml");
}

TEST_F(GroupFile, TwoGroupsAreWrittenInOrderAndTheFileEndsWithoutLineFeed) {
    FILE *f = nullptr;
    ASSERT_EQ(tqpb_group_file_start(2, &f), 0);
    ASSERT_NE(f, nullptr);
    tqpb_group *groups = make_groups({{"1", "Family & Friends"}, {"2", "Kollegen <Büro> ✓"}});
    EXPECT_EQ(tqpb_group_write_list(f, groups), 0);
    EXPECT_EQ(tqpb_group_file_end(&f), 0);
    EXPECT_EQ(f, nullptr);
    tqpb_group_free(&groups);
    EXPECT_EQ(groups, nullptr);

    const std::string path = tqpb_group_file_get_name(2);
    // The name's &, < and > are escaped, non-ASCII characters stay as their UTF-8 bytes, each
    // group takes one line, and no line feed follows the last closing tag.
    EXPECT_EQ(slurp(path),
              "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<phonebooks>\n<phonebook owner=\"2\" "
              "name=\"groups\">\n"
              "<group><id>1</id><name>Family &amp; Friends</name></group>\n"
              "<group><id>2</id><name>Kollegen &lt;B\xC3\xBCro&gt; \xE2\x9C\x93</name></group>\n"
              "</phonebook>\n</phonebooks>");
    // An outside XML parser reads the file back; the names it prints must equal the originals, so
    // the escaping decodes to the same text.
    std::string seen = check_xml(path, "for g in root.find('phonebook').findall('group'):\n"
                                       "    print(g.find('id').text, g.find('name').text)\n");
    EXPECT_EQ(seen, "1 Family & Friends\n2 Kollegen <Büro> ✓\n");

    stringlist *ids = nullptr;
    EXPECT_EQ(tqpb_group_read_import_ids(2, path.c_str(), &ids), 0);
    EXPECT_EQ(texts(ids), (std::vector<std::string>{"1", "2"}));
    stringlist_free(&ids);
    // Removal by owner alone, with no stream to close.
    EXPECT_EQ(tqpb_group_file_remove(2, nullptr), 0);
    EXPECT_FALSE(exists_nofollow(path));
}

TEST_F(GroupFile, ReadPutsTheDefaultGroupFirstAndSkipsGroupsWithoutId) {
    stringlist *ids = nullptr;
    std::string path = std::string(FIXTURE_DIR) + "/groups_default_second.xml";
    ASSERT_EQ(tqpb_group_read_import_ids(2, path.c_str(), &ids), 0);
    // Expected from the fixture: group 2 comes before 1, groups without id are left out, and an id
    // holding & comes back decoded.
    EXPECT_EQ(texts(ids), (std::vector<std::string>{"2", "1", "4", "5 & 6"}));
    stringlist_free(&ids);
    // The same file read for owner 3 gives a different list, so the owner picks which phonebook of
    // the file is read.
    ASSERT_EQ(tqpb_group_read_import_ids(3, path.c_str(), &ids), 0);
    EXPECT_EQ(texts(ids), (std::vector<std::string>{"30"}));
    stringlist_free(&ids);
}

TEST_F(GroupFile, ReadErrorsHaveTheirCodesAndLeaveNoList) {
    spit("/var/tmp/malformed.xml",
         "<phonebooks><phonebook owner=\"2\"><group><id>1</id></phonebook>");
    spit("/var/tmp/nogroups.xml",
         "<phonebooks><phonebook owner=\"2\" name=\"groups\">\n</phonebook></phonebooks>");
    std::string good = std::string(FIXTURE_DIR) + "/groups_default_second.xml";
    // Owner, path and expected code: -1 for a bad argument (owner 0 included), -2 for a missing
    // file, -3 for malformed XML, -4 for an owner not in the file, 0 for a phonebook without
    // groups.
    struct Case {
        int owner;
        const char *path;
        int result;
    } cases[] = {
        {0, good.c_str(), -1}, {-1, good.c_str(), -1},          {2, "", -1},
        {2, nullptr, -1},      {2, "/var/tmp/missing.xml", -2}, {2, "/var/tmp/malformed.xml", -3},
        {7, good.c_str(), -4}, {2, "/var/tmp/nogroups.xml", 0},
    };
    for (const Case &c : cases) {
        stringlist *ids = nullptr;
        EXPECT_EQ(tqpb_group_read_import_ids(c.owner, c.path, &ids), c.result)
            << c.owner << " " << (c.path ? c.path : "NULL");
        // Whatever the code, success with no groups included, ids stays NULL rather than becoming
        // an empty list.
        EXPECT_EQ(ids, nullptr);
    }
    EXPECT_EQ(tqpb_group_read_import_ids(2, good.c_str(), nullptr), -1);
}

TEST_F(GroupFile, StartRefusesBadArgumentsAndCreatesNoFile) {
    FILE *f = nullptr;
    EXPECT_EQ(tqpb_group_file_start(0, &f), -1);
    EXPECT_EQ(tqpb_group_file_start(-5, &f), -1);
    EXPECT_EQ(tqpb_group_file_start(1, nullptr), -1);
    EXPECT_EQ(f, nullptr);
    EXPECT_FALSE(exists_nofollow("/var/tmp/bookgrpd_groupdesc0.xml"));
    EXPECT_FALSE(exists_nofollow("/var/tmp/bookgrpd_groupdesc1.xml"));
    // A folder at the file's name makes creation fail with -2 and leaves f NULL.
    ASSERT_EQ(mkdir("/var/tmp/bookgrpd_groupdesc1.xml", 0700), 0);
    EXPECT_EQ(tqpb_group_file_start(1, &f), -2);
    EXPECT_EQ(f, nullptr);
    rmdir("/var/tmp/bookgrpd_groupdesc1.xml");
}

TEST_F(GroupFile, PlantedLinkIsReplacedNeverFollowed) {
    spit("/var/tmp/victim", "keep me");
    // The link at the group file's name must be replaced by a regular file, and its target must
    // keep its content.
    ASSERT_EQ(symlink("/var/tmp/victim", tqpb_group_file_get_name(4)), 0);
    FILE *f = nullptr;
    ASSERT_EQ(tqpb_group_file_start(4, &f), 0);
    ASSERT_EQ(tqpb_group_file_end(&f), 0);
    EXPECT_EQ(slurp("/var/tmp/victim"), "keep me");
    struct stat st;
    ASSERT_EQ(lstat(tqpb_group_file_get_name(4), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    check_xml(tqpb_group_file_get_name(4));
}

TEST_F(GroupFile, WriteSingleRefusesNullAndTextsThatAreNotUtf8) {
    FILE *f = nullptr;
    ASSERT_EQ(tqpb_group_file_start(5, &f), 0);
    // A group whose texts are both NULL is still written, with empty id and name elements, as the
    // check after the end shows.
    tqpb_group g{nullptr, nullptr, nullptr};
    EXPECT_EQ(tqpb_group_write_single(nullptr, &g), -1);
    EXPECT_EQ(tqpb_group_write_single(f, nullptr), -1);
    // A lone high byte ending the text is not valid UTF-8; the bad text in either of the first two
    // fields gives -2.
    char bad[] = "Caf\xE9";
    char id[] = "7";
    tqpb_group latin1{bad, id, nullptr};
    EXPECT_EQ(tqpb_group_write_single(f, &latin1), -2);
    tqpb_group bad_id{id, bad, nullptr};
    EXPECT_EQ(tqpb_group_write_single(f, &bad_id), -2);
    EXPECT_EQ(tqpb_group_write_single(f, &g), 0) << "a group without texts has empty elements";
    ASSERT_EQ(tqpb_group_file_end(&f), 0);
    std::string body = slurp(tqpb_group_file_get_name(5));
    EXPECT_NE(body.find("<group><id /><name /></group>\n"), std::string::npos) << body;
    check_xml(tqpb_group_file_get_name(5));
}

TEST_F(GroupFile, WriteListStopsAtTheFirstFailedGroup) {
    FILE *f = nullptr;
    ASSERT_EQ(tqpb_group_file_start(6, &f), 0);
    tqpb_group *groups = make_groups({{"1", "One"}, {"2", "Bad \xFF"}, {"3", "Three"}});
    // With the second of three groups failing the result is 1; the first group stays in the file
    // and the third is never written.
    EXPECT_EQ(tqpb_group_write_list(f, groups), 1);
    ASSERT_EQ(tqpb_group_file_end(&f), 0);
    tqpb_group_free(&groups);
    std::string body = slurp(tqpb_group_file_get_name(6));
    EXPECT_NE(body.find("<id>1</id>"), std::string::npos);
    EXPECT_EQ(body.find("<id>3</id>"), std::string::npos) << "nothing is written after a failure";
}

TEST_F(GroupFile, EndAndRemoveHandleMissingStreamsAndFiles) {
    EXPECT_EQ(tqpb_group_file_end(nullptr), -1);
    FILE *none = nullptr;
    EXPECT_EQ(tqpb_group_file_end(&none), -1);

    FILE *f = nullptr;
    ASSERT_EQ(tqpb_group_file_start(8, &f), 0);
    // Remove with a stream closes it, sets it to NULL and deletes the file; a second remove with
    // no file returns non-zero.
    EXPECT_EQ(tqpb_group_file_remove(8, &f), 0) << "closes the open stream and removes the file";
    EXPECT_EQ(f, nullptr);
    EXPECT_FALSE(exists_nofollow(tqpb_group_file_get_name(8)));
    EXPECT_NE(tqpb_group_file_remove(8, nullptr), 0) << "no file to remove";

    // A full disk shows when the footer goes out.
    FILE *full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(tqpb_group_file_end(&full), -2);
    EXPECT_EQ(full, nullptr) << "closed all the same";
}

TEST_F(GroupFile, WriteOnAFullDiskIsReported) {
    FILE *full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    // Unbuffered, so the failing write shows in write_single itself as -3 instead of at close.
    setvbuf(full, nullptr, _IONBF, 0);
    tqpb_group *groups = make_groups({{"1", "One"}});
    EXPECT_EQ(tqpb_group_write_single(full, groups), -3);
    tqpb_group_free(&groups);
    std::fclose(full);
}

TEST_F(GroupFile, FreeReleasesEveryGroupAndAcceptsNull) {
    tqpb_group *groups = make_groups({{"1", "One"}, {"2", "Two"}, {"3", "Three"}});
    // Three groups at three allocations each.
    EXPECT_EQ(slab_test_live_count("group_test"), 9);
    tqpb_group_free(&groups);
    EXPECT_EQ(groups, nullptr);
    EXPECT_EQ(slab_test_live_count("group_test"), 0);
    // Freeing again through the now NULL pointer, and freeing with a NULL pointer-to-pointer, must
    // both be harmless.
    tqpb_group_free(&groups);
    tqpb_group_free(nullptr);
}

TEST_F(GroupFile, AllocationFailuresWhileReadingIdsLeaveNoListAndNoBlocks) {
    std::string path = std::string(FIXTURE_DIR) + "/groups_default_second.xml";
    int failures = 0;
    // Fails allocation n for n = 1, 2, ... until a read ends with the failure still pending,
    // meaning it needed fewer than n allocations; every earlier read must return -3, no list and
    // no leaked blocks.
    for (unsigned long n = 1; n < 50; ++n) {
        slab_test_fail_nth(n);
        stringlist *ids = nullptr;
        int rc = tqpb_group_read_import_ids(2, path.c_str(), &ids);
        bool hit = !slab_test_fail_pending();
        slab_test_fail_nth(0);
        if (!hit) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(texts(ids).size(), 4u);
            stringlist_free(&ids);
            break;
        }
        ++failures;
        EXPECT_EQ(rc, -3) << "allocation " << n;
        EXPECT_EQ(ids, nullptr) << "allocation " << n;
        EXPECT_EQ(slab_test_live_count(nullptr), live_before_) << "allocation " << n;
    }
    // At least four allocations must have been failed before a read got through.
    EXPECT_GE(failures, 4);
}

TEST_F(GroupFile, HeaderThatCannotBeWrittenRemovesTheFile) {
    // While full is in scope the header write is expected to fail, giving -4 with no stream and no
    // file left.
    FullVarTmp full;
    FILE *f = nullptr;
    EXPECT_EQ(tqpb_group_file_start(9, &f), -4);
    EXPECT_EQ(f, nullptr);
    EXPECT_FALSE(exists_nofollow(tqpb_group_file_get_name(9)));
}

TEST_F(GroupFile, AllocationFailureBuildingTheHeaderRemovesTheFile) {
    FILE *f = nullptr;
    // Failing the first allocation hits the building of the header, giving -3; the file already
    // created is removed again.
    slab_test_fail_nth(1);
    EXPECT_EQ(tqpb_group_file_start(9, &f), -3);
    slab_test_fail_nth(0);
    EXPECT_EQ(f, nullptr);
    EXPECT_FALSE(exists_nofollow(tqpb_group_file_get_name(9)));
}

} // namespace
