// One frame of the editor showing the 46 built-in defaults, drawn by render
// with SDL's software renderer into a surface: the CPU time per frame, and
// as counters the rectangles the frame hands to the renderer ("rects") and
// the number it would take with one rectangle per lit pixel of text
// ("rects_one_per_pixel"). The counts come from wrappers put in front of the
// editor's SDL calls (editor/fill_count.h), not from the editor itself.
#include "editor/fill_count.h"

#include <benchmark/benchmark.h>

#include "editor.h"

namespace {

void BM_RenderDefaultsFrame(benchmark::State& state)
{
    SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormat(0, WIN_W, WIN_H, 32, SDL_PIXELFORMAT_ARGB8888);
    SDL_Renderer* renderer = SDL_CreateSoftwareRenderer(surface);
    if (surface == nullptr || renderer == nullptr) {
        state.SkipWithError(SDL_GetError());
        return;
    }
    hx_keymap_load_defaults();
    pull_from_keymap();
    // the rows as the file holds them: nothing unsaved
    Editor shown = editor();
    shown.file_rows = shown.rows;
    editor_restore(shown);

    fill_count::reset();
    fill_count::g_count_pixels = true;
    render(renderer, -1, -1);
    fill_count::g_count_pixels = false;
    long rects = fill_count::g_rects;
    long one_per_pixel = rects - fill_count::g_batched_rects + fill_count::g_batched_pixels;

    for (auto _ : state) render(renderer, -1, -1);

    state.counters["rects"] = static_cast<double>(rects);
    state.counters["rects_one_per_pixel"] = static_cast<double>(one_per_pixel);
    SDL_DestroyRenderer(renderer);
    SDL_FreeSurface(surface);
}
BENCHMARK(BM_RenderDefaultsFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
