// Game controllers: slots, and buttons, d-pad and left stick as events.
//
// The controllers are SDL's own virtual game controllers. For a virtual
// device of type SDL_JOYSTICK_TYPE_GAMECONTROLLER without hats, SDL 2.26
// maps joystick button i to controller button i (up to PADDLE4, 19) and
// joystick axis i to controller axis i (LEFTX, LEFTY, RIGHTX, RIGHTY,
// TRIGGERLEFT, TRIGGERRIGHT), passing full-range values through unchanged.
#include "hx_coop.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

using Evs = std::vector<HXCoopPadEv>;

// Kept static at global scope, not in the unnamed namespace below: std::vector's own == on two Evs
// finds this operator by argument-dependent lookup, which searches the namespace of HXCoopPadEv
// and ignores the using-directive an unnamed namespace implies.
static bool operator==(const HXCoopPadEv& a, const HXCoopPadEv& b)
{
    return a.player == b.player && a.bits == b.bits && a.down == b.down;
}

// gtest calls this when a comparison fails, so it must be reachable by the same lookup as
// operator== above. std::hex sticks to the stream, so std::dec is put back before anything else
// prints; a press of A by the first player reads {player 0, bits 0x8000, down}.
static std::ostream& operator<<(std::ostream& os, const HXCoopPadEv& e)
{
    return os << "{player " << e.player << ", bits 0x" << std::hex << e.bits << std::dec
              << (e.down ? ", down}" : ", up}");
}

namespace {

// Both the d-pad and the left stick are expected to report these same bits, which lets the tests
// mix the two sources.
constexpr uint16_t UP = 0x0800, DOWN = 0x0400, LEFT = 0x0200, RIGHT = 0x0100;

// Buttons of the virtual controllers: every one SDL maps, and one beyond.
constexpr int VIRTUAL_BUTTONS = SDL_CONTROLLER_BUTTON_MAX;

// SDL_GameControllerOpen allocates its controller with SDL_calloc, which
// SDL_IsGameController does not use: failing SDL_calloc alone makes a game
// controller that cannot be opened.
std::atomic<bool> g_fail_calloc{false};
// SDL's own functions, filled in by SdlJoysticks::SetUp. They must be set before
// sdl_calloc_unless_failing can run, since it forwards to g_sdl_calloc.
SDL_malloc_func g_sdl_malloc;
SDL_calloc_func g_sdl_calloc;
SDL_realloc_func g_sdl_realloc;
SDL_free_func g_sdl_free;

// The flag is read on each call, so a test switches failure on and off without exchanging
// allocators again. While it is set, every SDL_calloc in the process returns null, so tests keep
// it set just around the calls they want to see fail.
void* sdl_calloc_unless_failing(size_t n, size_t size)
{
    return g_fail_calloc ? nullptr : g_sdl_calloc(n, size);
}

// gtest runs SetUp before the first test and TearDown after the last, so the tests share one SDL
// session and differ only in the devices they attach.
class SdlJoysticks : public testing::Environment {
public:
    void SetUp() override
    {
        // Wraps SDL's own allocator, so blocks from before stay freeable.
        SDL_GetMemoryFunctions(&g_sdl_malloc, &g_sdl_calloc, &g_sdl_realloc, &g_sdl_free);
        // The saved pointers must be read before this call. In the opposite order g_sdl_calloc
        // would hold the wrapper, which would then call itself without end.
        SDL_SetMemoryFunctions(g_sdl_malloc, sdl_calloc_unless_failing, g_sdl_realloc, g_sdl_free);
        ASSERT_EQ(SDL_Init(SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
        // A real controller's arrival would sit in the queue and could take a slot in
        // run_event_loop, shifting the player numbers the tests expect. A fatal failure here also
        // keeps gtest from running the tests.
        ASSERT_EQ(SDL_NumJoysticks(), 0) << "slots are counted from an empty machine: unplug real joysticks";
    }
    void TearDown() override { SDL_Quit(); }
};

// The initializer of a namespace-scope variable registers the environment before RUN_ALL_TESTS
// starts. gtest owns the object and deletes it, so nothing here may.
const auto* const g_sdl = testing::AddGlobalTestEnvironment(new SdlJoysticks);

// Builds the event by hand instead of sending it through SDL's queue, so a test can use ids and
// button numbers that no attached device would produce, such as id -1 or button 255. The id is an
// instance id, not a device index.
SDL_Event button_event(SDL_JoystickID id, int button, bool down)
{
    SDL_Event e{};
    e.type = down ? SDL_CONTROLLERBUTTONDOWN : SDL_CONTROLLERBUTTONUP;
    e.cbutton.which = id;
    e.cbutton.button = static_cast<Uint8>(button);
    e.cbutton.state = down ? SDL_PRESSED : SDL_RELEASED;
    return e;
}

// SDL's own state of the device stays centred when such an event is fed in, so the expected
// results hold only if the module works from the value in the event.
SDL_Event axis_event(SDL_JoystickID id, int axis, int16_t value)
{
    SDL_Event e{};
    e.type = SDL_CONTROLLERAXISMOTION;
    e.caxis.which = id;
    e.caxis.axis = static_cast<Uint8>(axis);
    e.caxis.value = value;
    return e;
}

// Hands one event in with room for `max` events, and checks that nothing
// beyond the returned count was written.
Evs feed(const SDL_Event& e, int32_t max = 2)
{
    // A value no test expects from the module. The array has four entries while the tests pass a
    // max of 2 at most, so a write past the limit lands in an entry that is compared below instead
    // of in foreign memory.
    const HXCoopPadEv untouched = {-7, 0x5A5A, true};
    HXCoopPadEv out[4] = {untouched, untouched, untouched, untouched};
    const int32_t n = hx_coop_pad_events(&e, out, max);
    EXPECT_GE(n, 0);
    // A negative max counts as room for nothing: with max -1 the returned count must be 0.
    EXPECT_LE(n, std::max(max, 0));
    for (int i = std::max(n, 0); i < 4; ++i) EXPECT_EQ(out[i], untouched) << "out[" << i << "]";
    // The checks above do not stop the function, so a negative count is clamped here too;
    // otherwise the range would end before it begins.
    return Evs(out, out + std::max(n, 0));
}

// Hands every queued SDL event to the module as the header tells the
// runtime's event loop to: game-controller arrivals and removals to their
// calls, the rest to hx_coop_pad_events.
Evs run_event_loop()
{
    Evs got;
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
        switch (e.type) {
        // The same field means two things: for an arrival cdevice.which is a device index, for a
        // removal it is an instance id. Each call takes the kind its event carries.
        case SDL_CONTROLLERDEVICEADDED: hx_coop_pad_added(e.cdevice.which); break;
        case SDL_CONTROLLERDEVICEREMOVED: hx_coop_pad_removed(e.cdevice.which); break;
        default: {
            // Two entries are enough for one event: an axis that swings from one side to the other
            // stops one direction and starts the opposite one.
            HXCoopPadEv out[2];
            const int32_t n = hx_coop_pad_events(&e, out, 2);
            got.insert(got.end(), out, out + n);
        }
        }
    }
    return got;
}

// Pumping first turns device changes still pending into queued events, so the flush removes those
// as well and the next test does not meet them.
void discard_queued_events()
{
    SDL_PumpEvents();
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
}

// gtest allows one stderr capture at a time, so this must not be called while a test has its own
// capture open; such tests call hx_coop_pad_added directly. With a log function set, the result is
// empty.
std::string added_message(int device_index)
{
    testing::internal::CaptureStderr();
    hx_coop_pad_added(device_index);
    return testing::internal::GetCapturedStderr();
}

// Takes an instance id where added_message takes a device index. Cleanup code also uses it to keep
// the removal message out of the test output.
std::string removed_message(SDL_JoystickID id)
{
    testing::internal::CaptureStderr();
    hx_coop_pad_removed(id);
    return testing::internal::GetCapturedStderr();
}

// Messages count players from 1 while events count from 0: the controller announced as player 1
// sends events with player 0. The quoted name is the one SDL gives a virtual game controller that
// was attached without a name.
std::string player_message(int player)
{
    return "hx_coop: controller 'Virtual Controller' -> player " + std::to_string(player) + "\n";
}

// Each test attaches its own virtual devices; they and their slots are
// released after it.
class CoopPads : public testing::Test {
protected:
    void TearDown() override
    {
        hx_coop_set_log(nullptr, nullptr);
        unplug_all();
    }

