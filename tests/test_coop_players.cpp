// Players, the player count, object owners and keyboard routing.
#include "hx_coop.h"

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstddef>
#include <random>
#include <thread>
#include <type_traits>
#include <vector>

namespace {

using Words = std::array<uint16_t, HX_COOP_MAX>;

// Everything hx_coop_set_players is meant to leave behind, plus the two
// indexes it must not touch.
struct Snapshot {
    HXCoop coop;
    int32_t players;
    int32_t local_player;
    // Each thread has its own value of this one, so a snapshot holds the value of the thread that
    // took it.
    uint16_t exec_obj;
    Words held;
    Words press;
};

Words held_words()
{
    // Indexes 0 to 2 are spelled out, so this helper and press_words() must grow along with
    // HX_COOP_MAX.
    return {hx_coop_held[0], hx_coop_held[1], hx_coop_held[2]};
}

Words press_words()
{
    // Three separate loads, not one atomic picture, so call it only while no other thread is
    // feeding or taking presses.
    return {hx_coop_press[0].load(), hx_coop_press[1].load(), hx_coop_press[2].load()};
}

Snapshot snapshot()
{
    // The initialisers are positional and must follow the order of the members in Snapshot.
    return {g_coop, g_hx_coop_players, g_hx_local_player, g_hx_exec_obj, held_words(), press_words()};
}

// Taken before main, so before any test has called into the module.
const Snapshot kAtStart = snapshot();

void set_words(const Words& held, const Words& press)
{
    for (int i = 0; i < HX_COOP_MAX; ++i) {
        hx_coop_held[i] = held[i];
        hx_coop_press[i].store(press[i]);
    }
}

// Gives every field of every record a non-default value.
void scribble_records()
{
    for (int i = 0; i < HX_COOP_MAX; ++i) {
        // Gives 0x107, 0x207 and 0x307: different for each player, and never one of the defaults 0
        // or 0xFFFF, so a field that was not reset shows up.
        const auto v = static_cast<uint16_t>(0x100 * (i + 1) + 7);
        // Also positional: eight words, two flags, two words, in the field order that the
        // static_asserts below pin down.
        g_coop.p[i] = {v, v, v, v, v, v, v, v, true, true, v, v};
    }
}

void expect_default(const HXCoopPlayer& p)
{
    EXPECT_EQ(p.keys, 0);
    EXPECT_EQ(p.edges, 0);
    EXPECT_EQ(p.prev, 0);
    // 0xFFFF means "no object" here. Zero would not do as a default, because 0 is an object that
    // can be owned.
    EXPECT_EQ(p.active, 0xFFFF);
    EXPECT_EQ(p.cam_x, 0);
    EXPECT_EQ(p.cam_y, 0);
    EXPECT_EQ(p.cam_col2, 0);
    EXPECT_EQ(p.cam_row2, 0);
    EXPECT_FALSE(p.cam_valid);
    EXPECT_FALSE(p.cam_scanned);
    EXPECT_EQ(p.blink_prev, 0xFFFF);
    EXPECT_EQ(p.blink_cnt, 0);
}

// Checks all HX_COOP_MAX records whatever the count, so players who are not taking part must be
// reset too.
void expect_fresh_players(const Snapshot& s, int32_t count)
{
    EXPECT_EQ(s.players, count);
    for (int i = 0; i < HX_COOP_MAX; ++i) {
        SCOPED_TRACE(i);
        expect_default(s.coop.p[i]);
    }
    EXPECT_EQ(s.held, Words{});
    EXPECT_EQ(s.press, Words{});
}

// The runtime reads and writes the record by field, in this order and with
// these types.
template <typename T>
constexpr bool is_u16 = std::is_same_v<T, uint16_t>;
static_assert(is_u16<decltype(HXCoopPlayer::keys)> && is_u16<decltype(HXCoopPlayer::edges)> &&
              is_u16<decltype(HXCoopPlayer::prev)> && is_u16<decltype(HXCoopPlayer::active)> &&
              is_u16<decltype(HXCoopPlayer::cam_x)> && is_u16<decltype(HXCoopPlayer::cam_y)> &&
              is_u16<decltype(HXCoopPlayer::cam_col2)> && is_u16<decltype(HXCoopPlayer::cam_row2)> &&
              is_u16<decltype(HXCoopPlayer::blink_prev)> && is_u16<decltype(HXCoopPlayer::blink_cnt)>);
static_assert(std::is_same_v<decltype(HXCoopPlayer::cam_valid), bool> &&
              std::is_same_v<decltype(HXCoopPlayer::cam_scanned), bool>);
// Compares neighbours only, which fixes the whole order while leaving padding free.
static_assert(offsetof(HXCoopPlayer, keys) < offsetof(HXCoopPlayer, edges) &&
              offsetof(HXCoopPlayer, edges) < offsetof(HXCoopPlayer, prev) &&
              offsetof(HXCoopPlayer, prev) < offsetof(HXCoopPlayer, active) &&
              offsetof(HXCoopPlayer, active) < offsetof(HXCoopPlayer, cam_x) &&
              offsetof(HXCoopPlayer, cam_x) < offsetof(HXCoopPlayer, cam_y) &&
              offsetof(HXCoopPlayer, cam_y) < offsetof(HXCoopPlayer, cam_col2) &&
              offsetof(HXCoopPlayer, cam_col2) < offsetof(HXCoopPlayer, cam_row2) &&
              offsetof(HXCoopPlayer, cam_row2) < offsetof(HXCoopPlayer, cam_valid) &&
              offsetof(HXCoopPlayer, cam_valid) < offsetof(HXCoopPlayer, cam_scanned) &&
              offsetof(HXCoopPlayer, cam_scanned) < offsetof(HXCoopPlayer, blink_prev) &&
              offsetof(HXCoopPlayer, blink_prev) < offsetof(HXCoopPlayer, blink_cnt));
// The array extent is part of the compared type, so this also ties the number of press words to
// HX_COOP_MAX.
static_assert(std::is_same_v<decltype(hx_coop_press), std::atomic<uint16_t>[HX_COOP_MAX]>);
static_assert(std::is_same_v<decltype(hx_coop_held), uint16_t[HX_COOP_MAX]>);

TEST(CoopPlayers, StartsAsOnePlayerWithDefaultRecords)
{
    // Uses the early snapshot because the live globals may already have been changed by other
    // tests, depending on the order they run in.
    expect_fresh_players(kAtStart, 1);
    EXPECT_EQ(kAtStart.local_player, 0);
    EXPECT_EQ(kAtStart.exec_obj, 0xFFFF);

    expect_default(HXCoopPlayer{});
}

TEST(CoopPlayers, SetPlayersClampsAndStartsEveryPlayerAfresh)
{
    // The count is clamped to 1..3, so 0 and INT32_MIN give 1, and 4 and INT32_MAX give 3.
    const struct {
        int32_t n;
        int32_t players;
    } cases[] = {
        {INT32_MIN, 1}, {-5, 1}, {0, 1}, {1, 1}, {2, 2}, {3, 3}, {4, 3}, {7, 3}, {INT32_MAX, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        // Every case starts from three players, so the row with n = 3 shows that asking for the
        // current count still resets everything.
        hx_coop_set_players(3);
        scribble_records();
        set_words({1, 2, 3}, {4, 5, 6});
        // Neither 2 nor the 4 below is a start value, so a reset of these indexes would be
        // noticed. The local player stays 2 even when the count drops to 1.
        g_hx_local_player = 2;
        g_hx_exec_obj = 4;

        hx_coop_set_players(c.n);

        expect_fresh_players(snapshot(), c.players);
        EXPECT_EQ(hx_coop_players(), c.players);
        EXPECT_EQ(g_hx_local_player, 2);
        EXPECT_EQ(g_hx_exec_obj, 4);
    }
}

TEST(CoopPlayers, OwnerIsTheLowestTakingPartPlayerOnObjectsZeroToFive)
{
    const uint16_t none = 0xFFFF;
    const struct {
        int32_t players;
        std::array<uint16_t, HX_COOP_MAX> active;
        uint16_t obj;
        int32_t owner;
    } cases[] = {
        {3, {none, none, none}, none, -1},  // "no object" is never owned
        {3, {6, 6, 6}, 6, -1},              // beyond the ownable objects
        {3, {none, 5, none}, 5, 1},
        {1, {0, none, none}, 0, 0},
        {3, {1, 2, 3}, 3, 2},
        {3, {1, 2, 3}, 0, -1},
        {3, {3, none, 3}, 3, 0},      // lowest index wins
        {2, {none, none, 5}, 5, -1},  // player 2 is not taking part
        {1, {none, 3, 3}, 3, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "players " << c.players << ", obj " << c.obj);
        // Must come before the active fields are filled in, since it sets them all back to 0xFFFF.
        hx_coop_set_players(c.players);
        // Fills in records past the player count as well; the search has to ignore them. With 2
        // players and {none, none, 5}, object 5 has no owner.
        for (int i = 0; i < HX_COOP_MAX; ++i) g_coop.p[i].active = c.active[i];
        EXPECT_EQ(hx_coop_owner(c.obj), c.owner);
    }
}

TEST(CoopKeys, KeyEventsUpdateHeldAndPressOfPlayersOneAndTwo)
{
    // No bit occurs twice in these six words, so a write to the wrong player or the wrong array
    // cannot go unnoticed.
    const Words held0 = {0x0001, 0x0010, 0x0100};
    const Words press0 = {0x0002, 0x0020, 0x0200};
    // A first press sets bits in both arrays: 0x8000 for player 1 turns held 0x0010 into 0x8010
    // and press 0x0020 into 0x8020. A repeat sets held only, and a release clears held only,
    // whatever its repeat flag says.
    const struct {
        const char* what;
        int32_t player;
        uint16_t bits;
        bool down, repeat;
        Words held, press;
    } cases[] = {
        {"player 0 is not routed", 0, 0x8000, true, false, held0, press0},
        {"player 3 does not exist", 3, 0x8000, true, false, held0, press0},
        {"negative player", -1, 0x8000, true, false, held0, press0},
        {"no bits", 1, 0, true, false, held0, press0},
        {"press", 1, 0x8000, true, false, {0x0001, 0x8010, 0x0100}, {0x0002, 0x8020, 0x0200}},
        {"several bits", 2, 0x0C00, true, false, {0x0001, 0x0010, 0x0D00}, {0x0002, 0x0020, 0x0E00}},
        {"repeat holds only", 2, 0x0040, true, true, {0x0001, 0x0010, 0x0140}, press0},
        {"release", 1, 0x0010, false, false, {0x0001, 0x0000, 0x0100}, press0},
        {"release flagged as repeat", 2, 0x0100, false, true, {0x0001, 0x0010, 0x0000}, press0},
        {"release of a pressed bit", 1, 0x0020, false, false, held0, press0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        set_words(held0, press0);
        hx_coop_key(c.player, c.bits, c.down, c.repeat);
        EXPECT_EQ(held_words(), c.held);
        EXPECT_EQ(press_words(), c.press);
    }
}

TEST(CoopKeys, PressStaysUntilThePlayerCountChanges)
{
    hx_coop_set_players(3);
    hx_coop_key(1, 0x8000, true, false);
    hx_coop_key(1, 0x8000, false, false);
    hx_coop_key(2, 0x0040, true, false);
    hx_coop_key(2, 0x0040, true, true);
    hx_coop_key(2, 0x0040, false, false);
    // Both keys are already released, so what matters here is that the call leaves the press words
    // alone.
    hx_coop_clear_held();
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(held_words(), (Words{0, 0, 0}));
    EXPECT_EQ(press_words(), (Words{0, 0x8000, 0x0040}));

    // The count is 3 already: the call itself drops the waiting presses, even when the number
    // stays the same.
    hx_coop_set_players(3);
    EXPECT_EQ(press_words(), (Words{0, 0, 0}));
}

TEST(CoopKeys, ClearHeldZeroesOnlyTheKeyboardPlayers)
{
    // Player 0 gets a non-zero held word because hx_coop_clear_held() has to leave that one as it
    // is.
    set_words({0x1111, 0x2222, 0x4444}, {0x0101, 0x0202, 0x0404});
    hx_coop_clear_held();
    EXPECT_EQ(held_words(), (Words{0x1111, 0, 0}));
    EXPECT_EQ(press_words(), (Words{0x0101, 0x0202, 0x0404}));
}

// The runtime's input thread feeds keys while its game loop takes presses
// with exchange(0). Each round presses a fresh random set of bits per
// player, one key at a time, with auto-repeats of other bits mixed in; the
// taker's grabs during the round must be disjoint and add up to exactly the
// pressed set: a lost press leaves a bit missing, an invented or doubled
// one shows up as a stray or overlapping bit.
TEST(CoopKeys, PressesTakenByAnotherThreadAreNeitherLostNorInvented)
{
    // Empties held and press first; bits left by an earlier test would count as stray ones in
    // round 0.
    hx_coop_set_players(3);
    constexpr int kRounds = 3000;
    struct Round {
        // Index 0 stands for player 1 and index 1 for player 2, hence the p + 1 in the calls
        // below.
        uint16_t pressed[2];
        uint16_t repeated[2];
    };
    std::vector<Round> rounds(kRounds);
    // The fixed seed gives the same key sets on every run; only the thread timing varies.
    std::mt19937 rng(4);
    for (Round& r : rounds) {
        for (int p = 0; p < 2; ++p) {
            const auto all = static_cast<uint16_t>(rng());
            const auto mask = static_cast<uint16_t>(rng());
            // The mask splits the bits into two disjoint sets: all 1110 with mask 0110 gives
            // pressed 0110 and repeated 1000. A repeat that reached the press word would therefore
            // be a stray bit.
            r.pressed[p] = all & mask;
            r.repeated[p] = all & ~mask;
        }
    }

    std::atomic<int> fed{-1};    // last round whose keys are all in
    // Starts at -1 so that the feeder, which waits for i - 1, can begin round 0 at once.
    std::atomic<int> taken{-1};  // last round whose presses were checked
    std::thread feeder([&] {
        // hx_coop_held is plain: only this thread touches it.
        for (int i = 0; i < kRounds; ++i) {
            while (taken.load(std::memory_order_acquire) != i - 1) std::this_thread::yield();
            // Ends after 16 passes, when shifting 0x8000 leaves 0 in the 16-bit variable.
            for (uint16_t bit = 1; bit; bit <<= 1) {
                for (int p = 0; p < 2; ++p) {
                    if (rounds[i].pressed[p] & bit) hx_coop_key(p + 1, bit, true, false);
                    if (rounds[i].repeated[p] & bit) hx_coop_key(p + 1, bit, true, true);
                }
            }
            // Has to be checked before the release below; at this point held is the union of
            // pressed and repeated bits.
            const bool all_held = hx_coop_held[1] == (rounds[i].pressed[0] | rounds[i].repeated[0]) &&
                                  hx_coop_held[2] == (rounds[i].pressed[1] | rounds[i].repeated[1]);
            EXPECT_TRUE(all_held) << "round " << i;
            // Empties held for the next round but leaves press alone, so presses not yet taken
            // stay available.
            for (int p = 0; p < 2; ++p) hx_coop_key(p + 1, 0xFFFF, false, false);
            // The release store pairs with the taker's acquire load: once it reads i, every press
            // of round i is visible to it.
            fed.store(i, std::memory_order_release);
        }
    });

    for (int i = 0; i < kRounds; ++i) {
        uint16_t got[2] = {};
        bool overlap = false;
        bool last = false;
        while (!last) {
            // Read before the grabs, so one full sweep follows the moment the round is known to be
            // complete. Read after them, a press landing in between would be missed.
            last = fed.load(std::memory_order_acquire) == i;
            for (int p = 0; p < 2; ++p) {
                // Reads and clears in one step; a separate load and store could wipe out a bit set
                // in between. Relaxed order is enough, as fed provides the ordering.
                const uint16_t grab = hx_coop_press[p + 1].exchange(0, std::memory_order_relaxed);
                // Each bit is pressed at most once per round, so getting it a second time means a
                // press was doubled.
                overlap |= (got[p] & grab) != 0;
                got[p] |= grab;
            }
            // a feeder that shares this CPU gets to run, rather than wait
            // out this thread's time slice every round
            std::this_thread::yield();
        }
        // EXPECT rather than ASSERT: returning early would destroy a thread that is still
        // joinable, which terminates the program.
        EXPECT_FALSE(overlap) << "round " << i;
        EXPECT_EQ(got[0], rounds[i].pressed[0]) << "round " << i;
        EXPECT_EQ(got[1], rounds[i].pressed[1]) << "round " << i;
        // Lets the feeder start the next round only now, so no later press can mix into this
        // round's grabs.
        taken.store(i, std::memory_order_release);
    }
    feeder.join();
    EXPECT_EQ(hx_coop_press[0].load(), 0);
}

TEST(CoopThreads, ExecObjIsNoneInEveryNewThread)
{
    // Set on this thread only; the new thread must still start with 0xFFFF, and its own write of 5
    // must not come back here.
    g_hx_exec_obj = 3;
    // Starts at a value other than 0xFFFF, so the check cannot pass unless the thread really
    // stored what it saw.
    uint16_t seen = 0;
    std::thread other([&] {
        seen = g_hx_exec_obj;
        g_hx_exec_obj = 5;
    });
    // The join orders the thread's write to seen before the read below.
    other.join();
    EXPECT_EQ(seen, 0xFFFF);
    EXPECT_EQ(g_hx_exec_obj, 3);
}

}  // namespace
