// The baseline for measuring the keymap editor: the same window and renderer
// as the editor, created the same way, but each frame only clears, fills one
// rectangle and presents. The one fill makes the renderer set up its drawing
// (with a software GL driver that includes compiling its shaders, some 12 MB),
// which any drawing program pays; whatever the editor costs beyond this
// program is the editor's own.
#include <SDL.h>

#include <cstdio>

int main(int, char**)
{
    if (SDL_Init(SDL_INIT_VIDEO) != 0) {
        std::fprintf(stderr, "SDL_Init failed: %s\n", SDL_GetError());
        return 1;
    }
    SDL_Window* window = SDL_CreateWindow("Halcyra bare window", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, 820,
                                          620, SDL_WINDOW_SHOWN);
    if (!window) {
        std::fprintf(stderr, "CreateWindow failed: %s\n", SDL_GetError());
        return 1;
    }
    SDL_Renderer* renderer = SDL_CreateRenderer(window, -1, SDL_RENDERER_ACCELERATED | SDL_RENDERER_PRESENTVSYNC);
    if (!renderer) {
        std::fprintf(stderr, "CreateRenderer failed: %s\n", SDL_GetError());
        return 1;
    }

    const SDL_Rect box{16, 560, 160, 32};
    bool running = true;
    while (running) {
        SDL_Event ev;
        while (SDL_PollEvent(&ev)) {
            if (ev.type == SDL_QUIT) running = false;
        }
        SDL_SetRenderDrawColor(renderer, 20, 24, 32, 255);
        SDL_RenderClear(renderer);
        SDL_SetRenderDrawColor(renderer, 48, 72, 120, 255);
        SDL_RenderFillRect(renderer, &box);
        SDL_RenderPresent(renderer);
    }

    SDL_DestroyRenderer(renderer);
    SDL_DestroyWindow(window);
    SDL_Quit();
    return 0;
}
