// Reading phone books: export runs of contactd parsed through the callbacks.
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include <sys/wait.h>

#include "pbook_test_util.h"

namespace {

using namespace pbtest;

// One contact as the contact callback saw it, kept so a whole read can be compared against an
// expected list; absent id or secondary id become nullopt rather than empty strings.
struct Contact {
    std::string element;
    std::optional<std::string> id;
    std::optional<std::string> secondary;
    int change;
    bool operator==(const Contact &) const = default;
};

// Lets gtest print a Contact when a comparison fails; absent ids show as NULL.
std::ostream &operator<<(std::ostream &os, const Contact &c) {
    return os << "{" << c.element << " id=" << c.id.value_or("NULL")
              << " sec=" << c.secondary.value_or("NULL") << " change=" << c.change << "}";
}

// Collects one read's outcome. The counts start at -1, so a value of 0 or more shows that
// finished() reported it.
struct ReadOutcome {
    bool done = false;
    int status = -1, created = -1, modified = -1, deleted = -1, failed = -1;
    std::vector<Contact> contacts;
    std::set<std::string> fail_secondary; // contacts the callback fails
    std::function<void()> on_done;

    // Contact callback: records each contact in the order the library reports it. It returns 1 for
    // any contact whose secondary id is listed in fail_secondary; the FailedContacts test shows
    // such contacts counted as failed.
    static int contact(mxml_node_t *node, const char *id, const char *secondary, int change,
                       void *context) {
        auto *self = static_cast<ReadOutcome *>(context);
        self->contacts.push_back(
            {mxmlGetElement(node), id ? std::optional<std::string>(id) : std::nullopt,
             secondary ? std::optional<std::string>(secondary) : std::nullopt, change});
        return secondary && self->fail_secondary.count(secondary) ? 1 : 0;
    }
    // Done callback: rebuilds the whole outcome at once, setting done and all counts while
    // carrying over contacts, fail_secondary and on_done. It runs on_done only afterwards, so a
    // read started from on_done sees this one finished.
    static void finished(int status, int created, int modified, int deleted, int failed,
                         void *context) {
        auto *self = static_cast<ReadOutcome *>(context);
        // A second done call for the same read fails the test here, before the outcome is
        // overwritten.
        EXPECT_FALSE(self->done) << "done callback twice";
        *self = ReadOutcome{true,
                            status,
                            created,
                            modified,
                            deleted,
                            failed,
                            std::move(self->contacts),
                            std::move(self->fail_secondary),
                            std::move(self->on_done)};
        if (self->on_done)
            self->on_done();
    }
};

// Read tests on the shared contactd fixture, with helpers that wire both callbacks to one
// ReadOutcome.
class PhonebookRead : public ContactdTest {
protected:
    // Returns tqpbook_read's immediate result; the outcome arrives later through the loop. The
    // same ReadOutcome serves as context for both callbacks.
    int start(int owner, ReadOutcome &out, const char *id_element = nullptr) {
        return tqpbook_read(owner, id_element, ReadOutcome::contact, &out, ReadOutcome::finished,
                            &out);
    }
    // Drives the loop for at most 3000 selects; the test fails here if finished() never runs.
    void finish(ReadOutcome &out) {
        ASSERT_TRUE(run_loop_until([&] { return out.done; })) << "no outcome";
    }
};

TEST_F(PhonebookRead, ReportsEveryContactOfTheOwnerWithItsChangeCodeAndCounts) {
    store_book(1, fixture("export_several.xml"));
    ReadOutcome out;
    ASSERT_EQ(start(1, out), 0);
    finish(out);
    EXPECT_EQ(out.status, TQPBOOK_STATUS_OK);
    // Seven contacts in the fixture's order. One is CREATED, one MODIFIED and two DELETED, which
    // gives the counts 1, 1 and 2 below; the three UNCHANGED contacts add to no count.
    const std::vector<Contact> expected = {
        {"contact", "10", "a-10", TQPB_CONTACT_UNCHANGED},
        {"contact", "11", "Tom & Jerry <tv>", TQPB_CONTACT_MODIFIED},
        {"contact", "12", "a-12", TQPB_CONTACT_DELETED},
        {"contact", "13", std::nullopt, TQPB_CONTACT_DELETED}, // modified and deleted
        {"contact", std::nullopt, "new-1", TQPB_CONTACT_CREATED}, // no id yet
        {"contact", std::nullopt, "gone-1", TQPB_CONTACT_UNCHANGED}, // no id and deleted
        {"contact", "16", std::nullopt, TQPB_CONTACT_UNCHANGED},
    };
    EXPECT_EQ(out.contacts, expected);
    EXPECT_EQ(out.created, 1);
    EXPECT_EQ(out.modified, 1);
    EXPECT_EQ(out.deleted, 2);
    EXPECT_EQ(out.failed, 0);
    // calls.log holds one line per contactd run, so this shows exactly one export of owner 1.
    EXPECT_EQ(calls(), "--exportbook 1\n");
    EXPECT_FALSE(exists_nofollow(kExportPath)) << "the export is removed after parsing";
}

TEST_F(PhonebookRead, ContactElementAndNonAsciiTextsReachTheCallbackIntact) {
    store_book(1, fixture("export_several.xml"));
    std::vector<std::string> names;
    struct Ctx {
        std::vector<std::string> *names;
        bool done = false;
    } ctx{&names};
    auto contact = [](mxml_node_t *node, const char *, const char *, int, void *c) -> int {
        mxml_node_t *name =
            mxmlFindElement(node, node, "name", nullptr, nullptr, MXML_DESCEND_FIRST);
        static_cast<Ctx *>(c)->names->push_back(name ? mxmlGetOpaque(name) : "?");
        return 0;
    };
    auto done = [](int, int, int, int, int, void *c) { static_cast<Ctx *>(c)->done = true; };
    ASSERT_EQ(tqpbook_read(1, nullptr, contact, &ctx, done, &ctx), 0);
    ASSERT_TRUE(run_loop_until([&] { return ctx.done; }));
    // Names are checked at indices 0, 1, 3 and 6 so that escaped markup, multi-byte and four-byte
    // UTF-8 text all cross Mini-XML unchanged.
    ASSERT_EQ(names.size(), 7u);
    EXPECT_EQ(names[0], "Jörg Müller");
    EXPECT_EQ(names[1], "Tom & \"Jerry\" 's \u263A");
    EXPECT_EQ(names[3], "日本 太郎");
    EXPECT_EQ(names[6], "Ünal 🎉");
}

// With "extid" as the id element, the secondary id is taken from that element. Only the seventh
// contact carries one; the other six report nullopt.
TEST_F(PhonebookRead, SecondaryIdComesFromTheNamedElement) {
    store_book(1, fixture("export_several.xml"));
    ReadOutcome out;
    ASSERT_EQ(start(1, out, "extid"), 0);
    finish(out);
    ASSERT_EQ(out.contacts.size(), 7u);
    for (size_t i = 0; i < 6; ++i)
        EXPECT_EQ(out.contacts[i].secondary, std::nullopt) << i;
    EXPECT_EQ(out.contacts[6].secondary, "ext-16");
}

// Two contacts carry the secondary id "fail", so failed is 2. Failed contacts leave the change
// counts, and unchanged ones count nowhere: 1 + 1 + 0 + 2 covers 4 of the 5 contacts.
TEST_F(PhonebookRead, FailedContactsAreCountedAsFailedAndTheOthersByTheirChange) {
    store_book(5, fixture("export_five.xml"));
    ReadOutcome out;
    out.fail_secondary = {"fail"};
    ASSERT_EQ(start(5, out), 0);
    finish(out);
    EXPECT_EQ(out.status, TQPBOOK_STATUS_OK);
    EXPECT_EQ(out.contacts.size(), 5u);
    EXPECT_EQ(out.failed, 2);
    EXPECT_EQ(out.created, 1);
    EXPECT_EQ(out.modified, 1);
    EXPECT_EQ(out.deleted, 0);
}

// One parameterised read scenario and the status its done callback must report.
struct OutcomeCase {
    const char *name;
    const char *fixture; // stored as the owner's book; NULL: contactd has no such book
    int owner;
    const char *fail; // CONTACTD_FAIL
    int status;
};

// Prints only the case name, so failures identify the scenario.
void PrintTo(const OutcomeCase &c, std::ostream *os) { *os << c.name; }

class PhonebookReadOutcome : public PhonebookRead,
                             public ::testing::WithParamInterface<OutcomeCase> {};

// Each case must finish with its status, no contact callbacks and all four counts at zero. The
// export file must also be gone whatever the result.
TEST_P(PhonebookReadOutcome, EndsWithTheStatusAndNoCounts) {
    const OutcomeCase &c = GetParam();
    if (c.fixture)
        store_book(c.owner, fixture(c.fixture));
    if (c.fail)
        setenv("CONTACTD_FAIL", c.fail, 1);
    ReadOutcome out;
    ASSERT_EQ(start(c.owner, out), 0);
    finish(out);
    EXPECT_EQ(out.status, c.status) << tqpbook_status2str(out.status);
    EXPECT_TRUE(out.contacts.empty());
    EXPECT_EQ(out.created + out.modified + out.deleted + out.failed, 0);
    EXPECT_EQ(calls(), "--exportbook " + std::to_string(c.owner) + "\n");
    EXPECT_FALSE(exists_nofollow(kExportPath));
}

// A book that is empty or belongs to another owner reads as OK. Broken or non-XML exports give
// INTERNAL_ERROR, a missing book gives PHONEBOOK_NOT_FOUND, and a contactd told to fail gives
// CONTACTD_PROCESS_ERROR.
INSTANTIATE_TEST_SUITE_P(
    Cases, PhonebookReadOutcome,
    ::testing::Values(
        OutcomeCase{"empty_book", "export_empty.xml", 2, nullptr, TQPBOOK_STATUS_OK},
        OutcomeCase{"no_book_of_the_owner", "export_other_owner.xml", 3, nullptr,
                    TQPBOOK_STATUS_OK},
        OutcomeCase{"owner_zero", "export_other_owner.xml", 0, nullptr, TQPBOOK_STATUS_OK},
        OutcomeCase{"malformed_export", "export_malformed.xml", 3, nullptr,
                    TQPBOOK_STATUS_INTERNAL_ERROR},
        OutcomeCase{"not_xml", "export_not_xml.txt", 3, nullptr, TQPBOOK_STATUS_INTERNAL_ERROR},
        OutcomeCase{"text_before_the_root", "export_text_before_root.xml", 3, nullptr,
                    TQPBOOK_STATUS_INTERNAL_ERROR},
        OutcomeCase{"no_export_file", nullptr, 4, nullptr, TQPBOOK_STATUS_PHONEBOOK_NOT_FOUND},
        OutcomeCase{"contactd_fails", "export_several.xml", 1, "3",
                    TQPBOOK_STATUS_CONTACTD_PROCESS_ERROR}),
    [](const auto &info) { return std::string(info.param.name); });

// The export's size and the attributes of each element are bounded before
// Mini-XML parses it; quoted values, comments and CDATA do not count.
TEST_F(PhonebookRead, ExportPastItsBoundsIsRefusedBeforeParsing) {
    // attrs(2) yields ` a0="1" a1="1"`: n distinct attributes for the contact element.
    auto attrs = [](int n) {
        std::string a;
        for (int i = 0; i < n; ++i)
            a += " a" + std::to_string(i) + "=\"1\"";
        return a;
    };
    // One phonebook of owner 2 with a single contact. extra is placed after that contact, so
    // oversized or tricky content sits inside an otherwise valid book.
    auto book = [](const std::string &contact_attrs, const std::string &extra) {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<phonebooks>\n"
               "<phonebook owner=\"2\" name=\"B\">\n<contact" +
               contact_attrs + "><id>7</id></contact>\n" + extra + "</phonebook>\n</phonebooks>\n";
    };
    // 64 attributes pass and 65 fail, so the bound is 64 per element. The 200 '=' signs in a
    // value, a comment and CDATA must not be counted. 4u << 20 spaces in a comment push the file
    // past 4 MiB.
    struct Case {
        const char *name;
        std::string text;
        int status;
    } cases[] = {
        {"64 attributes on one element", book(attrs(64), ""), TQPBOOK_STATUS_OK},
        {"65 attributes on one element", book(attrs(65), ""), TQPBOOK_STATUS_INTERNAL_ERROR},
        {"signs in values, comments and CDATA",
         book(" note=\"" + std::string(200, '=') + "\"", "<!--" + std::string(200, '=') +
                                                             "--><x><![CDATA[" +
                                                             std::string(200, '=') + "]]></x>\n"),
         TQPBOOK_STATUS_OK},
        {"an export over 4 MiB", book("", "<!--" + std::string(4u << 20, ' ') + "-->\n"),
         TQPBOOK_STATUS_INTERNAL_ERROR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        store_book(2, c.text);
        ReadOutcome out;
        ASSERT_EQ(start(2, out), 0);
        finish(out);
        EXPECT_EQ(out.status, c.status) << tqpbook_status2str(out.status);
        // A book that passes yields its one contact; a refused one must reach the callback with
        // none.
        EXPECT_EQ(out.contacts.size(), c.status == TQPBOOK_STATUS_OK ? 1u : 0u);
    }
}

// A negative owner, a null contact callback or a null done callback each return -1 at once. No run
// is pending and calls.log never appears, so contactd was not started.
TEST_F(PhonebookRead, BadArgumentsAreRefusedWithoutStartingContactd) {
    ReadOutcome out;
    EXPECT_EQ(start(-1, out), -1);
    EXPECT_EQ(tqpbook_read(1, nullptr, nullptr, &out, ReadOutcome::finished, &out), -1);
    EXPECT_EQ(tqpbook_read(1, nullptr, ReadOutcome::contact, &out, nullptr, &out), -1);
    EXPECT_EQ(cprocess_test_pending_count(), 0u);
    EXPECT_FALSE(exists_nofollow(std::string(kStore) + "/calls.log"));
}

TEST_F(PhonebookRead, MissingContactdCannotStartAndLeavesTheLibraryIdle) {
    without_contactd();
    ReadOutcome out;
    EXPECT_EQ(start(1, out), -3);
    EXPECT_EQ(cprocess_test_pending_count(), 0u);
    // Nothing is left running: the next read goes ahead once contactd is back.
    with_contactd();
    // with_owner renames owner 5 to 1, so book 1 holds the five-contact fixture.
    store_book(1, with_owner(fixture("export_five.xml"), 5, 1));
    ASSERT_EQ(start(1, out), 0);
    finish(out);
    EXPECT_EQ(out.status, TQPBOOK_STATUS_OK);
    EXPECT_EQ(out.contacts.size(), 5u);
}

// contactd is held, so the first read stays in progress while the others are tried.
TEST_F(PhonebookRead, ARunningReadRefusesAnotherReadAndAWriteAndKeepsItsOwnState) {
    store_book(1, fixture("export_several.xml"));
    store_book(5, fixture("export_five.xml"));
    hold();
    ReadOutcome out;
    ASSERT_EQ(start(1, out), 0);
    ReadOutcome second;
    // A second read gets -2 and a write start -1. write_contact fails with -1 as no write is open.
    // None of these may change the running read's owner or id element.
    EXPECT_EQ(start(5, second, "extid"), -2);
    EXPECT_EQ(tqpbook_write_start(5, "Five"), -1);
    EXPECT_FALSE(exists_nofollow(kImportPath)) << "a refused write must not create its file";
    EXPECT_EQ(tqpbook_write_contact("<contact/>"), -1);
    release();
    finish(out);
    EXPECT_EQ(out.status, TQPBOOK_STATUS_OK);
    EXPECT_EQ(out.contacts.size(), 7u) << "the running read kept its owner";
    EXPECT_EQ(out.contacts[1].secondary, "Tom & Jerry <tv>") << "and its id element";
    // A refused read never gets its done callback.
    EXPECT_FALSE(second.done);
    EXPECT_EQ(calls(), "--exportbook 1\n");
}

// Each of the five contact callbacks tries a read and a write start, which gives 10 results. Every
// pair must be -2 and -1, because the read is still running while its callbacks run.
TEST_F(PhonebookRead, ARunningReadIsRefusedFromInsideItsContactCallback) {
    store_book(1, with_owner(fixture("export_five.xml"), 5, 1));
    struct Ctx {
        std::vector<int> results;
        bool done = false;
    } ctx;
    auto contact = [](mxml_node_t *, const char *, const char *, int, void *c) -> int {
        auto *self = static_cast<Ctx *>(c);
        auto noop = [](mxml_node_t *, const char *, const char *, int, void *) { return 0; };
        auto nodone = [](int, int, int, int, int, void *) {};
        self->results.push_back(tqpbook_read(2, nullptr, noop, nullptr, nodone, nullptr));
        self->results.push_back(tqpbook_write_start(2, "x"));
        return 0;
    };
    auto done = [](int, int, int, int, int, void *c) { static_cast<Ctx *>(c)->done = true; };
    ASSERT_EQ(tqpbook_read(1, nullptr, contact, &ctx, done, &ctx), 0);
    ASSERT_TRUE(run_loop_until([&] { return ctx.done; }));
    ASSERT_EQ(ctx.results.size(), 10u);
    for (size_t i = 0; i < ctx.results.size(); i += 2) {
        EXPECT_EQ(ctx.results[i], -2);
        EXPECT_EQ(ctx.results[i + 1], -1);
    }
}

// on_done runs inside the done callback. A start there returning 0 shows the first read no longer
// counts as running.
TEST_F(PhonebookRead, TheDoneCallbackMayStartTheNextRead) {
    store_book(1, fixture("export_several.xml"));
    store_book(2, fixture("export_empty.xml"));
    ReadOutcome first, next;
    int next_started = 99;
    first.on_done = [&] { next_started = start(2, next); };
    ASSERT_EQ(start(1, first), 0);
    finish(first);
    EXPECT_EQ(next_started, 0);
    finish(next);
    EXPECT_EQ(next.status, TQPBOOK_STATUS_OK);
    EXPECT_EQ(calls(), "--exportbook 1\n--exportbook 2\n");
}

// The held run never finishes on its own. On the fake clock it survives 29000 units but is ended
// within 30500, and the kill is reported as a process error.
TEST_F(PhonebookRead, ARunThatTakesTooLongIsEndedAndReportedAsProcessError) {
    store_book(1, fixture("export_several.xml"));
    hold();
    csock_test_clock_install(1000);
    ReadOutcome out;
    ASSERT_EQ(start(1, out), 0);
    csock_test_clock_run(29000);
    EXPECT_FALSE(out.done) << "ended before its time";
    csock_test_clock_run(1500);
    finish(out);
    csock_test_clock_restore();
    EXPECT_EQ(out.status, TQPBOOK_STATUS_CONTACTD_PROCESS_ERROR);
    unsetenv("CONTACTD_HOLD");
}

// Each planted entry at the export path must read as PHONEBOOK_NOT_FOUND rather than as the book.
// A link is removed without touching what it points to.
TEST_F(PhonebookRead, PlantedLinkFifoOrStaleFileAtTheExportPathIsNotRead) {
    // contactd knows no book 9 and leaves no export; someone else planted one.
    std::string secret = "/var/tmp/secret.xml";
    std::string body = with_owner(fixture("export_empty.xml"), 2, 9);
    spit(secret, body);
    ASSERT_EQ(symlink(secret.c_str(), kExportPath), 0);
    ReadOutcome out;
    ASSERT_EQ(start(9, out), 0);
    finish(out);
    EXPECT_EQ(out.status, TQPBOOK_STATUS_PHONEBOOK_NOT_FOUND);
    EXPECT_FALSE(exists_nofollow(kExportPath)) << "the planted link is removed";
    EXPECT_EQ(slurp(secret), body) << "its target is left alone";

    // Nor is a stale or planted regular file taken for the book of this run.
    spit(kExportPath, with_owner(fixture("export_five.xml"), 5, 9));
    ReadOutcome stale;
    ASSERT_EQ(start(9, stale), 0);
    finish(stale);
    EXPECT_EQ(stale.status, TQPBOOK_STATUS_PHONEBOOK_NOT_FOUND);
    EXPECT_TRUE(stale.contacts.empty());
    EXPECT_FALSE(exists_nofollow(kExportPath));

    // Nor a file that is not contactd's: one of another user made while the
    // run goes on, or one with a second name.
    struct Case {
        const char *name;
        bool foreign; // else a second name
    } planted[] = {{"another user's export made during the run", true},
                   {"an export with a second name", false}};
    for (const Case &c : planted) {
        SCOPED_TRACE(c.name);
        if (c.foreign && geteuid() != 0)
            continue; // another user is played by a child that needs root
        hold();
        ReadOutcome out;
        ASSERT_EQ(start(9, out), 0);
        std::string forged = with_owner(fixture("export_five.xml"), 5, 9);
        if (c.foreign) {
            ASSERT_EQ(chmod("/var/tmp", 01777), 0);
            pid_t pid = fork();
            if (pid == 0) {
                // The child becomes another user and writes the export itself. Its exit status is
                // 0 only if both the user change and the file succeeded.
                bool ok = setgid(65534) == 0 && setuid(65534) == 0;
                if (ok)
                    spit(kExportPath, forged);
                _exit(ok && exists_nofollow(kExportPath) ? 0 : 1);
            }
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            ASSERT_EQ(status, 0);
        } else {
            spit(secret, forged);
            // A hard link gives the export a second name, and the forged contents stay reachable
            // through secret.
            ASSERT_EQ(link(secret.c_str(), kExportPath), 0);
        }
        release();
        finish(out);
        EXPECT_EQ(out.status, TQPBOOK_STATUS_PHONEBOOK_NOT_FOUND);
        EXPECT_TRUE(out.contacts.empty());
        unlink(kExportPath);
    }

    // A FIFO with no writer must finish as not found rather than block the loop, and it is
    // removed.
    ASSERT_EQ(mkfifo(kExportPath, 0600), 0);
    ReadOutcome fifo;
    ASSERT_EQ(start(9, fifo), 0);
    finish(fifo); // a FIFO nobody writes must not stall the loop
    EXPECT_EQ(fifo.status, TQPBOOK_STATUS_PHONEBOOK_NOT_FOUND);
    EXPECT_FALSE(exists_nofollow(kExportPath));
}

} // namespace