    // Frees the slots of the devices attached so far and detaches them.
    void unplug_all()
    {
        for (SDL_JoystickID id : attached_) {
            removed_message(id);
            const int index = device_index(id);
            if (index >= 0) SDL_JoystickDetachVirtual(index);
        }
        attached_.clear();
        discard_queued_events();
    }

    // Attaches a virtual device and returns its device index; the arrival
    // stays in SDL's queue.
    int attach(SDL_JoystickType type = SDL_JOYSTICK_TYPE_GAMECONTROLLER)
    {
        const int index = SDL_JoystickAttachVirtual(type, SDL_CONTROLLER_AXIS_MAX, VIRTUAL_BUTTONS, 0);
        EXPECT_GE(index, 0) << SDL_GetError();
        // The instance id is kept because it stays the same for the device's lifetime, while its
        // index can change. Tests read it back with attached_.back() right after attaching.
        attached_.push_back(SDL_JoystickGetDeviceInstanceID(index));
        return index;
    }

    // Attaches a game controller that SDL names `name`.
    int attach_named(const char* name)
    {
        SDL_VirtualJoystickDesc desc{};
        // SDL checks this field before it accepts the description, so it has to be set; the fields
        // not named here stay zero.
        desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
        desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
        desc.naxes = SDL_CONTROLLER_AXIS_MAX;
        desc.nbuttons = VIRTUAL_BUTTONS;
        desc.name = name;
        const int index = SDL_JoystickAttachVirtualEx(&desc);
        EXPECT_GE(index, 0) << SDL_GetError();
        attached_.push_back(SDL_JoystickGetDeviceInstanceID(index));
        return index;
    }

    // Attaches a game controller and hands it to the module; returns its
    // instance id.
    SDL_JoystickID plug()
    {
        added_message(attach());
        // An arrival left in the queue would be handed over a second time by a later
        // run_event_loop, and the controller would take a second slot.
        discard_queued_events();
        return attached_.back();
    }

