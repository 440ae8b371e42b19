// Key tokens and the runtime's four lookups, against the defaults and
// against files that bind one key several times.
#include "lookup_scan.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cctype>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

using namespace keymap_test;

namespace {

// Loads change one store that the whole process shares, so a test that expects the default
// bindings calls this first; otherwise it would see whatever the test before it loaded. The
// capture takes the messages of the reset and ends with this function.
void reset_to_defaults()
{
    StderrCapture quiet;
    hx_keymap_load_defaults();
}

TEST(KeymapKeyToken, NamedKeysGiveTheirFirstName)
{
    for (const KeyName& k : kKeyNames) {
        const char* want = k.name;
        // The table can hold several names for one key, and each row is checked against the name
        // that key must give. For these two keys the expected name is fixed here, whatever the row
        // says.
        if (k.key == SDLK_ESCAPE) want = "ESCAPE";
        if (k.key == SDLK_DELETE) want = "DELETE";
        const char* got = hx_keymap_sdl_key_token(k.key);
        ASSERT_NE(got, nullptr);
        EXPECT_STREQ(got, want) << "key 0x" << std::hex << k.key;
    }
}

// Letters and digits are their own tokens; SDL's letter keycodes are lower
// case, so the upper-case codes have none.
TEST(KeymapKeyToken, LettersAndDigitsAreThemselves)
{
    for (int c = 0; c < 128; ++c) {
        const bool own = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        // The string is built straight from the returned pointer, so each of the 128 codes must
        // give a non-null token. Codes that are neither letters nor digits are held to nothing
        // more than that.
        const std::string got = hx_keymap_sdl_key_token(c);
        if (own) {
            EXPECT_EQ(got, std::string(1, static_cast<char>(c))) << "key " << c;
        } else if (c >= 'A' && c <= 'Z') {
            EXPECT_EQ(got, "?") << "key " << c;
        }
    }
}

// Each thread's letter stays put while another thread asks for its own.
TEST(KeymapKeyToken, EachThreadHasItsOwnBuffer)
{
    std::mutex m;
    std::condition_variable cv;
    int stage = 0;
    std::string seen_a, seen_b;
    const char* pa = nullptr;
    bool distinct = false;
    // The wait tests `stage` rather than the notification itself, so a notify sent before the
    // other thread starts waiting is not lost. This works because `stage` only ever grows.
    auto wait_for = [&](std::unique_lock<std::mutex>& lock, int s) { cv.wait(lock, [&] { return stage >= s; }); };

    // The stages force one order: this thread fetches its token (1), the other fetches its own
    // (2), and only then is the first pointer read again (3). With one shared buffer, `seen_a`
    // would come out as "b".
    std::thread ta([&] {
        const char* p = hx_keymap_sdl_key_token('a');
        std::unique_lock<std::mutex> lock(m);
        // The pointer is shared under the mutex, for the other thread to compare addresses while
        // this one is still alive. Once a thread has ended, its buffer's address could be used
        // again and the comparison would mean nothing.
        pa = p;
        stage = 1;
        cv.notify_all();
        wait_for(lock, 2);
        seen_a = p;
        stage = 3;
        cv.notify_all();
    });
    std::thread tb([&] {
        std::unique_lock<std::mutex> lock(m);
        wait_for(lock, 1);
        lock.unlock();
        const char* p = hx_keymap_sdl_key_token('b');
        lock.lock();
        distinct = p != pa;
        seen_b = p;
        stage = 2;
        cv.notify_all();
        wait_for(lock, 3);
    });
    // This pointer is fetched while the other two threads may be running and read only after both
    // have ended, so the main thread's buffer must have survived their calls too.
    const char* mine = hx_keymap_sdl_key_token('9');
    ta.join();
    tb.join();
    EXPECT_EQ(seen_a, "a");
    EXPECT_EQ(seen_b, "b");
    EXPECT_TRUE(distinct) << "both threads got the same buffer";
    EXPECT_STREQ(mine, "9");
}

TEST(KeymapKeyToken, EveryTokenReadsBackAsItsKey)
{
    std::string file;
    std::vector<Entry> want;
    for (const KeyName& k : kKeyNames) {
        std::string lower = k.name;
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        // Each table name goes into the file as spelled and in lower case, and both must read as
        // the same key. Every line uses the action T, so the load must also keep repeated actions
        // and keys as separate entries in file order.
        for (const std::string& tok : {std::string(k.name), lower}) {
            file += "T " + tok + "\n";
            want.push_back({"T", k.key, 0, 0});
        }
    }
    for (char c = 'a'; c <= 'z'; ++c) {
        // Both cases of a letter must give the lower-case keycode: for 'c', 99 - 97 + 65 is 67, so
        // the second line holds "C" while the expected key stays 'c'.
        file += std::string("T ") + c + "\nT " + static_cast<char>(c - 'a' + 'A') + "\n";
        want.push_back({"T", c, 0, 0});
        want.push_back({"T", c, 0, 0});
    }
    for (char c = '0'; c <= '9'; ++c) {
        file += std::string("T ") + c + "\n";
        want.push_back({"T", c, 0, 0});
    }
    TempDir dir;
    write_file(dir.file("k.cfg"), file);
    Load got = load(dir.file("k.cfg"));
    EXPECT_EQ(got.entries, want);
    EXPECT_EQ(got.err, "hx_keymap: loaded " + std::to_string(want.size()) + " entries from '" + dir.file("k.cfg") +
                           "' (0 skipped)\n");
}

struct LookupCase {
    SDL_Keycode key;
    bool found;
    uint16_t key_val;
    uint16_t spec_off;
};

TEST(KeymapLookupSdl, DefaultsGiveEachKeysValues)
{
    reset_to_defaults();
    // F12 and F1 both give zeros and differ only in the result: F12 has an entry without values,
    // F1 has no entry. A caller therefore cannot tell an unbound key from the values alone.
    const LookupCase cases[] = {
        {'s', true, 0x0080, 0x918B},
        {SDLK_F12, true, 0, 0},
        {SDLK_F1, false, 0, 0},
        {SDLK_LEFT, true, 0x0200, 0},
        {SDLK_LALT, true, 0, 0x91A4},
        {SDLK_RCTRL, true, 0x0020, 0x9189},
        {'1', true, 0x0001, 0x916E},
        {SDLK_CAPSLOCK, true, 0x2000, 0},
        {'S', false, 0, 0},
        {0, false, 0, 0},
        {SDLK_KP_PLUS, true, 0x8000, 0},
    };
    for (const LookupCase& c : cases) {
        // The outputs start with values no case expects, so one left unwritten shows up. A key
        // that is not found must still set both to zero.
        uint16_t v = 0xDEAD, o = 0xBEEF;
        EXPECT_EQ(hx_keymap_lookup_sdl(c.key, &v, &o), c.found) << "key 0x" << std::hex << c.key;
        EXPECT_EQ(v, c.key_val) << "key 0x" << std::hex << c.key;
        EXPECT_EQ(o, c.spec_off) << "key 0x" << std::hex << c.key;
    }
}

TEST(KeymapLookupSdl, EitherOutputMayBeNull)
{
    reset_to_defaults();
    uint16_t v = 0xDEAD, o = 0xBEEF;
    EXPECT_TRUE(hx_keymap_lookup_sdl('s', nullptr, nullptr));
    EXPECT_FALSE(hx_keymap_lookup_sdl(SDLK_F1, nullptr, nullptr));
    EXPECT_TRUE(hx_keymap_lookup_sdl('s', &v, nullptr));
    EXPECT_EQ(v, 0x0080);
    EXPECT_TRUE(hx_keymap_lookup_sdl('s', nullptr, &o));
    EXPECT_EQ(o, 0x918B);
}

// Several records for one key merge in file order: the first gives both
// values, later ones replace a value only with a non-zero one.
TEST(KeymapLookupSdl, MergesEveryRecordOfAKey)
{
    TempDir dir;
    // For 'w', W1 gives 0x1 and 0x2, W2 changes nothing, and W3 has a zero key value but replaces
    // the offset, which leaves 0x1 and 0x5. For 'v', 0x40 replaces 0x10; the two are not combined
    // into 0x50.
    write_file(dir.file("k.cfg"), "CTRL_A q key=0x20\n"
                                  "CTRL_B q spec=0x9189\n"
                                  "W1 w key=0x1 spec=0x2\n"
                                  "W2 w\n"
                                  "W3 w key=0 spec=0x5\n"
                                  "V1 v key=0x10\n"
                                  "V2 v key=0x40\n"
                                  "OTHER o key=0x8000 spec=0x1\n"
                                  "V3 v\n"
                                  "U1 u\n"
                                  "U2 u spec=0x3\n"
                                  "Z1 z\n"
                                  "Z2 z\n");
    Load l = load(dir.file("k.cfg"));
    // A rejected line would change the merges below, so the test stops here unless all 13 lines
    // were loaded, and shows the load's messages.
    ASSERT_EQ(l.entries.size(), 13u) << l.err;
    const LookupCase cases[] = {
        {'q', true, 0x20, 0x9189}, {'w', true, 0x1, 0x5}, {'v', true, 0x40, 0}, {'o', true, 0x8000, 0x1},
        {'u', true, 0, 0x3},       {'z', true, 0, 0},     {'a', false, 0, 0},
    };
    for (const LookupCase& c : cases) {
        uint16_t v = 0xDEAD, o = 0xBEEF;
        EXPECT_EQ(hx_keymap_lookup_sdl(c.key, &v, &o), c.found) << static_cast<char>(c.key);
        EXPECT_EQ(v, c.key_val) << static_cast<char>(c.key);
        EXPECT_EQ(o, c.spec_off) << static_cast<char>(c.key);
    }
}

TEST(KeymapActionOfBit, FirstEntryWithExactlyThatBitAndNoOffset)
{
    reset_to_defaults();
    // The bit must equal the entry's whole key value, and an entry with an offset does not count:
    // '1' has 0x0001 but also 0x916E, so 0x0001 gives null. Zero is an ordinary query, answered by
    // the first entry with neither value. SPACE and keypad plus both have 0x8000, and the earlier
    // entry wins.
    struct {
        uint16_t bit;
        const char* action;  // null: none
    } const cases[] = {
        {0x0020, "KP7"},   {0x8000, "SPACE"}, {0x0000, "F12"},   {0x0800, "UP"},    {0x0400, "DOWN"},
        {0x4000, "D"},     {0x1000, "ESC"},   {0x2000, "TAB"},   {0x0010, "KP0"},   {0x0040, "E"},
        {0x0001, nullptr}, {0x0080, nullptr}, {0x0003, nullptr}, {0xFFFF, nullptr}, {0x0008, nullptr},
    };
    for (const auto& c : cases) {
        const char* got = hx_keymap_action_of_bit(c.bit);
        // The message in the null branch is built only when the check fails, and `got` is then not
        // null, so it can be printed.
        if (c.action)
            EXPECT_STREQ(got, c.action) << "bit 0x" << std::hex << c.bit;
        else
            EXPECT_EQ(got, nullptr) << "bit 0x" << std::hex << c.bit << " gave " << got;
    }
}

TEST(KeymapSdlToAction, FirstEntryBoundToTheKey)
{
    reset_to_defaults();
    struct {
        SDL_Keycode key;
        const char* action;
    } const cases[] = {
        {SDLK_ESCAPE, "ESC"}, {'p', "P"},         {SDLK_KP_5, "KP5"}, {SDLK_DELETE, "DEL"},
        {'1', "1"},           {SDLK_F1, nullptr}, {'P', nullptr},     {0, nullptr},
    };
    for (const auto& c : cases) {
        const char* got = hx_keymap_sdl_to_action(c.key);
        if (c.action)
            EXPECT_STREQ(got, c.action) << "key 0x" << std::hex << c.key;
        else
            EXPECT_EQ(got, nullptr) << "key 0x" << std::hex << c.key << " gave " << got;
    }
}

TEST(KeymapSdlToAction, ReturnsTheStoresOwnNameOfTheFirstMatch)
{
    TempDir dir;
    write_file(dir.file("k.cfg"), "FIRST k\nSECOND k\nFIRST j\n");
    Load l = load(dir.file("k.cfg"));
    ASSERT_EQ(l.entries.size(), 3u);
    size_t n = 0;
    const KeyMapEntry* e = hx_keymap_entries(&n);
    // These two checks compare addresses, not text. 'j' is bound by the third entry, yet the
    // answer is the first entry's pointer, because both entries have the name FIRST.
    EXPECT_EQ(hx_keymap_sdl_to_action('k'), e[0].action);
    EXPECT_EQ(hx_keymap_sdl_to_action('j'), e[0].action);
    EXPECT_EQ(hx_keymap_action_to_sdl("SECOND"), 'k');
    EXPECT_EQ(hx_keymap_action_to_sdl("FIRST"), 'k');
}

TEST(KeymapActionToSdl, EntryFirstThenKeyToken)
{
    reset_to_defaults();
    // "esc" matches no action, since action names keep their case, but it reads as a key token.
    // "kp8" fails both ways: the action is KP8 and the token is KP_8. "?" is what a key without a
    // token gives, and it does not read back as a key.
    struct {
        const char* action;
        SDL_Keycode key;
    } const cases[] = {
        {"ESC", SDLK_ESCAPE},
        {"KP8", SDLK_KP_8},
        {"KPPLUS", SDLK_KP_PLUS},
        {"INS", SDLK_INSERT},
        {"P", 'p'},
        {"1", '1'},
        {"PGDN", SDLK_PAGEDOWN},
        {"esc", SDLK_ESCAPE},
        {"Z", 'z'},
        {"kp_9", SDLK_KP_9},
        {"NOPE", 0},
        {"kp8", 0},
        {"", 0},
        {"?", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(hx_keymap_action_to_sdl(c.action), c.key) << '"' << c.action << '"';
    EXPECT_EQ(hx_keymap_action_to_sdl(nullptr), 0);
}

TEST(KeymapActionToSdl, ActionNamesAreCaseSensitive)
{
    TempDir dir;
    // "left" as an action is bound to 'l'; "LEFT" is no action here, so it
    // reads as the key token.
    write_file(dir.file("k.cfg"), "left l\nJump SPACE\n");
    Load l = load(dir.file("k.cfg"));
    ASSERT_EQ(l.entries.size(), 2u);
    EXPECT_EQ(hx_keymap_action_to_sdl("left"), 'l');
    EXPECT_EQ(hx_keymap_action_to_sdl("LEFT"), SDLK_LEFT);
    EXPECT_EQ(hx_keymap_action_to_sdl("Jump"), SDLK_SPACE);
    EXPECT_EQ(hx_keymap_action_to_sdl("JUMP"), 0);
}

// The lookups answer from an index built with the store; they must answer
// exactly what scanning the entries in order answers, for every store. A
// name no entry has reads as a key token.
SDL_Keycode token_key(const char* name)
{
    return key_of_token(name);
}

TEST(KeymapLookupIndex, AgreesWithScansOverTheFixtures)
{
    reset_to_defaults();
    // The comparison returns a description of the first mismatch or an empty string, so a failure
    // prints what differed. The queries come from the current store and must be collected again
    // after each load.
    EXPECT_EQ(lookup_scan::disagreement(lookup_scan::queries_of_store(), token_key), "") << "the defaults";
    for (const auto& file : std::filesystem::directory_iterator(HX_KEYMAP_FIXTURES "/reader")) {
        if (file.path().extension() != ".cfg") continue;
        load(file.path().string());
        EXPECT_EQ(lookup_scan::disagreement(lookup_scan::queries_of_store(), token_key), "") << file.path();
    }
}

// Random keymaps, small and large, that bind keys, words and names many
// times over with and without values: each merge and first-match rule is
// met.
TEST(KeymapLookupIndex, AgreesWithScansOverRandomStores)
{
    // The fixed seed makes a failing round come back on the next run. Adding or moving a draw
    // changes every store generated after it.
    std::mt19937 random(20261218);
    // Some names differ only in case, and some, such as LEFT and KP_8, are key tokens as well, so
    // an entry of that name has to win over the token.
    const char* const names[] = {"Jump", "jump", "Fire", "LEFT", "ESC", "a", "A", "p1_up", "KP_8", "x"};
    // Zero is listed three times so that about three values in ten are zero, which often puts a
    // record that must not overwrite anything after one that has values.
    const uint16_t values[] = {0, 0, 0, 0x0001, 0x0020, 0x0800, 0x8000, 0xFFFF, 0x916C, 0x9189};
    TempDir dir;
    // The largest size stays below the reader's limit of 4096 entries; above it the load would
    // stop early and the count check below would fail.
    for (const size_t lines : {1, 2, 5, 46, 300, 3000}) {
        for (int round = 0; round < 4; ++round) {
            std::string text;
            for (size_t i = 0; i < lines; ++i) {
                // About one name in four is numbered, from a range as wide as the file, so names
                // that occur once mix with ten that repeat heavily.
                const std::string name = random() % 4 == 0 ? "N" + std::to_string(random() % (lines + 1))
                                                           : names[random() % std::size(names)];
                const KeyName& k = kKeyNames[random() % std::size(kKeyNames)];
                const std::string key =
                    random() % 3 == 0 ? std::string(1, static_cast<char>('a' + random() % 26)) : k.name;
                // The values are written in decimal, so 0x9189 appears as 37257, and a zero is
                // written out rather than left off.
                text += name + " " + key + " key=" + std::to_string(values[random() % std::size(values)]) +
                        " spec=" + std::to_string(values[random() % std::size(values)]) + "\n";
            }
            write_file(dir.file("k.cfg"), text);
            ASSERT_EQ(load(dir.file("k.cfg")).entries.size(), lines);
            lookup_scan::Queries q = lookup_scan::queries_of_store();
            // The added bits are the low 16 bits of random draws. Nearly all of them match no
            // entry, which tests the null answer as well as the hits.
            for (int i = 0; i < 64; ++i) q.bits.push_back(static_cast<uint16_t>(random()));
            ASSERT_EQ(lookup_scan::disagreement(q, token_key), "") << lines << " lines, round " << round;
        }
    }
}

}  // namespace
