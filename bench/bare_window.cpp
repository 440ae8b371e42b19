// The baseline for measuring the keymap editor: the same window and renderer
// as the editor, created the same way, but each frame only clears, fills one
// rectangle and presents. The one fill makes the renderer set up its drawing
// (with a software GL driver that includes compiling its shaders, some 12 MB),
// which any drawing program pays; whatever the editor costs beyond this
// program is the editor's own.
//
// usage: bare_window [FILLS | --sleep]
// With --sleep, it draws its first frame, then sleeps until an event comes
// and draws a frame after each, as the editor does: beside the editor, the
// idle cost of a program that waits for events.
// With FILLS, each frame fills that many rectangles more: the 35 row
// backgrounds of the editor's list, and the rest small, a few dozen to a call
// in alternating colours, as the editor draws its texts: the driver's own
// cost of a frame like the editor's, whoever draws it. (Under llvmpipe the row
// backgrounds cost as much again as 3,857 small fills: a rectangle 14 pixels
// high is shaded block by block along its edges, where one filling whole
// tiles is not.) Freed memory then stays in the process: otherwise glibc
// hands the frame's vertex memory back to the system at every present and
// the figure is the kernel's refaulting it, not the driver's drawing.
#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace {

// the editor's list rows
constexpr int LIST_ROWS = 35;
constexpr SDL_Rect FIRST_ROW{16, 70, 788, 14};

// FILLS rectangles of 2 x 2 pixels, 4 pixels apart in rows 14 pixels apart
std::vector<SDL_Rect> small_rects(int fills)
{
    std::vector<SDL_Rect> rects;
    for (int i = 0; i < fills; ++i) rects.push_back({20 + i % 190 * 4, 80 + i / 190 % 34 * 14, 2, 2});
    return rects;
}

// The list's row backgrounds, in two alternating colours.
void fill_rows(SDL_Renderer* renderer)
{
    for (int i = 0; i < LIST_ROWS; ++i) {
        const Uint8 shade = i % 2 ? 38 : 31;
        SDL_SetRenderDrawColor(renderer, shade - 12, shade - 8, shade, 255);
        SDL_Rect row = FIRST_ROW;
        row.y += i * row.h;
        SDL_RenderFillRect(renderer, &row);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    const bool sleeps = argc > 1 && std::strcmp(argv[1], "--sleep") == 0;
    const bool like_editor = argc > 1 && !sleeps;
    const std::vector<SDL_Rect> rects = small_rects(like_editor ? std::atoi(argv[1]) - LIST_ROWS : 0);
#ifdef __GLIBC__
    if (like_editor) {
        mallopt(M_TRIM_THRESHOLD, 64 << 20);
        mallopt(M_MMAP_THRESHOLD, 32 << 20);
    }
#endif
    constexpr size_t FILLS_PER_CALL = 35;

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
    bool first = true;
    while (running) {
        SDL_Event ev;
        if (sleeps && !first && SDL_WaitEvent(&ev) && ev.type == SDL_QUIT) running = false;
        first = false;
        while (SDL_PollEvent(&ev)) {
            if (ev.type == SDL_QUIT) running = false;
        }
        SDL_SetRenderDrawColor(renderer, 20, 24, 32, 255);
        SDL_RenderClear(renderer);
        SDL_SetRenderDrawColor(renderer, 48, 72, 120, 255);
        SDL_RenderFillRect(renderer, &box);
        if (like_editor) fill_rows(renderer);
        for (size_t i = 0; i < rects.size(); i += FILLS_PER_CALL) {
            const Uint8 shade = (i / FILLS_PER_CALL) % 2 ? 255 : 160;
            SDL_SetRenderDrawColor(renderer, shade, shade, shade, 255);
            const size_t n = rects.size() - i < FILLS_PER_CALL ? rects.size() - i : FILLS_PER_CALL;
            SDL_RenderFillRects(renderer, rects.data() + i, static_cast<int>(n));
        }
        SDL_RenderPresent(renderer);
    }

    SDL_DestroyRenderer(renderer);
    SDL_DestroyWindow(window);
    SDL_Quit();
    return 0;
}
