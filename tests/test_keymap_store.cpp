// The store and its built-in defaults: the 46 rows exactly, the message of
// an explicit reset, the silent fill on first use, and shared action names.
#include "support.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <map>
#include <set>
#include <string>

using namespace keymap_test;

namespace {

// Builds the text a probe is expected to print after its first line: a count line, then one line
// per default row in table order. The fresh-process test compares it byte for byte, so spacing,
// number bases and newlines all matter.
std::string defaults_listing()
{
    std::string out = "count 46\n";
    char line[128];
    for (const Entry& e : builtin_defaults()) {
        // The key is written as a signed decimal, so 's' appears as 115. A row longer than 127
        // characters would be cut short and lose its newline.
        std::snprintf(line, sizeof line, "%s %" PRId32 " %u %u\n", e.action.c_str(), static_cast<int32_t>(e.key),
                      e.key_val, e.spec_off);
        out += line;
    }
    return out;
}

TEST(KeymapDefaults, ResetLoadsTheFortySixRowsInOrderAndSaysSo)
{
    // Guards the indexing below, which reads this table at every position up to 45.
    ASSERT_EQ(builtin_defaults().size(), 46u);
    // With the store already filled, the rows checked below can't come from a first-use fill; the
    // reset has to put them there.
    load(HX_KEYMAP_FIXTURES "/reader/keys.cfg");  // something else first

    // Capture begins after the load, so only what the reset writes enters the exact comparison.
    StderrCapture cap;
    hx_keymap_load_defaults();
    EXPECT_EQ(cap.text(), "hx_keymap: loaded 46 built-in default entries\n");

    size_t n = 0;
    const KeyMapEntry* e = hx_keymap_entries(&n);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(n, 46u);
    for (size_t i = 0; i < n; ++i) {
        SCOPED_TRACE("row " + std::to_string(i));
        // Must stop the test on null, since the next line builds a std::string from this pointer.
        ASSERT_NE(e[i].action, nullptr);
        EXPECT_EQ((Entry{e[i].action, e[i].sdl_key, e[i].key_val, e[i].spec_off}), builtin_defaults()[i]);
    }
    EXPECT_EQ(e[8].sdl_key, 's');
    EXPECT_EQ(e[31].key_val, 0);
    EXPECT_EQ(e[31].spec_off, 0);
}

TEST(KeymapDefaults, EveryDefaultNameIsItsOwnString)
{
    {
        StderrCapture quiet;
        hx_keymap_load_defaults();
    }
    size_t n = 0;
    const KeyMapEntry* e = hx_keymap_entries(&n);
    // The set orders pointers by address, not by text, so two rows sharing one string would leave
    // only 45 members.
    std::set<const char*> pointers;
    for (size_t i = 0; i < n; ++i) pointers.insert(e[i].action);
    EXPECT_EQ(pointers.size(), 46u);
}

TEST(KeymapDefaults, ResetReplacesALoadedFileWholesale)
{
    TempDir dir;
    write_file(dir.file("k.cfg"), "ONLY z\n");
    Load l = load(dir.file("k.cfg"));
    ASSERT_EQ(l.entries.size(), 1u);
    {
        StderrCapture cap;
        hx_keymap_load_defaults();
        (void)cap.text();
    }
    EXPECT_EQ(store_entries(), builtin_defaults());
}

TEST(KeymapStore, EqualActionNamesShareOneString)
{
    TempDir dir;
    // DUP stands in rows 0, 2 and 4, the last with an extra field, which must not affect sharing.
    write_file(dir.file("dup.cfg"), "DUP a\nOTHER b\nDUP c\nDU d\nDUP e key=1\n");
    Load l = load(dir.file("dup.cfg"));
    ASSERT_EQ(l.entries.size(), 5u);
    size_t n = 0;
    const KeyMapEntry* e = hx_keymap_entries(&n);
    ASSERT_EQ(n, 5u);
    // On const char* these macros compare addresses; comparing the text takes EXPECT_STREQ, as at
    // the end.
    EXPECT_EQ(e[0].action, e[2].action);
    EXPECT_EQ(e[0].action, e[4].action);
    EXPECT_NE(e[0].action, e[1].action);
    // A prefix of a stored name is a name of its own.
    EXPECT_NE(e[0].action, e[3].action);
    EXPECT_STREQ(e[3].action, "DU");
}

// A thousand names, each seen again far down the file: every line of a name
// shares the first line's string, and no two names share one. A small file
// loaded after it still shares its names.
TEST(KeymapStore, ManyNamesSeenAgainShareOneStringEach)
{
    constexpr size_t kNames = 1200;
    // The third round adds every seventh name, rounded up: 2400 + 1206 / 7 = 2572 lines, which
    // must fit the store's limit.
    static_assert(2 * kNames + (kNames + 6) / 7 <= HX_KEYMAP_MAX_ENTRIES);
    TempDir dir;
    std::string text;
    for (size_t round = 0; round < 3; ++round) {
        for (size_t i = 0; i < kNames; ++i) {
            // 7919 shares no factor with 1200, so each full round visits every name once in
            // scattered order: 0, 719, 238 and so on.
            if (round < 2 || i % 7 == 0) text += "NAME_" + std::to_string((i * 7919) % kNames) + " a\n";
        }
    }
    write_file(dir.file("many.cfg"), text);
    Load l = load(dir.file("many.cfg"));
    ASSERT_EQ(l.entries.size(), 2 * kNames + (kNames + 6) / 7);

    size_t n = 0;
    const KeyMapEntry* e = hx_keymap_entries(&n);
    std::map<std::string, const char*> string_of;
    for (size_t i = 0; i < n; ++i) {
        // emplace keeps the first pointer stored for a name, so later lines are compared with the
        // first one's string.
        const auto [first, added] = string_of.emplace(e[i].action, e[i].action);
        if (!added && first->second != e[i].action) FAIL() << "line " << i + 1 << " has a copy of " << e[i].action;
    }
    EXPECT_EQ(string_of.size(), kNames);
    std::set<const char*> strings;
    // The map is keyed by text; collecting its pointers catches the opposite error, two different
    // names on one string.
    for (const auto& [name, chars] : string_of) strings.insert(chars);
    EXPECT_EQ(strings.size(), kNames);

    write_file(dir.file("small.cfg"), "DUP a\nOTHER b\nDUP c\n");
    ASSERT_EQ(load(dir.file("small.cfg")).entries.size(), 3u);
    // Fetched again because the second load replaced the entries that e and n described.
    e = hx_keymap_entries(&n);
    EXPECT_EQ(e[0].action, e[2].action);
    EXPECT_NE(e[0].action, e[1].action);
}

// A runtime that never loads anything must get the defaults, without a word.
struct FreshCase {
    const char* probe;
    const char* first_line;  // what the probe prints before the entry listing
};

class KeymapFreshProcess : public ::testing::TestWithParam<FreshCase> {};

TEST_P(KeymapFreshProcess, FirstUseFillsTheDefaultsSilently)
{
    const FreshCase& c = GetParam();
    // A separate process is needed because other tests in this program fill the store, and a first
    // use happens once per process.
    ProbeResult r = run_probe({c.probe});
    ASSERT_TRUE(r.ok) << r.how << "\n" << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, std::string(c.first_line) + defaults_listing());
}

INSTANTIATE_TEST_SUITE_P(FirstCall, KeymapFreshProcess,
                         ::testing::Values(FreshCase{"entries", ""}, FreshCase{"entries-null-count", "entries\n"},
                                           FreshCase{"lookup_sdl", "1 0x80 0x918B\n"},
                                           FreshCase{"action_of_bit", "KP7\n"}, FreshCase{"sdl_to_action", "ESC\n"},
                                           FreshCase{"action_to_sdl", "0x40000060\n"}),
                         [](const ::testing::TestParamInfo<FreshCase>& info) {
                             // GoogleTest allows only letters, digits and underscores here, so
                             // entries-null-count becomes entries_null_count.
                             std::string name = info.param.probe;
                             for (char& ch : name)
                                 if (ch == '-') ch = '_';
                             return name;
                         });

}  // namespace
