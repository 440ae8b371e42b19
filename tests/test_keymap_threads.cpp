// The read-only calls of the keymap library on several threads at once,
// starting from a store that no call has filled yet: the first use fills it
// with the defaults once, and every thread sees it whole. A program of its
// own so that the store is still empty when the threads start; run under
// ThreadSanitizer too (label threads), which reports any unsynchronised
// access however the threads happened to interleave.
#include "hx_keymap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int THREADS = 8;

// What one thread saw; each thread starts with a different call, so that
// every call is among the first uses.
struct Seen {
    bool found = false;
    uint16_t value = 0;
    uint16_t offset = 0;
    std::string of_bit;
    const char* of_key = nullptr;
    SDL_Keycode of_name = 0;
    size_t entries = 0;
    std::string token;
};

Seen use_store(int first)
{
    Seen seen;
    for (int i = 0; i < 5; ++i) {
        switch ((first + i) % 5) {
        case 0: seen.found = hx_keymap_lookup_sdl('s', &seen.value, &seen.offset); break;
        case 1: {
            const char* action = hx_keymap_action_of_bit(0x0020);
            seen.of_bit = action ? action : "<null>";
            break;
        }
        case 2: seen.of_key = hx_keymap_sdl_to_action(SDLK_F12); break;
        case 3: seen.of_name = hx_keymap_action_to_sdl("ESC"); break;
        case 4: hx_keymap_entries(&seen.entries); break;
        }
    }
    seen.token = hx_keymap_sdl_key_token('a' + first);
    return seen;
}

TEST(KeymapThreads, FirstUseFromManyThreadsFillsTheStoreOnce)
{
    std::atomic<int> ready{0};
    std::vector<Seen> seen(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            // all start together, to meet in the first fill
            ready.fetch_add(1);
            while (ready.load() < THREADS) std::this_thread::yield();
            seen[t] = use_store(t);
        });
    }
    for (std::thread& t : threads) t.join();

    size_t count = 0;
    const KeyMapEntry* entries = hx_keymap_entries(&count);
    ASSERT_EQ(count, 46u);
    ASSERT_STREQ(entries[31].action, "F12");
    for (int t = 0; t < THREADS; ++t) {
        SCOPED_TRACE("thread " + std::to_string(t));
        EXPECT_TRUE(seen[t].found);
        EXPECT_EQ(seen[t].value, 0x0080);
        EXPECT_EQ(seen[t].offset, 0x918B);
        EXPECT_EQ(seen[t].of_bit, "KP7");
        // the store's own name: no later fill replaced the store this
        // thread read
        EXPECT_EQ(seen[t].of_key, entries[31].action);
        EXPECT_EQ(seen[t].of_name, SDLK_ESCAPE);
        EXPECT_EQ(seen[t].entries, 46u);
        EXPECT_EQ(seen[t].token, std::string(1, static_cast<char>('a' + t)));
    }
}

}  // namespace
