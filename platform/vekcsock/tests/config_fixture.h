// Fixture of the configuration engine tests: a fresh folder per case, no
// password functions or save style left from another case, and no block of
// the allocator left behind.
#pragma once

#include <vekcsock/config.h>
#include <vekcsock/cstr.h>
#include <vekcsock/slab.h>
#include <vekcsock/vekcsock_test.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "config_test_schema.h"

// Each derived test fills root as it likes. TearDown frees root before comparing allocator counts,
// so a tree left there is not reported as a leak.
class ConfigFixture : public ::testing::Test {
protected:
    using Root = testschema::Root;
    using Main = testschema::Main;
    using Item = testschema::Item;
    using Note = testschema::Note;

    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place, so the template has to be a writable array.
        char tmpl[] = "/tmp/vekcfg.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir + "/test.cfg";
        // These settings are process-wide. Password functions, save style, an armed allocation
        // failure and the captured log left by an earlier case are all cleared here.
        config_set_pwfuncs(nullptr, nullptr);
        config_setbstyle(nullptr);
        slab_test_fail_nth(0);
        clogmod_test_log_clear();
        // Taken after the resets. TearDown compares the count after freeing root.
        live = slab_test_live_count(nullptr);
    }
    void TearDown() override {
        // Cleared before the teardown's own calls, so a failure the test armed but never reached
        // cannot hit them.
        slab_test_fail_nth(0);
        config_varfree(testschema::kSchema, &root);
        config_set_pwfuncs(nullptr, nullptr);
        config_setbstyle(nullptr);
        parse_setdebug(0);
        // Blocks tagged "config" must all be gone. The total must also return to the count taken
        // at SetUp.
        EXPECT_EQ(slab_test_live_count("config"), 0) << "engine blocks left allocated";
        EXPECT_EQ(slab_test_live_count(nullptr), live) << "blocks left allocated";
        std::filesystem::remove_all(dir);
    }

    void write(const std::string &file, const std::string &text) {
        // The temporary stream is flushed and closed at the end of the statement, so the file is
        // whole when the next line reads it.
        std::ofstream(file, std::ios::binary) << text;
    }
    static std::string read(const std::string &file) {
        std::ifstream in(file, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    int load_text(const std::string &text) {
        write(path, text);
        return config_varload(testschema::kSchema, path.c_str(), &root);
    }

    static void set(char **field, const char *text) {
        // An ASSERT in a helper returns only from the helper: the test is marked failed but goes
        // on.
        ASSERT_EQ(str___set_text(field, text, "test", __LINE__), 0);
    }
    Main *new_main() {
        // The old tree is freed first, so the new Main is the only one in root.
        config_varfree(testschema::kSchema, &root);
        root.main = static_cast<Main *>(config_allocstruct(testschema::kMain));
        return root.main;
    }
    static Item *add_item(Main *m, const char *label) {
        auto *item = static_cast<Item *>(config_allocstruct(testschema::kItem));
        set(&item->label, label);
        // Walks to the end so that items keep the order they were added in.
        Item **at = &m->items;
        while (*at)
            at = &(*at)->next;
        *at = item;
        return item;
    }
    static Note *add_note(Item *item, const char *text) {
        auto *note = static_cast<Note *>(config_allocstruct(testschema::kNote));
        set(&note->text, text);
        Note **at = &item->notes;
        while (*at)
            at = &(*at)->next;
        *at = note;
        return note;
    }
    static size_t count(const Item *i) {
        size_t n = 0;
        for (; i; i = i->next)
            ++n;
        return n;
    }
    // The text a save of the root writes.
    std::string saved(const Root &r) {
        // Writes to a file of its own, so the file at path is left as it is.
        std::string file = dir + "/saved.cfg";
        EXPECT_EQ(config_varsave(testschema::kSchema, file.c_str(), &r), 0);
        return read(file);
    }

    std::string dir;
    std::string path;
    // Value-initialised, so every pointer starts null and the first config_varfree finds nothing
    // to free.
    Root root{};
    long live = 0;
};