    // A linear search over the devices present now; -1 means that no attached device has this id.
    static int device_index(SDL_JoystickID id)
    {
        for (int i = 0; i < SDL_NumJoysticks(); ++i) {
            if (SDL_JoystickGetDeviceInstanceID(i) == id) return i;
        }
        return -1;
    }

    // Instance ids in order of attachment, whether or not the module gave the device a slot.
    // TearDown goes through all of them.
    std::vector<SDL_JoystickID> attached_;
};

// What each button gives on its own: one event of these bits (a direction
// for the d-pad), or none for 0.
const struct {
    // The last two rows, SDL_CONTROLLER_BUTTON_MAX and 255, lie past the real buttons. They are
    // reached with hand-built events; the test that goes through SDL's queue skips them.
    int button;
    uint16_t bits;
} kButtons[] = {
    {SDL_CONTROLLER_BUTTON_A, 0x8000},
    {SDL_CONTROLLER_BUTTON_B, 0x4000},
    {SDL_CONTROLLER_BUTTON_X, 0x0080},
    {SDL_CONTROLLER_BUTTON_Y, 0x0040},
    {SDL_CONTROLLER_BUTTON_BACK, 0x2000},
    {SDL_CONTROLLER_BUTTON_GUIDE, 0},
    {SDL_CONTROLLER_BUTTON_START, 0x1000},
    {SDL_CONTROLLER_BUTTON_LEFTSTICK, 0},
    {SDL_CONTROLLER_BUTTON_RIGHTSTICK, 0},
    {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, 0x0020},
    {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, 0x0010},
    {SDL_CONTROLLER_BUTTON_DPAD_UP, UP},
    {SDL_CONTROLLER_BUTTON_DPAD_DOWN, DOWN},
    {SDL_CONTROLLER_BUTTON_DPAD_LEFT, LEFT},
    {SDL_CONTROLLER_BUTTON_DPAD_RIGHT, RIGHT},
    {SDL_CONTROLLER_BUTTON_MISC1, 0},
    {SDL_CONTROLLER_BUTTON_PADDLE1, 0},
    {SDL_CONTROLLER_BUTTON_PADDLE2, 0},
    {SDL_CONTROLLER_BUTTON_PADDLE3, 0},
    {SDL_CONTROLLER_BUTTON_PADDLE4, 0},
    {SDL_CONTROLLER_BUTTON_TOUCHPAD, 0},
    {SDL_CONTROLLER_BUTTON_MAX, 0},
    {255, 0},
};

// Turns a table row into the expected result: bits 0 gives an empty list, while player 1 with
// 0x4000 pressed gives {{1, 0x4000, true}}.
Evs one_event(int32_t player, uint16_t bits, bool down)
{
    if (!bits) return {};
    return {{player, bits, down}};
}

TEST_F(CoopPads, ControllersTakeSlotsInArrivalOrderAndAFourthIsRefused)
{
    SDL_JoystickID ids[3];
    for (int i = 0; i < 3; ++i) {
        const int index = attach();
        EXPECT_EQ(added_message(index), player_message(i + 1));
        ids[i] = attached_.back();
        // SDL finds a controller by instance id only while it is open, so this shows that the
        // module opened it.
        EXPECT_NE(SDL_GameControllerFromInstanceID(ids[i]), nullptr);
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(feed(button_event(ids[i], SDL_CONTROLLER_BUTTON_A, true)), Evs({{i, 0x8000, true}}));
    }

    const int fourth = attach();
    EXPECT_EQ(added_message(fourth),
              "hx_coop: controller " + std::to_string(fourth) + " ignored (three players already have pads)\n");
    const SDL_JoystickID fourth_id = attached_.back();
    // The refused controller must not be left open, neither as a controller nor as a plain
    // joystick.
    EXPECT_EQ(SDL_GameControllerFromInstanceID(fourth_id), nullptr);
    EXPECT_EQ(SDL_JoystickFromInstanceID(fourth_id), nullptr);
    EXPECT_EQ(feed(button_event(fourth_id, SDL_CONTROLLER_BUTTON_A, true)), Evs{});
}

TEST_F(CoopPads, ARemovedControllersSlotGoesToTheNextArrival)
{
    const SDL_JoystickID first = plug();
    const SDL_JoystickID second = plug();
    const SDL_JoystickID third = plug();

    EXPECT_EQ(removed_message(first), "hx_coop: player 1's controller removed\n");
    EXPECT_EQ(SDL_GameControllerFromInstanceID(first), nullptr);
    // A second removal of the same id finds no slot and prints nothing.
    EXPECT_EQ(removed_message(first), "");

    const int index = attach();
    EXPECT_EQ(added_message(index), player_message(1));
    const SDL_JoystickID fourth = attached_.back();
    // The new controller gets index 0, the gap left by the first one, while the other two keep 1
    // and 2: slots do not move up when one is freed.
    EXPECT_EQ(feed(button_event(fourth, SDL_CONTROLLER_BUTTON_B, true)), Evs({{0, 0x4000, true}}));
    EXPECT_EQ(feed(button_event(second, SDL_CONTROLLER_BUTTON_B, true)), Evs({{1, 0x4000, true}}));
    EXPECT_EQ(feed(button_event(third, SDL_CONTROLLER_BUTTON_B, true)), Evs({{2, 0x4000, true}}));
}

// SDL reports a game controller's arrival twice, as a joystick and as a
// controller, with the same device index. The module takes each call for a
// new device: a loop that passes both gives the controller two slots, its
// events going to the lower one's player, until the instance id is removed
// twice.
TEST_F(CoopPads, BothArrivalEventsOfOneControllerTakeTwoSlots)
{
    const int index = attach();
    const SDL_JoystickID id = attached_.back();
    std::vector<int> joystick_added, controller_added;
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
        if (e.type == SDL_JOYDEVICEADDED) joystick_added.push_back(e.jdevice.which);
        if (e.type == SDL_CONTROLLERDEVICEADDED) controller_added.push_back(e.cdevice.which);
    }
    ASSERT_EQ(joystick_added, std::vector<int>{index});
    ASSERT_EQ(controller_added, std::vector<int>{index});

