// Keymap library speed: loading large files of distinct action names beside
// the floor of merely reading the same lines (fgets with a 4 KiB buffer), and
// one key lookup against the built-in defaults.
//
// Loading is measured twice over:
//   warm        repeated loads in this process (google benchmark); each
//               load's counters give the floor measured in the same run and
//               the ratio of the two, and a summary at the end gives min and
//               median of both and the growth from 100,000 to 1,000,000 lines
//   first call  one load in a fresh process, which pays a page fault for
//               every page of new memory; this program runs itself as a child
//               for each sample (--first-call=load|fgets FILE)
// Targets: warm at most 3x the floor, first call at most 6x the floor, and
// the load's growth at most 1.2x the floor's own growth.
//
// Run: build/bench/bench_keymap [google benchmark flags]
// env: FIRST_CALL_RUNS (default 7): fresh processes per figure
#include "hx_keymap.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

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

// The floor: reads the file's lines and touches each, doing nothing else.
size_t read_lines_fgets(const char* path)
{
    FILE* f = fopen(path, "r");
    if (!f) abort();
    char line[4096];
    size_t sum = 0;
    while (fgets(line, sizeof line, f)) sum += static_cast<unsigned char>(line[0]);
    fclose(f);
    return sum;
}

double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Figures {
    double min;
    double median;
};

Figures min_and_median(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    return {samples.front(), samples[(samples.size() - 1) / 2]};
}

// ms per warm load and per floor read, by line count, for the summary
std::map<int64_t, std::vector<double>> g_warm_load;
std::map<int64_t, std::vector<double>> g_warm_floor;

void BM_LoadDistinctActions(benchmark::State& state)
{
    const std::string path = write_distinct_actions(state.range(0));
    std::vector<double>& loads = g_warm_load[state.range(0)];
    std::vector<double>& floors = g_warm_floor[state.range(0)];
    {
        // A floor read follows every load, so that both see the machine
        // alike: on a shared machine the floor alone varies by a third from
        // one second to the next.
        QuietStderr quiet;
        for (auto _ : state) {
            Clock::time_point start = Clock::now();
            hx_keymap_load(path.c_str());
            loads.push_back(ms_since(start));
            state.PauseTiming();
            start = Clock::now();
            benchmark::DoNotOptimize(read_lines_fgets(path.c_str()));
            floors.push_back(ms_since(start));
            state.ResumeTiming();
        }
    }
    size_t count = 0;
    hx_keymap_entries(&count);
    if (count != static_cast<size_t>(state.range(0))) state.SkipWithError("wrong entry count");
    const double floor_ms = min_and_median(floors).min;
    state.counters["floor_ms"] = floor_ms;
    state.counters["x_floor"] = min_and_median(loads).min / floor_ms;
    FILE* f = fopen(path.c_str(), "r");
    fseek(f, 0, SEEK_END);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * ftell(f));
    fclose(f);
    unlink(path.c_str());
}
BENCHMARK(BM_LoadDistinctActions)->Arg(100000)->Arg(1000000)->MinTime(2.0)->Unit(benchmark::kMillisecond);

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

// The child's side of a first-call sample: one load or one floor read, as
// the first thing this process does; prints its ms.
int first_call(const char* what, const char* path)
{
    const Clock::time_point start = Clock::now();
    if (strcmp(what, "load") == 0) {
        QuietStderr quiet;
        hx_keymap_load(path);
    } else {
        benchmark::DoNotOptimize(read_lines_fgets(path));
    }
    printf("%.3f\n", ms_since(start));
    return 0;
}

// Runs this program as a fresh child `runs` times for one figure.
Figures first_call_samples(const char* what, const std::string& path, int runs)
{
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) abort();
    self[n] = '\0';
    const std::string command = std::string("'") + self + "' --first-call=" + what + " '" + path + "'";
    std::vector<double> samples;
    for (int i = 0; i < runs; ++i) {
        FILE* child = popen(command.c_str(), "r");
        double ms = 0;
        if (!child || fscanf(child, "%lf", &ms) != 1 || pclose(child) != 0) abort();
        samples.push_back(ms);
    }
    return min_and_median(samples);
}

void print_summary()
{
    const char* env_runs = getenv("FIRST_CALL_RUNS");
    const int runs = env_runs ? std::max(1, atoi(env_runs)) : 7;
    printf("\nload against the fgets floor, ms (min / median)\n");
    printf("%-22s %19s %19s %15s\n", "", "floor", "load", "ratio (min)");
    std::map<int64_t, double> floor_min;
    std::map<int64_t, double> load_min;
    for (const auto& [lines, loads] : g_warm_load) {
        const Figures load = min_and_median(loads);
        const Figures floor = min_and_median(g_warm_floor[lines]);
        floor_min[lines] = floor.min;
        load_min[lines] = load.min;
        printf("warm %9lld lines    %8.2f / %8.2f %8.2f / %8.2f %12.2fx  (target 3x)\n", static_cast<long long>(lines),
               floor.min, floor.median, load.min, load.median, load.min / floor.min);
        const std::string path = write_distinct_actions(lines);
        const Figures floor_first = first_call_samples("fgets", path, runs);
        const Figures load_first = first_call_samples("load", path, runs);
        unlink(path.c_str());
        printf("first %8lld lines    %8.2f / %8.2f %8.2f / %8.2f %12.2fx  (target 6x)\n", static_cast<long long>(lines),
               floor_first.min, floor_first.median, load_first.min, load_first.median,
               load_first.min / floor_first.min);
    }
    if (floor_min.count(100000) && floor_min.count(1000000)) {
        const double floor_growth = floor_min[1000000] / floor_min[100000];
        const double load_growth = load_min[1000000] / load_min[100000];
        printf("growth 1M / 100k, warm: floor %.1f, load %.1f = %.2fx the floor's  (target 1.2x)\n", floor_growth,
               load_growth, load_growth / floor_growth);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && strncmp(argv[1], "--first-call=", 13) == 0) return first_call(argv[1] + 13, argv[2]);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_summary();
    return 0;
}
