// A runtime's first use of the installed libraries: look a key up in the
// keymap and hand the button bits it stands for to the second player.
#include <halcyra/hx_coop.h>
#include <halcyra/hx_keymap.h>

#include <SDL_keycode.h>

#include <cstdio>

int main()
{
    uint16_t bits = 0;
    if (!hx_keymap_lookup_sdl(SDLK_UP, &bits, nullptr) || bits != 0x0800) {
        fprintf(stderr, "consumer: UP looks up 0x%X, want 0x800\n", bits);
        return 1;
    }
    hx_coop_set_players(2);
    hx_coop_key(1, bits, true, false);
    if (hx_coop_held[1] != 0x0800 || hx_coop_press[1].load() != 0x0800) {
        fprintf(stderr, "consumer: player 2 holds 0x%X, pressed 0x%X; want 0x800 for both\n", hx_coop_held[1],
                hx_coop_press[1].load());
        return 1;
    }
    printf("consumer: UP gives 0x800, held by player 2 (C++ %ld)\n", static_cast<long>(__cplusplus));
    return 0;
}