    EXPECT_EQ(added_message(joystick_added[0]), player_message(1));
    EXPECT_EQ(added_message(controller_added[0]), player_message(2));
    EXPECT_EQ(feed(button_event(id, SDL_CONTROLLER_BUTTON_A, true)), Evs({{0, 0x8000, true}}));
    // One removal call frees one slot, the lower first. The id then still matches the second slot,
    // so the same button comes from player index 1 until the next removal.
    EXPECT_EQ(removed_message(id), "hx_coop: player 1's controller removed\n");
    EXPECT_EQ(feed(button_event(id, SDL_CONTROLLER_BUTTON_A, true)), Evs({{1, 0x8000, true}}));
    EXPECT_EQ(removed_message(id), "hx_coop: player 2's controller removed\n");
    EXPECT_EQ(feed(button_event(id, SDL_CONTROLLER_BUTTON_A, true)), Evs{});
}

// The arrival events the header names give one slot per controller, and
// none to a joystick that is no game controller (SDL sends it no
// controller event).
TEST_F(CoopPads, ControllerArrivalEventsGiveOneSlotEach)
{
    // Attached first, so the controllers sit at device indices 1 and 2 and yet become players 1
    // and 2: players follow the slots, not the device indices.
    attach(SDL_JOYSTICK_TYPE_UNKNOWN);
    attach();
    attach();
    testing::internal::CaptureStderr();
    run_event_loop();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), player_message(1) + player_message(2));
}

TEST_F(CoopPads, ADeviceThatIsNoGameControllerIsIgnoredSilently)
{
    const int index = attach(SDL_JOYSTICK_TYPE_UNKNOWN);
    ASSERT_FALSE(SDL_IsGameController(index));
    EXPECT_EQ(added_message(index), "");
    EXPECT_EQ(SDL_JoystickFromInstanceID(attached_.back()), nullptr);

    // The ignored device used up no slot, so the next controller is still player 1.
    EXPECT_EQ(added_message(attach()), player_message(1));
}

TEST_F(CoopPads, AControllerThatCannotBeOpenedLeavesEverySlotFree)
{
    const int index = attach();
    g_fail_calloc = true;
    // Asked while the allocator fails, to show that SDL still recognises the controller. Otherwise
    // the module could have passed over the device silently and the failed opening would go
    // untested.
    const bool is_controller = SDL_IsGameController(index);
    const std::string message = added_message(index);
    // Cleared before the first assertion: ASSERT_TRUE leaves the test when it fails, and
    // SDL_calloc would then keep failing in later tests.
    g_fail_calloc = false;
    ASSERT_TRUE(is_controller);
    EXPECT_EQ(message, "hx_coop: cannot open controller " + std::to_string(index) + ": Out of memory\n");
    EXPECT_EQ(SDL_GameControllerFromInstanceID(attached_.back()), nullptr);

    // Filling all three slots is the proof: had the failed opening kept one, the third controller
    // would be refused.
    for (int player = 1; player <= 3; ++player) EXPECT_EQ(added_message(attach()), player_message(player));
}

// What a log function was given, and on which threads.
struct LogSink {
    // The two vectors run in parallel: threads[i] is the thread that delivered lines[i].
    std::vector<std::string> lines;
    std::vector<std::thread::id> threads;
};

void collect(void* user, const char* line)
{
    // The pointer is the one given to hx_coop_set_log with this function. The line is copied into
    // a string, so the sink does not depend on how long the caller's buffer lives.
    auto* sink = static_cast<LogSink*>(user);
    sink->lines.emplace_back(line);
    sink->threads.push_back(std::this_thread::get_id());
}

