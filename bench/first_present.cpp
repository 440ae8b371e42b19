// LD_PRELOAD shim for bench/measure_xvfb.sh: times launch to first frame,
// and every frame after it.
//
// Wraps SDL_RenderPresent. When the first call returns it writes one line to
// the file named by HX_FIRST_PRESENT_OUT: the microseconds from HX_LAUNCH_T0
// (a CLOCK_REALTIME timestamp in microseconds, as bash's EPOCHREALTIME gives
// it, taken by the script just before it starts the program) to the end of
// that first present, so the first frame's drawing, which the renderer may
// defer to the present, is counted. The same shim serves every measured program, so
// their figures are comparable. Real time rather than monotonic time because
// the start is taken in the shell, which offers no monotonic clock.
//
// When HX_PRESENT_LOG names a file, every present's end is appended to it
// as CLOCK_REALTIME microseconds, one line each, so that the script can
// time a key press to the frame it changes.
#include <SDL.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

using PresentFn = void (*)(SDL_Renderer*);

bool g_reported = false;

long long realtime_us()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

void log_present(long long now_us)
{
    const char* log = std::getenv("HX_PRESENT_LOG");
    if (!log) return;
    FILE* f = std::fopen(log, "a");
    if (!f) return;
    std::fprintf(f, "%lld\n", now_us);
    std::fclose(f);
}

void report_first_present(long long now_us)
{
    const char* out = std::getenv("HX_FIRST_PRESENT_OUT");
    const char* t0 = std::getenv("HX_LAUNCH_T0");
    if (!out || !t0) return;
    // EPOCHREALTIME is "seconds.microseconds"; the decimal separator may be
    // locale-dependent, so both parts are read as integers.
    char* rest = nullptr;
    long long t0_s = std::strtoll(t0, &rest, 10);
    long long t0_us = (rest && *rest) ? std::strtoll(rest + 1, nullptr, 10) : 0;
    FILE* f = std::fopen(out, "w");
    if (!f) return;
    std::fprintf(f, "%lld\n", now_us - (t0_s * 1000000 + t0_us));
    std::fclose(f);
}

}  // namespace

extern "C" void SDL_RenderPresent(SDL_Renderer* renderer)
{
    static PresentFn real = reinterpret_cast<PresentFn>(dlsym(RTLD_NEXT, "SDL_RenderPresent"));
    real(renderer);
    const long long now_us = realtime_us();
    log_present(now_us);
    if (!g_reported) {
        g_reported = true;
        report_first_present(now_us);
    }
}
