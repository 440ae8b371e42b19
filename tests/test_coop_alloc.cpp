// hx_coop_pad_events runs for every SDL event of the runtime's loop, so it
// must not allocate. This program replaces the global operator new and
// delete to count allocations around the calls.
#include "hx_coop.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <vector>

// The number of allocations through the global operator new so far
// (test_coop_alloc_new.cpp).
long allocations_so_far();

namespace {

TEST(CoopAlloc, CountingSeesAllocations)
{
    const long before = allocations_so_far();
    operator delete(operator new(16));
    operator delete[](operator new[](16));
    EXPECT_EQ(allocations_so_far() - before, 2);
}

// Real controller events from SDL's queue: a game controller's buttons and
// axes, with the joystick events SDL sends beside them.
TEST(CoopAlloc, PadEventsAllocateNothing)
{
    ASSERT_EQ(SDL_Init(SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
    const int index = SDL_JoystickAttachVirtual(SDL_JOYSTICK_TYPE_GAMECONTROLLER, SDL_CONTROLLER_AXIS_MAX,
                                                SDL_CONTROLLER_BUTTON_MAX, 0);
    ASSERT_GE(index, 0) << SDL_GetError();
    hx_coop_pad_added(index);
    SDL_Joystick* joystick = SDL_JoystickFromInstanceID(SDL_JoystickGetDeviceInstanceID(index));
    ASSERT_NE(joystick, nullptr);

    for (int b = 0; b < SDL_CONTROLLER_BUTTON_MAX; ++b) {
        SDL_JoystickSetVirtualButton(joystick, b, SDL_PRESSED);
        SDL_PumpEvents();
        SDL_JoystickSetVirtualButton(joystick, b, SDL_RELEASED);
        SDL_PumpEvents();
    }
    for (int a = 0; a < SDL_CONTROLLER_AXIS_MAX; ++a) {
        for (int16_t value : {int16_t(-32768), int16_t(-16001), int16_t(0), int16_t(16001), int16_t(32767)}) {
            SDL_JoystickSetVirtualAxis(joystick, a, value);
            SDL_PumpEvents();
        }
    }
    std::vector<SDL_Event> events(SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT));
    events.resize(
        SDL_PeepEvents(events.data(), static_cast<int>(events.size()), SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT));
    int buttons = 0, axes = 0;
    for (const SDL_Event& e : events) {
        buttons += e.type == SDL_CONTROLLERBUTTONDOWN;
        axes += e.type == SDL_CONTROLLERAXISMOTION;
    }
    ASSERT_GT(buttons, 0);
    ASSERT_GT(axes, 0);

    HXCoopPadEv out[2];
    long written = 0;
    const long before = allocations_so_far();
    for (int round = 0; round < 1000; ++round) {
        for (const SDL_Event& e : events) written += hx_coop_pad_events(&e, out, 2);
    }
    EXPECT_EQ(allocations_so_far() - before, 0);
    EXPECT_GT(written, 0);

    hx_coop_pad_removed(SDL_JoystickGetDeviceInstanceID(index));
    SDL_Quit();
}

}  // namespace