TEST_F(CoopPads, ALogFunctionGetsEveryMessageWholeInsteadOfStderr)
{
    LogSink sink;
    hx_coop_set_log(collect, &sink);
    // SDL keeps 127 bytes of a name: a message longer than 128 bytes
    const std::string long_name(120, 'n');
    const int named = attach_named(long_name.c_str());
    // Makes sure SDL kept all 120 characters, so that a shortened message would be the module's
    // doing. With the text around the name the message is 155 characters long, newline included.
    ASSERT_EQ(SDL_GameControllerNameForIndex(named), long_name);
    testing::internal::CaptureStderr();
    hx_coop_pad_added(named);
    hx_coop_pad_added(attach());
    hx_coop_pad_added(attach());
    const int fourth = attach();
    hx_coop_pad_added(fourth);
    // Frees player 2's slot. Without that, the next controller would be refused as a fourth one
    // and its opening would not be tried.
    hx_coop_pad_removed(attached_[1]);
    const int unopenable = attach();
    g_fail_calloc = true;
    hx_coop_pad_added(unopenable);
    g_fail_calloc = false;
    // Gives no line, which is why the seven calls are expected to leave six messages.
    hx_coop_pad_added(attach(SDL_JOYSTICK_TYPE_UNKNOWN));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    const std::vector<std::string> want = {
        "hx_coop: controller '" + long_name + "' -> player 1\n",
        player_message(2),
        player_message(3),
        "hx_coop: controller " + std::to_string(fourth) + " ignored (three players already have pads)\n",
        "hx_coop: player 2's controller removed\n",
        "hx_coop: cannot open controller " + std::to_string(unopenable) + ": Out of memory\n",
    };
    EXPECT_EQ(sink.lines, want);
    EXPECT_EQ(sink.threads, std::vector<std::thread::id>(want.size(), std::this_thread::get_id()));

    // A null function sends messages back to stderr. The size check at the end shows that the sink
    // got nothing more.
    hx_coop_set_log(nullptr, nullptr);
    EXPECT_EQ(removed_message(attached_[0]), "hx_coop: player 1's controller removed\n");
    EXPECT_EQ(sink.lines.size(), want.size());
}

TEST_F(CoopPads, TheLogFunctionRunsOnTheThreadThatMadeTheCall)
{
    LogSink sink;
    hx_coop_set_log(collect, &sink);
    const int index = attach();
    std::thread::id caller;
    std::thread events([&] {
        caller = std::this_thread::get_id();
        hx_coop_pad_added(index);
    });
    // Joining before the sink and caller are read makes the other thread's writes visible here and
    // rules out a data race.
    events.join();
    EXPECT_EQ(sink.lines, std::vector<std::string>{player_message(1)});
    EXPECT_EQ(sink.threads, std::vector<std::thread::id>{caller});
}

TEST_F(CoopPads, EventsOfControllersWithoutASlotGiveNothing)
{
    const SDL_JoystickID pad = plug();
    const SDL_JoystickID removed = plug();
    removed_message(removed);
    // -1 is what a free slot's id holds.
    for (SDL_JoystickID id : {removed, SDL_JoystickID(-1), SDL_JoystickID(pad + 1000)}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(feed(button_event(id, SDL_CONTROLLER_BUTTON_A, true)), Evs{});
        EXPECT_EQ(feed(button_event(id, SDL_CONTROLLER_BUTTON_DPAD_UP, true)), Evs{});
        EXPECT_EQ(feed(axis_event(id, SDL_CONTROLLER_AXIS_LEFTX, -32768)), Evs{});
    }
    // Nothing of that reached the controller that has a slot.
    EXPECT_EQ(feed(axis_event(pad, SDL_CONTROLLER_AXIS_LEFTY, 0)), Evs{});
}

TEST_F(CoopPads, EveryButtonValueGivesItsBitsOrNothing)
{
    // Fills the first slot so that the tested controller has player index 1; a player field left
    // at zero would then show up as an error.
    plug();
    const SDL_JoystickID second = plug();
    for (const auto& row : kButtons) {
        SCOPED_TRACE(row.button);
        EXPECT_EQ(feed(button_event(second, row.button, true)), one_event(1, row.bits, true));
        // The release also lets go of the d-pad rows' directions, so that no row starts with one
        // still held.
        EXPECT_EQ(feed(button_event(second, row.button, false)), one_event(1, row.bits, false));
    }
}

TEST_F(CoopPads, ButtonsArriveThroughSdlsEventQueue)
{
    const int index = attach();
    testing::internal::CaptureStderr();
    // Has to run before the lookup below: SDL_JoystickFromInstanceID finds opened joysticks only,
    // and it is the arrival handled here that makes the module open this one.
    EXPECT_EQ(run_event_loop(), Evs{});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), player_message(1));
    SDL_Joystick* joystick = SDL_JoystickFromInstanceID(SDL_JoystickGetDeviceInstanceID(index));
    ASSERT_NE(joystick, nullptr);

    for (const auto& row : kButtons) {
        if (row.button >= VIRTUAL_BUTTONS) continue;
        SCOPED_TRACE(row.button);
        SDL_JoystickSetVirtualButton(joystick, row.button, SDL_PRESSED);
        // SDL queues a joystick event beside the controller event for one press. Expecting a
        // single event shows that the joystick one adds nothing.
        EXPECT_EQ(run_event_loop(), one_event(0, row.bits, true));
        SDL_JoystickSetVirtualButton(joystick, row.button, SDL_RELEASED);
        EXPECT_EQ(run_event_loop(), one_event(0, row.bits, false));
    }
}

