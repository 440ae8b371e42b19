// Counts the rectangles the editor hands to the renderer, without a counter
// in the editor itself: the test program is linked with --wrap for SDL's
// fill and outline calls (halcyra_count_fills in CMakeLists.txt), so that
// every call of them, the editor core's too, reaches the wrappers here,
// which count and then call SDL. Include this in one source of the program.
#pragma once

#include <SDL.h>

#include <set>
#include <utility>

extern "C" {
int __real_SDL_RenderFillRects(SDL_Renderer* r, const SDL_Rect* rects, int count);
int __real_SDL_RenderFillRect(SDL_Renderer* r, const SDL_Rect* rect);
int __real_SDL_RenderDrawRect(SDL_Renderer* r, const SDL_Rect* rect);
}

namespace fill_count {

inline long g_rects = 0;             // filled or outlined rectangles since the last reset
inline long g_batched_rects = 0;     // of those, the ones given to SDL_RenderFillRects
inline long g_batched_pixels = 0;    // the pixels each call lights, each counted once per call
inline bool g_count_pixels = false;  // g_batched_pixels is counted only while this is set: it is slow

inline void reset()
{
    g_rects = 0;
    g_batched_rects = 0;
    g_batched_pixels = 0;
}

}  // namespace fill_count

extern "C" int __wrap_SDL_RenderFillRects(SDL_Renderer* r, const SDL_Rect* rects, int count)
{
    using namespace fill_count;
    g_rects += count;
    g_batched_rects += count;
    if (!g_count_pixels) return __real_SDL_RenderFillRects(r, rects, count);
    // a text's rectangles may overlap within a glyph, so their areas would
    // count some pixels twice
    std::set<std::pair<int, int>> lit;
    for (int i = 0; i < count; ++i)
        for (int y = rects[i].y; y < rects[i].y + rects[i].h; ++y)
            for (int x = rects[i].x; x < rects[i].x + rects[i].w; ++x) lit.insert({x, y});
    g_batched_pixels += static_cast<long>(lit.size());
    return __real_SDL_RenderFillRects(r, rects, count);
}

extern "C" int __wrap_SDL_RenderFillRect(SDL_Renderer* r, const SDL_Rect* rect)
{
    ++fill_count::g_rects;
    return __real_SDL_RenderFillRect(r, rect);
}

extern "C" int __wrap_SDL_RenderDrawRect(SDL_Renderer* r, const SDL_Rect* rect)
{
    ++fill_count::g_rects;
    return __real_SDL_RenderDrawRect(r, rect);
}
