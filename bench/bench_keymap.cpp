// Keymap library speed: loading large files of distinct action names (which
// must stay linear in the file's size), and one key lookup against the
// built-in defaults. Run: build/bench/bench_keymap
#include "hx_keymap.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// A file of `lines` records, each with its own action name.
std::string write_distinct_actions(int64_t lines)
{
    char path[] = "/tmp/hx_bench_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) abort();
    FILE* f = fdopen(fd, "w");
    for (int64_t i = 0; i < lines; ++i)
        fprintf(f, "ACTION_%08lld  LEFT  key=0x%X spec=0x%X\n", static_cast<long long>(i),
                static_cast<unsigned>(i & 0xFFFF), 0x916Cu);
    fclose(f);
    return path;
}

// Sends the library's one-line reports to /dev/null while it lives, so the
// benchmark's own output stays readable.
struct QuietStderr {
    FILE* was = stderr;
    QuietStderr() { stderr = fopen("/dev/null", "w"); }
    ~QuietStderr()
    {
        fclose(stderr);
        stderr = was;
    }
};

void BM_LoadDistinctActions(benchmark::State& state)
{
    const std::string path = write_distinct_actions(state.range(0));
    {
        QuietStderr quiet;
        for (auto _ : state) hx_keymap_load(path.c_str());
    }
    size_t count = 0;
    hx_keymap_entries(&count);
    if (count != static_cast<size_t>(state.range(0))) state.SkipWithError("wrong entry count");
    FILE* f = fopen(path.c_str(), "r");
    fseek(f, 0, SEEK_END);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * ftell(f));
    fclose(f);
    unlink(path.c_str());
}
BENCHMARK(BM_LoadDistinctActions)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_LookupSdlDefaults(benchmark::State& state)
{
    {
        QuietStderr quiet;
        hx_keymap_load_defaults();
    }
    // the last default row's key: the lookup scans every entry
    const SDL_Keycode keys[] = {SDLK_CAPSLOCK, 's', SDLK_LEFT, SDLK_F1};
    size_t i = 0;
    for (auto _ : state) {
        uint16_t value = 0;
        uint16_t offset = 0;
        benchmark::DoNotOptimize(hx_keymap_lookup_sdl(keys[i++ & 3], &value, &offset));
        benchmark::DoNotOptimize(value + offset);
    }
}
BENCHMARK(BM_LookupSdlDefaults);

}  // namespace
