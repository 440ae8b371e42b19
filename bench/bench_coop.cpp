// Cost of hx_coop_pad_events, the call the runtime makes for every SDL
// event, on a real (virtual) game controller opened by the module.
#include "hx_coop.h"

#include <SDL.h>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

namespace {

// Opens one virtual game controller into slot 0 for the whole run and
// returns its instance id.
SDL_JoystickID controller()
{
    static const SDL_JoystickID id = [] {
        if (SDL_Init(SDL_INIT_GAMECONTROLLER) != 0) {
            fprintf(stderr, "bench_coop: SDL_Init: %s\n", SDL_GetError());
            std::exit(1);
        }
        const int index = SDL_JoystickAttachVirtual(SDL_JOYSTICK_TYPE_GAMECONTROLLER, SDL_CONTROLLER_AXIS_MAX,
                                                    SDL_CONTROLLER_BUTTON_MAX, 0);
        hx_coop_pad_added(index);
        return SDL_JoystickGetDeviceInstanceID(index);
    }();
    return id;
}

// Hands the two events in by turns, so every call changes the state.
void run_alternating(benchmark::State& state, const SDL_Event (&e)[2])
{
    HXCoopPadEv out[2];
    int i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(hx_coop_pad_events(&e[i], out, 2));
        benchmark::ClobberMemory();
        i ^= 1;
    }
}

// A button with bits of its own: one event written per call.
void BM_ButtonEvent(benchmark::State& state)
{
    SDL_Event e[2] = {};
    for (int i = 0; i < 2; ++i) {
        e[i].type = i ? SDL_CONTROLLERBUTTONUP : SDL_CONTROLLERBUTTONDOWN;
        e[i].cbutton.which = controller();
        e[i].cbutton.button = SDL_CONTROLLER_BUTTON_A;
    }
    run_alternating(state, e);
}
BENCHMARK(BM_ButtonEvent);

// The stick swung from one side to the other: the direction update with
// two events written per call, the most a call does.
void BM_AxisEvent(benchmark::State& state)
{
    SDL_Event e[2] = {};
    for (int i = 0; i < 2; ++i) {
        e[i].type = SDL_CONTROLLERAXISMOTION;
        e[i].caxis.which = controller();
        e[i].caxis.axis = SDL_CONTROLLER_AXIS_LEFTX;
        e[i].caxis.value = i ? 32767 : -32768;
    }
    run_alternating(state, e);
}
BENCHMARK(BM_AxisEvent);

}  // namespace