TEST_F(CoopPads, StickAndUnplugArriveThroughSdlsEventQueue)
{
    attach(SDL_JOYSTICK_TYPE_UNKNOWN);
    const int index = attach();
    testing::internal::CaptureStderr();
    run_event_loop();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), player_message(1));
    SDL_Joystick* joystick = SDL_JoystickFromInstanceID(SDL_JoystickGetDeviceInstanceID(index));
    ASSERT_NE(joystick, nullptr);

    SDL_JoystickSetVirtualAxis(joystick, SDL_CONTROLLER_AXIS_LEFTX, -32768);
    EXPECT_EQ(run_event_loop(), Evs({{0, LEFT, true}}));
    SDL_JoystickSetVirtualAxis(joystick, SDL_CONTROLLER_AXIS_RIGHTY, 32767);
    SDL_JoystickSetVirtualAxis(joystick, SDL_CONTROLLER_AXIS_TRIGGERLEFT, 32767);
    // Both axes at full deflection give nothing, and the left held since the step before is not
    // reported again.
    EXPECT_EQ(run_event_loop(), Evs{});
    SDL_JoystickSetVirtualAxis(joystick, SDL_CONTROLLER_AXIS_LEFTX, 32767);
    EXPECT_EQ(run_event_loop(), Evs({{0, LEFT, false}, {0, RIGHT, true}}));

    // SDL recentres an unplugged controller's axes before reporting it gone.
    SDL_JoystickDetachVirtual(index);
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_event_loop(), Evs({{0, RIGHT, false}}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "hx_coop: player 1's controller removed\n");
}

