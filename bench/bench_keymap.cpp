// Keymap library speed, each load beside the floor of merely reading the
// same file's lines (fgets into a 4 KiB buffer), measured alternately in the
// same run so that both see the machine alike:
//   keymap_300       a 300-line keymap as the editor writes it: within 3x the floor
//   crafted/*        the worst files within the limits (4,096 distinct
//                    names, 4,096-character names sharing all but their
//                    ends, 1 MiB of rejected lines, 4,096 entries of one
//                    key): each well under a second
//   lookup/4096      hx_keymap_lookup_sdl of an unbound key, the longest scan
//   save_300         hx_keymap_save of the 300 entries over the file
// Each iteration is one load and one floor read; the summary prints the mean
// of each and their ratio.
//
// Run: build/bench/bench_keymap [google benchmark flags]
#include "hx_keymap.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <unistd.h>

namespace {

std::string g_dir;

std::string file_of(const std::string& name, const std::function<bool(size_t, std::string&)>& line)
{
    if (g_dir.empty()) {
        char tmpl[] = "/tmp/hx_bench_XXXXXX";
        if (!mkdtemp(tmpl)) abort();
        g_dir = tmpl;
    }
    const std::string path = g_dir + "/" + name;
    FILE* f = fopen(path.c_str(), "wb");
    std::string text;
    for (size_t i = 0; text.clear(), line(i, text); ++i) fputs(text.c_str(), f);
    fclose(f);
    return path;
}

// A keymap of 300 lines as the editor saves one: its header, then entries
// with the tokens and values of real bindings.
std::string keymap_300()
{
    size_t count = 0;
    const KeyMapEntry* d = hx_keymap_entries(&count);
    std::string names[294];
    KeyMapEntry entries[294];
    for (size_t i = 0; i < 294; ++i) {
        names[i] = std::string(d[i % count].action) + "_" + std::to_string(i);
        entries[i] = {names[i].c_str(), d[i % count].sdl_key, d[i % count].key_val, d[i % count].spec_off};
    }
    const std::string path = g_dir + "/keymap_300.cfg";
    unlink(path.c_str());
    if (!hx_keymap_save(path.c_str(), entries, 294)) abort();
    return path;
}

void quiet(void*, const char*) {}

size_t floor_read(const std::string& path)
{
    FILE* f = fopen(path.c_str(), "rb");
    char buf[4096];
    size_t touched = 0;
    while (fgets(buf, sizeof buf, f)) touched += static_cast<unsigned char>(buf[0]);
    fclose(f);
    return touched;
}

std::map<std::string, std::pair<double, double>> g_times;  // ms per load, ms per floor read

void bench_load(benchmark::State& state, const std::string& name, const std::string& path)
{
    hx_keymap_set_log(quiet, nullptr);
    using clock = std::chrono::steady_clock;
    double load_s = 0, floor_s = 0;
    for (auto _ : state) {
        const auto start = clock::now();
        hx_keymap_load(path.c_str());
        const auto loaded = clock::now();
        benchmark::DoNotOptimize(floor_read(path));
        load_s += std::chrono::duration<double>(loaded - start).count();
        floor_s += std::chrono::duration<double>(clock::now() - loaded).count();
    }
    hx_keymap_set_log(nullptr, nullptr);
    const double n = static_cast<double>(state.iterations());
    state.counters["ratio"] = load_s / floor_s;
    g_times[name] = {load_s / n * 1e3, floor_s / n * 1e3};
}

void BM_Keymap300(benchmark::State& state)
{
    bench_load(state, "keymap_300", keymap_300());
}
BENCHMARK(BM_Keymap300)->MinTime(1.0)->Unit(benchmark::kMicrosecond);

const char* const kCrafted[] = {"distinct_names", "long_names", "rejected_lines", "one_key"};

std::string crafted(int kind)
{
    switch (kind) {
    case 0:
        return file_of("distinct.cfg", [](size_t i, std::string& s) {
            s = "NAME_" + std::to_string(i * 7919 % HX_KEYMAP_MAX_ENTRIES) + " a\n";
            return i < HX_KEYMAP_MAX_ENTRIES;
        });
    case 1:
        return file_of("long.cfg", [](size_t i, std::string& s) {
            s = std::string(HX_KEYMAP_MAX_ACTION - 8, 'N') + std::to_string(10000000 + i) + " a\n";
            return s.size() * (i + 1) < HX_KEYMAP_MAX_FILE;
        });
    case 2:
        return file_of("rejected.cfg", [](size_t i, std::string& s) {
            s = "JUMP SPCAE key=0x8000\n";
            return s.size() * (i + 1) < HX_KEYMAP_MAX_FILE;
        });
    default:
        return file_of("one_key.cfg", [](size_t i, std::string& s) {
            s = "A" + std::to_string(i) + " SPACE key=0x10\n";
            return i < HX_KEYMAP_MAX_ENTRIES;
        });
    }
}

void BM_Crafted(benchmark::State& state)
{
    const int kind = static_cast<int>(state.range(0));
    state.SetLabel(kCrafted[kind]);
    bench_load(state, std::string("crafted/") + kCrafted[kind], crafted(kind));
}
BENCHMARK(BM_Crafted)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

void BM_Lookup(benchmark::State& state)
{
    hx_keymap_set_log(quiet, nullptr);
    hx_keymap_load(crafted(3).c_str());
    hx_keymap_set_log(nullptr, nullptr);
    uint16_t v = 0, o = 0;
    for (auto _ : state) benchmark::DoNotOptimize(hx_keymap_lookup_sdl(SDLK_F1, &v, &o));
}
BENCHMARK(BM_Lookup)->Name("lookup/4096");

void BM_Save300(benchmark::State& state)
{
    const std::string path = keymap_300();
    hx_keymap_set_log(quiet, nullptr);
    hx_keymap_load(path.c_str());
    size_t count = 0;
    const KeyMapEntry* e = hx_keymap_entries(&count);
    for (auto _ : state) {
        if (!hx_keymap_save(path.c_str(), e, count)) abort();
    }
    hx_keymap_set_log(nullptr, nullptr);
}
BENCHMARK(BM_Save300)->Name("save_300")->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    printf("\n%-26s %12s %12s %8s\n", "load", "ms", "floor ms", "ratio");
    for (const auto& [name, t] : g_times) {
        printf("%-26s %12.3f %12.3f %8.2f\n", name.c_str(), t.first, t.second, t.second > 0 ? t.first / t.second : 0);
    }
    benchmark::Shutdown();
    return 0;
}
