// Counts the rectangles the editor hands to the renderer, without a counter
// in the editor itself: included before editor.cpp, it routes the editor's
// fill and outline calls through wrappers that count and then call SDL.
#pragma once

#include <SDL.h>

#include <set>
#include <utility>

namespace fill_count {

inline long g_rects = 0;             // filled or outlined rectangles since the last reset
inline long g_batched_rects = 0;     // of those, the ones given to SDL_RenderFillRects
inline long g_batched_pixels = 0;    // the pixels each call lights, each counted once per call
inline bool g_count_pixels = false;  // g_batched_pixels is counted only while this is set: it is slow

inline int fill_rects(SDL_Renderer* r, const SDL_Rect* rects, int count)
{
    g_rects += count;
    g_batched_rects += count;
    if (!g_count_pixels) return SDL_RenderFillRects(r, rects, count);
    // a text's rectangles may overlap within a glyph, so their areas would
    // count some pixels twice
    std::set<std::pair<int, int>> lit;
    for (int i = 0; i < count; ++i)
        for (int y = rects[i].y; y < rects[i].y + rects[i].h; ++y)
            for (int x = rects[i].x; x < rects[i].x + rects[i].w; ++x) lit.insert({x, y});
    g_batched_pixels += static_cast<long>(lit.size());
    return SDL_RenderFillRects(r, rects, count);
}

inline int fill_rect(SDL_Renderer* r, const SDL_Rect* rect)
{
    ++g_rects;
    return SDL_RenderFillRect(r, rect);
}

inline int draw_rect(SDL_Renderer* r, const SDL_Rect* rect)
{
    ++g_rects;
    return SDL_RenderDrawRect(r, rect);
}

inline void reset()
{
    g_rects = 0;
    g_batched_rects = 0;
    g_batched_pixels = 0;
}

}  // namespace fill_count

#define SDL_RenderFillRects fill_count::fill_rects
#define SDL_RenderFillRect fill_count::fill_rect
#define SDL_RenderDrawRect fill_count::draw_rect