TEST_F(CoopPads, StickCountsAsPushedOnlyBeyond16000)
{
    const SDL_JoystickID pad = plug();
    const struct {
        int axis;
        // Up is the negative end of the vertical axis. Exactly 16000 either way counts as centred,
        // and pressing and releasing share that limit: from -16001 to -16000 already lets go of
        // up.
        int16_t from, to;
        Evs events;
    } cases[] = {
        {SDL_CONTROLLER_AXIS_LEFTY, 0, -16000, {}},
        {SDL_CONTROLLER_AXIS_LEFTY, 0, -16001, {{0, UP, true}}},
        {SDL_CONTROLLER_AXIS_LEFTY, -16001, -16000, {{0, UP, false}}},
        {SDL_CONTROLLER_AXIS_LEFTY, 0, 16000, {}},
        {SDL_CONTROLLER_AXIS_LEFTY, 0, 16001, {{0, DOWN, true}}},
        {SDL_CONTROLLER_AXIS_LEFTY, 16001, 16000, {{0, DOWN, false}}},
        {SDL_CONTROLLER_AXIS_LEFTX, 0, -16000, {}},
        {SDL_CONTROLLER_AXIS_LEFTX, 0, -16001, {{0, LEFT, true}}},
        {SDL_CONTROLLER_AXIS_LEFTX, -16001, -16000, {{0, LEFT, false}}},
        {SDL_CONTROLLER_AXIS_LEFTX, 0, 16000, {}},
        {SDL_CONTROLLER_AXIS_LEFTX, 0, 16001, {{0, RIGHT, true}}},
        {SDL_CONTROLLER_AXIS_LEFTX, 16001, 16000, {{0, RIGHT, false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "axis " << c.axis << " from " << c.from << " to " << c.to);
        // Sets the starting position. Its own events are dropped, since other rows check them.
        feed(axis_event(pad, c.axis, c.from));
        EXPECT_EQ(feed(axis_event(pad, c.axis, c.to)), c.events);
        // Centres the axis again so that the next row starts with nothing held.
        feed(axis_event(pad, c.axis, 0));
    }
}

// Events within one call follow up, down, left, right, whichever of them
// start or stop; what `max` cuts is lost for good.
TEST_F(CoopPads, OneAxisEventReportsBothDirectionsInOrderUpToMax)
{
    const SDL_JoystickID pad = plug();
    const struct {
        int axis;
        int16_t from, to;
        int32_t max;
        Evs events;
        // What centring the stick reports afterwards, with room for two events. It shows that the
        // module's state moved on even when max cut events: from full left to full right with max
        // 1 just left's release comes out, yet centring then releases right, whose press was lost.
        Evs on_centring;
    } cases[] = {
        {SDL_CONTROLLER_AXIS_LEFTX, -32768, 32767, 2, {{0, LEFT, false}, {0, RIGHT, true}}, {{0, RIGHT, false}}},
        {SDL_CONTROLLER_AXIS_LEFTX, 32767, -32768, 2, {{0, LEFT, true}, {0, RIGHT, false}}, {{0, LEFT, false}}},
        {SDL_CONTROLLER_AXIS_LEFTY, -32768, 32767, 2, {{0, UP, false}, {0, DOWN, true}}, {{0, DOWN, false}}},
        {SDL_CONTROLLER_AXIS_LEFTY, 32767, -32768, 2, {{0, UP, true}, {0, DOWN, false}}, {{0, UP, false}}},
        {SDL_CONTROLLER_AXIS_LEFTX, -32768, 32767, 1, {{0, LEFT, false}}, {{0, RIGHT, false}}},
        {SDL_CONTROLLER_AXIS_LEFTX, -32768, 32767, 0, {}, {{0, RIGHT, false}}},
        {SDL_CONTROLLER_AXIS_LEFTX, -32768, 32767, -1, {}, {{0, RIGHT, false}}},
        {SDL_CONTROLLER_AXIS_LEFTY, 0, -32768, 0, {}, {{0, UP, false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "axis " << c.axis << " from " << c.from << " to " << c.to << ", max "
                                        << c.max);
        feed(axis_event(pad, c.axis, c.from));
        EXPECT_EQ(feed(axis_event(pad, c.axis, c.to), c.max), c.events);
        EXPECT_EQ(feed(axis_event(pad, c.axis, 0)), c.on_centring);
    }
}

TEST_F(CoopPads, MaxZeroDropsEventsButTheDpadStillMoves)
{
    const SDL_JoystickID pad = plug();
    EXPECT_EQ(feed(button_event(pad, SDL_CONTROLLER_BUTTON_A, true), 0), Evs{});
    EXPECT_EQ(feed(button_event(pad, SDL_CONTROLLER_BUTTON_DPAD_DOWN, true), 0), Evs{});
    // The release is reported although its press was dropped, so the module had recorded down as
    // held.
    EXPECT_EQ(feed(button_event(pad, SDL_CONTROLLER_BUTTON_DPAD_DOWN, false)), Evs({{0, DOWN, false}}));
}

TEST_F(CoopPads, DpadAndStickHoldADirectionTogether)
{
    const SDL_JoystickID pad = plug();
    EXPECT_EQ(feed(button_event(pad, SDL_CONTROLLER_BUTTON_DPAD_UP, true)), Evs({{0, UP, true}}));
    // A direction is reported when its first source starts and when its last one stops. Up is
    // already held by the d-pad, so the stick adds nothing, and letting go of the d-pad next is
    // silent because the stick still holds up.
    EXPECT_EQ(feed(axis_event(pad, SDL_CONTROLLER_AXIS_LEFTY, -32768)), Evs{});
    EXPECT_EQ(feed(button_event(pad, SDL_CONTROLLER_BUTTON_DPAD_UP, false)), Evs{});
    EXPECT_EQ(feed(axis_event(pad, SDL_CONTROLLER_AXIS_LEFTY, 0)), Evs({{0, UP, false}}));

    // Opposite directions may be held at once.
    EXPECT_EQ(feed(button_event(pad, SDL_CONTROLLER_BUTTON_DPAD_UP, true)), Evs({{0, UP, true}}));
    EXPECT_EQ(feed(axis_event(pad, SDL_CONTROLLER_AXIS_LEFTY, 32767)), Evs({{0, DOWN, true}}));
    EXPECT_EQ(feed(button_event(pad, SDL_CONTROLLER_BUTTON_DPAD_LEFT, true)), Evs({{0, LEFT, true}}));
    EXPECT_EQ(feed(button_event(pad, SDL_CONTROLLER_BUTTON_DPAD_RIGHT, true)), Evs({{0, RIGHT, true}}));
    EXPECT_EQ(feed(button_event(pad, SDL_CONTROLLER_BUTTON_DPAD_UP, false)), Evs({{0, UP, false}}));
    // The d-pad already holds left, so the stick is silent here, and it keeps left held when the
    // d-pad lets go on the next line. Right, held by the d-pad throughout, is not affected.
    EXPECT_EQ(feed(axis_event(pad, SDL_CONTROLLER_AXIS_LEFTX, -32768)), Evs{});
    EXPECT_EQ(feed(button_event(pad, SDL_CONTROLLER_BUTTON_DPAD_LEFT, false)), Evs{});
}

TEST_F(CoopPads, RightStickAndTriggersAreIgnored)
{
    const SDL_JoystickID pad = plug();
    // Both left axes are held over first, so that an ignored axis mistaken for one of them would
    // show: its value 0 would release left or down.
    feed(axis_event(pad, SDL_CONTROLLER_AXIS_LEFTX, -32768));
    feed(axis_event(pad, SDL_CONTROLLER_AXIS_LEFTY, 32767));
    const int ignored[] = {SDL_CONTROLLER_AXIS_RIGHTX,      SDL_CONTROLLER_AXIS_RIGHTY,
                           SDL_CONTROLLER_AXIS_TRIGGERLEFT, SDL_CONTROLLER_AXIS_TRIGGERRIGHT,
                           SDL_CONTROLLER_AXIS_MAX,         255};
    for (int axis : ignored) {
        SCOPED_TRACE(axis);
        for (int16_t value : {int16_t(-32768), int16_t(0), int16_t(32767)}) {
            EXPECT_EQ(feed(axis_event(pad, axis, value)), Evs{});
        }
    }
    // The left stick kept both of its values: each axis releases only its
    // own direction.
    EXPECT_EQ(feed(axis_event(pad, SDL_CONTROLLER_AXIS_LEFTX, -32768)), Evs{});
    EXPECT_EQ(feed(axis_event(pad, SDL_CONTROLLER_AXIS_LEFTY, 0)), Evs({{0, DOWN, false}}));
    EXPECT_EQ(feed(axis_event(pad, SDL_CONTROLLER_AXIS_LEFTX, 0)), Evs({{0, LEFT, false}}));
}

TEST_F(CoopPads, ThePlayerCountDoesNotFilterControllers)
{
    hx_coop_set_players(1);
    plug();
    const SDL_JoystickID second = plug();
    // The player count was set to 1, but the second controller still reports under player index 1.
    EXPECT_EQ(feed(button_event(second, SDL_CONTROLLER_BUTTON_START, true)), Evs({{1, 0x1000, true}}));
    EXPECT_EQ(feed(axis_event(second, SDL_CONTROLLER_AXIS_LEFTX, 32767)), Evs({{1, RIGHT, true}}));
}

TEST_F(CoopPads, RemovalForgetsHeldDirectionsWithoutReleases)
{
    const SDL_JoystickID old_pad = plug();
    feed(button_event(old_pad, SDL_CONTROLLER_BUTTON_DPAD_UP, true));
    feed(axis_event(old_pad, SDL_CONTROLLER_AXIS_LEFTX, -32768));
    feed(axis_event(old_pad, SDL_CONTROLLER_AXIS_LEFTY, 32767));
    removed_message(old_pad);
    // The removed id no longer has a slot, so even centring the stick brings no release for left;
    // whoever tracks held directions gets none from the removal either.
    EXPECT_EQ(feed(axis_event(old_pad, SDL_CONTROLLER_AXIS_LEFTX, 0)), Evs{});

    // The next controller in the slot starts with nothing held: an update
    // that changes nothing reports nothing, and up is pressed afresh.
    const SDL_JoystickID new_pad = plug();
    EXPECT_EQ(feed(axis_event(new_pad, SDL_CONTROLLER_AXIS_LEFTX, 0)), Evs{});
    EXPECT_EQ(feed(axis_event(new_pad, SDL_CONTROLLER_AXIS_LEFTY, 0)), Evs{});
    // If up were still held from the old controller, this press would be silent, as a second
    // source of a held direction is.
    EXPECT_EQ(feed(button_event(new_pad, SDL_CONTROLLER_BUTTON_DPAD_UP, true)), Evs({{0, UP, true}}));
}

// A null event or output array is refused before anything is read or
// changed: the d-pad press refused here is reported when it comes again.
TEST_F(CoopPads, NullArgumentsGiveNothingAndChangeNothing)
{
    const SDL_JoystickID pad = plug();
    const SDL_Event press = button_event(pad, SDL_CONTROLLER_BUTTON_DPAD_UP, true);
    HXCoopPadEv out[2] = {{-7, 0x5A5A, true}, {-7, 0x5A5A, true}};
    for (int32_t max : {2, 0}) {
        SCOPED_TRACE(max);
        EXPECT_EQ(hx_coop_pad_events(nullptr, out, max), 0);
        EXPECT_EQ(hx_coop_pad_events(&press, nullptr, max), 0);
    }
    EXPECT_EQ(out[0], (HXCoopPadEv{-7, 0x5A5A, true}));
    EXPECT_EQ(feed(press), Evs({{0, UP, true}}));
}

// A runtime that restarts SDL resets the slots before SDL_Quit, as the
// header asks, while SDL is down, or once it runs again; each way the
// controllers that arrive next take the slots from player 1, and the old
// ids give nothing.
TEST_F(CoopPads, AfterAResetARestartedSdlsControllersTakeTheSlotsAgain)
{
    enum When { BEFORE_QUIT, WHILE_DOWN, AFTER_INIT };
    for (const When when : {BEFORE_QUIT, WHILE_DOWN, AFTER_INIT}) {
        SCOPED_TRACE(testing::Message() << "reset at step " << when);
        const SDL_JoystickID old_ids[] = {plug(), plug(), plug()};
        feed(button_event(old_ids[0], SDL_CONTROLLER_BUTTON_DPAD_LEFT, true));
        testing::internal::CaptureStderr();
        if (when == BEFORE_QUIT) {
            hx_coop_pads_reset();
            for (SDL_JoystickID id : old_ids) EXPECT_EQ(SDL_GameControllerFromInstanceID(id), nullptr);
        }
        SDL_Quit();
        if (when == WHILE_DOWN) hx_coop_pads_reset();
        ASSERT_EQ(SDL_Init(SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
        if (when == AFTER_INIT) hx_coop_pads_reset();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

        const int index = attach();
        EXPECT_EQ(added_message(index), player_message(1));
        const SDL_JoystickID new_id = attached_.back();
        for (SDL_JoystickID id : old_ids) ASSERT_NE(new_id, id) << "SDL gave an instance id twice";
        EXPECT_EQ(added_message(attach()), player_message(2));
        // the new controller in slot 0 starts with no direction held
        EXPECT_EQ(feed(button_event(new_id, SDL_CONTROLLER_BUTTON_DPAD_RIGHT, true)), Evs({{0, RIGHT, true}}));
        EXPECT_EQ(feed(button_event(old_ids[2], SDL_CONTROLLER_BUTTON_A, true)), Evs{});
        unplug_all();
    }
}

TEST(CoopVersion, TheLibrarysVersionIsTheHeadersAndTheProjects)
{
    const std::string header = std::to_string(HX_COOP_VERSION_MAJOR) + "." + std::to_string(HX_COOP_VERSION_MINOR) +
                               "." + std::to_string(HX_COOP_VERSION_PATCH);
    EXPECT_EQ(hx_coop_version(), header);
    EXPECT_EQ(header, HX_PROJECT_VERSION);
}

}  // namespace
