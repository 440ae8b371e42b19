// Counts the rectangles the editor hands to the renderer, without a counter
// in the editor itself: included before editor.cpp, it routes the editor's
// fill and outline calls through wrappers that count and then call SDL.
#pragma once

#include <SDL.h>

namespace fill_count {

inline long g_rects = 0;          // filled or outlined rectangles since the last reset
inline long g_batched_rects = 0;  // of those, the ones given to SDL_RenderFillRects
inline long g_batched_area = 0;   // the pixels those cover, counted once per rectangle

inline int fill_rects(SDL_Renderer* r, const SDL_Rect* rects, int count)
{
    g_rects += count;
    g_batched_rects += count;
    for (int i = 0; i < count; ++i) g_batched_area += static_cast<long>(rects[i].w) * rects[i].h;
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
    g_batched_area = 0;
}

}  // namespace fill_count

#define SDL_RenderFillRects fill_count::fill_rects
#define SDL_RenderFillRect fill_count::fill_rect
#define SDL_RenderDrawRect fill_count::draw_rect
