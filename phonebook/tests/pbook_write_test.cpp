// Writing phone books: the import file, its checks, and the import run.
#include <sys/stat.h>

#include <vector>

#include "pbook_test_util.h"

namespace {

using namespace pbtest;

// Records the one outcome of an import. finished is the C-style done callback, given this object
// as its context, and it fails the test if it fires twice. status starts at -1 so that no report
// cannot be mistaken for status 0 ("ok").
struct WriteOutcome {
    bool done = false;
    int status = -1;
    static void finished(int status, void *context) {
        auto *self = static_cast<WriteOutcome *>(context);
        EXPECT_FALSE(self->done) << "done callback twice";
        self->done = true;
        self->status = status;
    }
};

// Collects what a read delivers: each contact's id in the order handed over, with "NULL" standing
// for a null id, and the final status once the done callback has fired.
struct ReadCounts {
    bool done = false;
    int status = -1;
    std::vector<std::string> ids;
};

class PhonebookWrite : public ContactdTest {
protected:
    // Hands the open write to the library and pumps the loop until the callback sets out.done. A
    // gtest ASSERT here returns only from this helper, so each caller checks out.status itself.
    void import(WriteOutcome &out) {
        ASSERT_EQ(tqpbook_write_finish(WriteOutcome::finished, &out), 0);
        ASSERT_TRUE(run_loop_until([&] { return out.done; })) << "no outcome";
    }
    // Both callbacks get r as their context, so the ids and the status land in the object that is
    // returned once done is set.
    ReadCounts read_back(int owner) {
        ReadCounts r;
        auto contact = [](mxml_node_t *, const char *id, const char *, int, void *c) -> int {
            static_cast<ReadCounts *>(c)->ids.push_back(id ? id : "NULL");
            return 0;
        };
        auto done = [](int status, int, int, int, int, void *c) {
            static_cast<ReadCounts *>(c)->status = status;
            static_cast<ReadCounts *>(c)->done = true;
        };
        EXPECT_EQ(tqpbook_read(owner, nullptr, contact, &r, done, &r), 0);
        EXPECT_TRUE(run_loop_until([&] { return r.done; }));
        return r;
    }
};

TEST_F(PhonebookWrite, WrittenBookIsWellFormedImportedAndReadsBack) {
    // The name holds all five characters an attribute must escape (&, <, >, ", ') as well as a
    // two-byte UTF-8 character, so the expected header exercises every entity.
    const std::string name = "Küche & <Büro> \"A\" 'B'";
    // Contact texts are already escaped and may be multi-byte; they must reach the file byte for
    // byte, unchanged.
    const std::vector<std::string> contacts = {
        "<contact><id>1</id><uid>u-1</uid><name>Jörg Müller</name></contact>\n",
        "<contact><id>2</id><name>Tom &amp; Jerry &lt;tv&gt;</name></contact>\n",
        "<contact><id>3</id><name>日本 太郎 🎉</name></contact>\n",
    };
    ASSERT_EQ(tqpbook_write_start(4, name.c_str()), 0);
    for (const auto &c : contacts)
        ASSERT_EQ(tqpbook_write_contact(c.c_str()), 0);
    WriteOutcome out;
    import(out);
    EXPECT_EQ(out.status, TQPBOOK_STATUS_OK);
    EXPECT_FALSE(exists_nofollow(kImportPath)) << "the import file is removed after the run";
    // Exactly one contactd run took place, with only the import option and the exchange file's
    // path.
    EXPECT_EQ(calls(), "--import /var/tmp/pbook.xml\n");

    // What contactd was given, byte for byte.
    std::string expected = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<phonebooks>\n"
                           "<phonebook owner=\"4\" name=\"K\xC3\xBC"
                           "che &amp; &lt;B\xC3\xBCro&gt; &quot;A&quot; &apos;B&apos;\">\n";
    // The expected file is the header, then the contacts in the order they were written, then the
    // footer; any extra or missing byte fails the comparison.
    for (const auto &c : contacts)
        expected += c;
    expected += "</phonebook>\n</phonebooks>\n";
    EXPECT_EQ(slurp(last_import()), expected);

    // A second parser, a Python script in which root is the document element, must agree: three
    // contacts, the name unescaped back to the original, and the entities in the second contact
    // decoded.
    std::string seen = check_xml(
        last_import(), "book = root.find('phonebook')\n"
                       "print(root.tag, book.get('owner'), len(book.findall('contact')))\n"
                       "print(book.get('name'))\n"
                       "print(book.findall('contact')[1].find('name').text)\n");
    EXPECT_EQ(seen, "phonebooks 4 3\n" + name + "\nTom & Jerry <tv>\n");

    // Reading owner 4 back gives the three ids in file order, so the book was stored under the
    // owner named in the header.
    ReadCounts back = read_back(4);
    EXPECT_EQ(back.status, TQPBOOK_STATUS_OK);
    EXPECT_EQ(back.ids, (std::vector<std::string>{"1", "2", "3"}));

    // Each contact written counts once as retrieved and once as imported, so both counters are 3.
    // get returns its argument when it fills it.
    tqpbook_statistic st;
    ASSERT_EQ(tqpbook_statistic_get(&st), &st);
    EXPECT_EQ(st.retrieved_entries, 3u);
    EXPECT_EQ(st.imported_entries, 3u);
}

TEST_F(PhonebookWrite, InvalidUtf8ContactIsRefusedButCountedAsRetrieved) {
    ASSERT_EQ(tqpbook_write_start(1, "Book"), 0);
    // Each text is ill-formed UTF-8: a lead byte without its continuation, an overlong form, a
    // surrogate, and a value above the Unicode range. The trailing null pointer must be refused
    // with -2 as well.
    const char *bad[] = {"<contact>\xC3\x28</contact>", "<contact>\xC0\xAF</contact>",
                         "<contact>\xED\xA0\x80</contact>", "<contact>\xF4\x90\x80\x80</contact>",
                         nullptr};
    for (const char *c : bad)
        EXPECT_EQ(tqpbook_write_contact(c), -2);
    // A refusal does not end the open write: a valid contact is still accepted afterwards.
    EXPECT_EQ(tqpbook_write_contact("<contact><id>1</id></contact>\n"), 0);
    tqpbook_statistic st;
    tqpbook_statistic_get(&st);
    // Five refused texts plus one accepted contact make six retrieved entries, and only the
    // accepted one counts as imported.
    EXPECT_EQ(st.retrieved_entries, 6u);
    EXPECT_EQ(st.imported_entries, 1u);
    WriteOutcome out;
    import(out);
    EXPECT_EQ(out.status, TQPBOOK_STATUS_OK);
    check_xml(last_import());
    EXPECT_EQ(slurp(last_import()).find("<contact>\xC3"), std::string::npos)
        << "refused text was not written";
}

TEST_F(PhonebookWrite, CallsOutOfOrderOrWithBadArgumentsAreRefused) {
    WriteOutcome out;
    EXPECT_EQ(tqpbook_write_contact("<contact/>"), -1);
    EXPECT_EQ(tqpbook_write_finish(WriteOutcome::finished, &out), -1);
    // A negative owner, an empty or null name, a non-UTF-8 name and an overlong form are each
    // refused with -1, and no file is left at kImportPath. Owner 0 is accepted below.
    EXPECT_EQ(tqpbook_write_start(-1, "Book"), -1);
    EXPECT_EQ(tqpbook_write_start(1, ""), -1);
    EXPECT_EQ(tqpbook_write_start(1, nullptr), -1);
    // The literal is split because "\xFCc" would be read as a single hex escape, since c is a hex
    // digit.
    EXPECT_EQ(tqpbook_write_start(1, "K\xFC"
                                     "che"),
              -1)
        << "a name that is not UTF-8";
    EXPECT_EQ(tqpbook_write_start(1, "\xC0\xAF"), -1) << "an overlong form";
    EXPECT_FALSE(exists_nofollow(kImportPath));

    ASSERT_EQ(tqpbook_write_start(0, "Book"), 0);
    ASSERT_EQ(tqpbook_write_contact("<contact><id>1</id></contact>\n"), 0);
    // Only one write may be open; the refused second start leaves the first intact, as the file
    // content checked below shows.
    EXPECT_EQ(tqpbook_write_start(2, "Other"), -1) << "a second write while one is open";
    // finish needs a callback; a null one is refused with -1 and the write stays open.
    EXPECT_EQ(tqpbook_write_finish(nullptr, nullptr), -1);
    // The open write is untouched by the refused calls.
    import(out);
    EXPECT_EQ(out.status, TQPBOOK_STATUS_OK);
    std::string written = slurp(last_import());
    EXPECT_NE(
        written.find(
            "<phonebook owner=\"0\" name=\"Book\">\n<contact><id>1</id></contact>\n</phonebook>"),
        std::string::npos)
        << written;
}

TEST_F(PhonebookWrite, AnOpenWriteOrARunningImportRefusesAReadAndAnotherWrite) {
    ASSERT_EQ(tqpbook_write_start(6, "Six"), 0);
    auto contact = [](mxml_node_t *, const char *, const char *, int, void *) { return 0; };
    auto done = [](int, int, int, int, int, void *) {};
    // A read of the owner whose write is open is refused with -2, a different code from the -1
    // given to out-of-order write calls.
    EXPECT_EQ(tqpbook_read(6, nullptr, contact, nullptr, done, nullptr), -2);
    ASSERT_EQ(tqpbook_write_contact("<contact><id>60</id></contact>\n"), 0);
    // The calls up to release() run before the import reports, because out.done is only awaited
    // after release().
    hold();
    WriteOutcome out;
    ASSERT_EQ(tqpbook_write_finish(WriteOutcome::finished, &out), 0);
    // While the import runs, a read is refused with -2 and a new write with -1, and the exchange
    // file stays for contactd.
    EXPECT_EQ(tqpbook_read(6, nullptr, contact, nullptr, done, nullptr), -2);
    EXPECT_EQ(tqpbook_write_start(7, "Seven"), -1);
    EXPECT_TRUE(exists_nofollow(kImportPath)) << "the file of the running import stays";
    release();
    ASSERT_TRUE(run_loop_until([&] { return out.done; }));
    EXPECT_EQ(out.status, TQPBOOK_STATUS_OK);
    // The imported book lands at kStore/book<owner>.xml; contact 60 in it shows that the write
    // reached contactd.
    EXPECT_NE(slurp(std::string(kStore) + "/book6.xml").find("<id>60</id>"), std::string::npos);
    EXPECT_EQ(calls(), "--import /var/tmp/pbook.xml\n");
}

TEST_F(PhonebookWrite, FailingImportReportsProcessErrorAndRemovesTheFile) {
    // With CONTACTD_FAIL set, the run below reports TQPBOOK_STATUS_CONTACTD_PROCESS_ERROR. The
    // variable is cleared again before the second import.
    setenv("CONTACTD_FAIL", "1", 1);
    ASSERT_EQ(tqpbook_write_start(1, "Book"), 0);
    WriteOutcome out;
    import(out);
    EXPECT_EQ(out.status, TQPBOOK_STATUS_CONTACTD_PROCESS_ERROR);
    EXPECT_FALSE(exists_nofollow(kImportPath));
    // After a failed import, a new start is accepted at once.
    EXPECT_EQ(tqpbook_write_start(1, "Again"), 0) << "the library is idle again";
    unsetenv("CONTACTD_FAIL");
    import(out = {});
    EXPECT_EQ(out.status, TQPBOOK_STATUS_OK);
}

TEST_F(PhonebookWrite, MalformedContactTextMakesContactdRefuseTheImport) {
    ASSERT_EQ(tqpbook_write_start(1, "Book"), 0);
    // Only the encoding is checked, not well-formedness: the missing </id> is passed on, contactd
    // rejects the whole file, and no store file for owner 1 appears.
    ASSERT_EQ(tqpbook_write_contact("<contact><id>1</contact>\n"), 0); // passed on unchanged
    WriteOutcome out;
    import(out);
    EXPECT_EQ(out.status, TQPBOOK_STATUS_CONTACTD_PROCESS_ERROR);
    EXPECT_FALSE(exists_nofollow(std::string(kStore) + "/book1.xml"));
}

TEST_F(PhonebookWrite, MissingContactdAtFinishEndsTheWriteAndRemovesTheFile) {
    ASSERT_EQ(tqpbook_write_start(1, "Book"), 0);
    without_contactd();
    WriteOutcome out;
    // Without contactd, finish fails with -3 itself instead of reporting through the callback. It
    // also ends the write: the file is removed and later contacts are refused.
    EXPECT_EQ(tqpbook_write_finish(WriteOutcome::finished, &out), -3);
    EXPECT_FALSE(exists_nofollow(kImportPath));
    EXPECT_EQ(tqpbook_write_contact("<contact/>"), -1) << "the write is over";
    with_contactd();
    ASSERT_EQ(tqpbook_write_start(1, "Book"), 0);
    import(out);
    EXPECT_EQ(out.status, TQPBOOK_STATUS_OK);
}

// One cut case: raw goes to start, and expected is what an XML parser reads back from the name
// attribute.
struct CutCase {
    const char *name;
    std::string raw;
    std::string expected; // the name as the header holds it, unescaped
};

// gtest prints a parameter through PrintTo; printing only the case name keeps failure output free
// of 128-byte strings.
void PrintTo(const CutCase &c, std::ostream *os) { *os << c.name; }

class PhonebookWriteCut : public PhonebookWrite, public ::testing::WithParamInterface<CutCase> {};

TEST_P(PhonebookWriteCut, LongNameIsCutWithoutSplittingAnEntityOrACharacter) {
    const CutCase &c = GetParam();
    ASSERT_EQ(tqpbook_write_start(1, c.raw.c_str()), 0);
    WriteOutcome out;
    import(out);
    ASSERT_EQ(out.status, TQPBOOK_STATUS_OK);
    std::string file = slurp(last_import());
    // from and to bracket the escaped name between name=" and ">; 6 is the length of name=".
    size_t from = file.find("name=\"") + 6;
    size_t to = file.find("\">\n", from);
    // The limit applies to escaped bytes, so it is checked on the file text rather than on the
    // unescaped name.
    EXPECT_LE(to - from, 128u) << "escaped name longer than the header takes";
    // sys.stdout.write adds no newline, unlike print, so the output compares directly with
    // expected.
    std::string seen = check_xml(
        last_import(), "import sys\nsys.stdout.write(root.find('phonebook').get('name'))");
    EXPECT_EQ(seen, c.expected);
}

// Escaped names of up to 128 bytes are kept whole; longer ones are cut to at
// most 127 bytes.
const std::string a122(122, 'a'), a123(123, 'a'), a125(125, 'a'), a126(126, 'a'), a127(127, 'a'),
    a128(128, 'a');

// Traces (limit 128, cut 127): a123+"&" escapes to 128 bytes and stays whole. a126+"&x" is 132
// bytes, and "&amp;" starting at 126 crosses the cut, so a126 remains. a122+"&xy" keeps "&amp;"
// ending at byte 127. Thirty '&' give 150 bytes; the 26th entity would end at 130, so 25 remain.
// a126+"ü"+"z" has ü's second byte at 127, so the cut steps back to 126. a125+"ü"+"zz" ends ü
// exactly at 127, so ü is kept.
INSTANTIATE_TEST_SUITE_P(
    Cases, PhonebookWriteCut,
    ::testing::Values(
        CutCase{"fits_under_the_limit", a127, a127}, CutCase{"fits_exactly", a128, a128},
        CutCase{"entity_ending_at_the_limit_is_kept", a123 + "&", a123 + "&"},
        CutCase{"one_byte_over_the_limit", a128 + "b", a127},
        CutCase{"plain_cut", a127 + "bc", a127},
        CutCase{"entity_across_the_cut", a126 + "&x", a126},
        CutCase{"entity_ends_at_the_cut", a122 + "&xy", a122 + "&"},
        CutCase{"entities_only", std::string(30, '&'), std::string(25, '&')},
        CutCase{"quote_across_the_cut", std::string(124, 'a') + "\"", std::string(124, 'a')},
        CutCase{"two_byte_character_across_the_cut", a126 + "\xC3\xBC" + "z", a126},
        CutCase{"three_byte_character_across_the_cut", a125 + "\xE2\x82\xAC" + "z", a125},
        CutCase{"four_byte_character_across_the_cut", a125 + "\xF0\x9F\x8E\x89", a125},
        CutCase{"character_ends_at_the_cut", a125 + "\xC3\xBC" + "zz", a125 + "\xC3\xBC"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(PhonebookWrite, PlantedLinkOrStaleFileIsReplacedNeverFollowed) {
    const std::string victim = "/var/tmp/victim";
    spit(victim, "keep me");
    // A link to an existing file sits at the import path; start must replace it with a new regular
    // file rather than write through it.
    ASSERT_EQ(symlink(victim.c_str(), kImportPath), 0);
    ASSERT_EQ(tqpbook_write_start(1, "Book"), 0);
    EXPECT_EQ(slurp(victim), "keep me") << "the link's target was written";
    struct stat st;
    ASSERT_EQ(lstat(kImportPath, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // Mode 0600 means read and write for the owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "phone book data is for its owner only";
    WriteOutcome out;
    import(out);
    EXPECT_EQ(out.status, TQPBOOK_STATUS_OK);

    // A dangling link must not create its target either.
    const std::string target = "/var/tmp/made-by-link";
    // A dangling link: creating the file through it would make target appear.
    ASSERT_EQ(symlink(target.c_str(), kImportPath), 0);
    ASSERT_EQ(tqpbook_write_start(1, "Book"), 0);
    EXPECT_FALSE(exists_nofollow(target));
    import(out = {});

    // A stale file from an earlier run is replaced, not appended to.
    spit(kImportPath,
         "stale junk that is longer than what follows it ............................");
    ASSERT_EQ(tqpbook_write_start(1, "Book"), 0);
    import(out = {});
    // rfind with position 0 checks that the file starts with the declaration, and check_xml
    // rejects any stale tail left after the footer.
    EXPECT_EQ(slurp(last_import()).rfind("<?xml", 0), 0u);
    check_xml(last_import());

    // Something that cannot be removed makes the start fail.
    ASSERT_EQ(mkdir(kImportPath, 0700), 0);
    EXPECT_EQ(tqpbook_write_start(1, "Book"), -2);
    EXPECT_EQ(tqpbook_write_contact("<contact/>"), -1);
    rmdir(kImportPath);
}

TEST_F(PhonebookWrite, HeaderThatCannotBeWrittenEndsTheWriteAndRemovesTheFile) {
    {
        // While full exists, the header cannot be written: start returns -4, removes the file it
        // made and opens no write. The braces end full before the second start.
        FullVarTmp full;
        EXPECT_EQ(tqpbook_write_start(1, "Book"), -4);
        EXPECT_FALSE(exists_nofollow(kImportPath));
        EXPECT_EQ(tqpbook_write_contact("<contact/>"), -1) << "no write is open";
    }
    ASSERT_EQ(tqpbook_write_start(1, "Book"), 0) << "the library is idle again";
    WriteOutcome out;
    import(out);
    EXPECT_EQ(out.status, TQPBOOK_STATUS_OK);
}

TEST_F(PhonebookWrite, AllocationFailuresInStartLeaveNoFileAndNoWriteBehind) {
    int failures = 0;
    // Fails the 1st, 2nd, ... allocation in turn until a start completes without reaching the
    // planted failure. Every earlier start must return -3, leave no file and leave no write open.
    // The bound of 20 only caps the loop.
    for (unsigned long n = 1; n < 20; ++n) {
        slab_test_fail_nth(n);
        int rc = tqpbook_write_start(1, "Book & Co");
        // A failure still pending means start made fewer than n allocations, so this run went
        // through normally.
        bool hit = !slab_test_fail_pending();
        // Disarmed before the import so that its own allocations are not failed.
        slab_test_fail_nth(0);
        if (!hit) {
            ASSERT_EQ(rc, 0);
            WriteOutcome out;
            import(out);
            EXPECT_EQ(out.status, TQPBOOK_STATUS_OK);
            break;
        }
        ++failures;
        EXPECT_EQ(rc, -3) << "allocation " << n;
        EXPECT_FALSE(exists_nofollow(kImportPath)) << "allocation " << n;
        EXPECT_EQ(tqpbook_write_contact("<contact/>"), -1) << "allocation " << n;
    }
    // "Book & Co" needs escaping, so both the escaped name and the header allocate: at least two
    // failing runs.
    EXPECT_GE(failures, 2) << "escaping and the header each allocate";
}

TEST_F(PhonebookWrite, AllocationFailureInReadStartIsReportedAndStartsNothing) {
    auto contact = [](mxml_node_t *, const char *, const char *, int, void *) { return 0; };
    auto done = [](int, int, int, int, int, void *) {};
    // Failing the read's first allocation must return -3 and queue no contactd process.
    slab_test_fail_nth(1);
    EXPECT_EQ(tqpbook_read(1, nullptr, contact, nullptr, done, nullptr), -3);
    slab_test_fail_nth(0);
    EXPECT_EQ(cprocess_test_pending_count(), 0u);
}

// Codes outside the known range, whether above it or negative, map to "unknown".
TEST(PhonebookTexts, StatusAndChangeCodesHaveTheirTexts) {
    const std::pair<int, const char *> status[] = {{0, "ok"},
                                                   {1, "phonebook not found"},
                                                   {2, "contactd_process_error"},
                                                   {3, "internal_error"},
                                                   {4, "unknown"},
                                                   {-1, "unknown"}};
    for (auto [code, text] : status)
        EXPECT_STREQ(tqpbook_status2str(code), text) << code;
    const std::pair<int, const char *> change[] = {{0, "unchanged"}, {1, "created"},
                                                   {2, "modified"},  {3, "deleted"},
                                                   {4, "unknown"},   {-1, "unknown"}};
    for (auto [code, text] : change)
        EXPECT_STREQ(tqpb_contact_change2str(code), text) << code;
}

TEST(PhonebookStatistic, CountersRiseOneByOneAndResetToZero) {
    // The counters are global, so they are reset first to keep earlier tests' counts out.
    // get(nullptr) returns nullptr.
    tqpbook_statistic_reset();
    EXPECT_EQ(tqpbook_statistic_get(nullptr), nullptr);
    tqpbook_statistic_inc_retrieved_entries();
    for (int i = 0; i < 2; ++i)
        tqpbook_statistic_inc_imported_entries();
    for (int i = 0; i < 3; ++i)
        tqpbook_statistic_inc_updated_onlineentries();
    for (int i = 0; i < 4; ++i)
        tqpbook_statistic_inc_created_onlineentries();
    for (int i = 0; i < 5; ++i)
        tqpbook_statistic_inc_deleted_onlineentries();
    tqpbook_statistic st;
    tqpbook_statistic_get(&st);
    EXPECT_EQ(st.retrieved_entries, 1u);
    EXPECT_EQ(st.imported_entries, 2u);
    EXPECT_EQ(st.updated_onlineentries, 3u);
    EXPECT_EQ(st.created_onlineentries, 4u);
    EXPECT_EQ(st.deleted_onlineentries, 5u);
    tqpbook_statistic_reset();
    tqpbook_statistic_get(&st);
    EXPECT_EQ(st.retrieved_entries + st.imported_entries + st.updated_onlineentries +
                  st.created_onlineentries + st.deleted_onlineentries,
              0u);
}

} // namespace
