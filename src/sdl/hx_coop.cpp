#include "hx_coop.h"

#include "hx_text.h"

#include <SDL.h>

#include <cstdarg>
#include <cstdio>
#include <iterator>
#include <string>

HXCoop g_coop;
int32_t g_hx_coop_players = 1;
int32_t g_hx_local_player = 0;
uint16_t hx_coop_held[HX_COOP_MAX] = {};
std::atomic<uint16_t> hx_coop_press[HX_COOP_MAX] = {};

namespace {

// Where diagnostics go: the runtime's function, or stderr while it is null.
HXCoopLogFn g_log_fn = nullptr;
void* g_log_user = nullptr;

// Formats one diagnostic line and hands it to the log function, or writes
// it to stderr.
HX_PRINTF(1, 2) void report(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    const std::string line = hx_internal::formatted_v(fmt, args);
    va_end(args);
    if (g_log_fn) {
        g_log_fn(g_log_user, line.c_str());
    } else {
        fputs(line.c_str(), stderr);
    }
}

// Objects 0 to 5 are the ones a player can control.
constexpr uint16_t MAX_OWNED_OBJ = 5;

// The keyboard serves the second and third player only.
bool is_keyboard_player(int32_t player)
{
    return player == 1 || player == 2;
}

// One controller slot; slot i belongs to player i.
struct Pad {
    SDL_GameController* gc = nullptr;  // null while the slot is free
    SDL_JoystickID id = -1;            // meaningful only while gc is set
    uint16_t dir = 0;                  // always dir_bits() between calls
    int16_t ax = 0, ay = 0;            // last left-stick values
    bool dpad[4] = {};                 // up, down, left, right held
};

Pad g_pads[HX_COOP_MAX];

// The direction bits in the order their events are written; index i also
// names d-pad flag i, as SDL's d-pad buttons come in the same order.
constexpr uint16_t kDirs[4] = {0x0800, 0x0400, 0x0200, 0x0100};

// The stick counts as pushed only strictly beyond this, in either sign.
constexpr int16_t dz = 16000;

// Button-word bits of SDL's controller buttons below the d-pad; 0 for none.
constexpr uint16_t kButtonBits[] = {
    0x8000,  // A
    0x4000,  // B
    0x0080,  // X
    0x0040,  // Y
    0x2000,  // BACK
    0,       // GUIDE
    0x1000,  // START
    0,       // LEFTSTICK
    0,       // RIGHTSTICK
    0x0020,  // LEFTSHOULDER
    0x0010,  // RIGHTSHOULDER
};
static_assert(std::size(kButtonBits) == SDL_CONTROLLER_BUTTON_DPAD_UP);

// The button-word bits of button `b`; 0 for the d-pad and every button
// that gives none.
uint16_t button_bits(uint8_t b)
{
    return b < std::size(kButtonBits) ? kButtonBits[b] : 0;
}

// The slot whose controller has instance id `id`, or -1.
int pad_index(SDL_JoystickID id)
{
    for (int i = 0; i < HX_COOP_MAX; ++i) {
        if (g_pads[i].gc && g_pads[i].id == id) return i;
    }
    return -1;
}

// The lowest slot without a controller, or -1.
int free_slot()
{
    for (int i = 0; i < HX_COOP_MAX; ++i) {
        if (!g_pads[i].gc) return i;
    }
    return -1;
}

// The directions that the slot's d-pad and left stick hold together.
uint16_t dir_bits(const Pad& pad)
{
    const bool held[4] = {
        pad.dpad[0] || pad.ay < -dz,
        pad.dpad[1] || pad.ay > dz,
        pad.dpad[2] || pad.ax < -dz,
        pad.dpad[3] || pad.ax > dz,
    };
    uint16_t dir = 0;
    for (int i = 0; i < 4; ++i) {
        if (held[i]) dir |= kDirs[i];
    }
    return dir;
}

// The caller's event array for one hx_coop_pad_events call.
struct Sink {
    HXCoopPadEv* out;
    int32_t max;
    int32_t count;
};

// Appends an event while there is room; past `max` the event is dropped.
void emit(Sink& sink, int32_t player, uint16_t bits, bool down)
{
    if (sink.count >= sink.max) return;
    sink.out[sink.count++] = {player, bits, down};
}

// Stores the slot's new direction set, then reports the directions that
// started or stopped; returns the number of events written.
int32_t update_dir(int slot, Sink& sink)
{
    Pad& pad = g_pads[slot];
    const uint16_t old_dir = pad.dir;
    pad.dir = dir_bits(pad);
    for (uint16_t bit : kDirs) {
        const bool was = old_dir & bit;
        const bool is = pad.dir & bit;
        if (was != is) emit(sink, slot, bit, is);
    }
    return sink.count;
}

// Reports a button of a controller that has a slot: its own bits, or the
// direction change its d-pad flag makes; returns the number written.
int32_t on_button(const SDL_ControllerButtonEvent& ev, Sink& sink)
{
    const int slot = pad_index(ev.which);
    if (slot < 0) return 0;
    const bool down = ev.type == SDL_CONTROLLERBUTTONDOWN;
    if (ev.button >= SDL_CONTROLLER_BUTTON_DPAD_UP && ev.button <= SDL_CONTROLLER_BUTTON_DPAD_RIGHT) {
        g_pads[slot].dpad[ev.button - SDL_CONTROLLER_BUTTON_DPAD_UP] = down;
        return update_dir(slot, sink);
    }
    const uint16_t bits = button_bits(ev.button);
    if (!bits) return 0;
    emit(sink, slot, bits, down);
    return sink.count;
}

// Reports the direction change that a move of the left stick makes on a
// controller that has a slot; returns the number written.
int32_t on_axis(const SDL_ControllerAxisEvent& ev, Sink& sink)
{
    const int slot = pad_index(ev.which);
    if (slot < 0) return 0;
    switch (ev.axis) {
    case SDL_CONTROLLER_AXIS_LEFTX: g_pads[slot].ax = ev.value; break;
    case SDL_CONTROLLER_AXIS_LEFTY: g_pads[slot].ay = ev.value; break;
    default: return 0;
    }
    return update_dir(slot, sink);
}

}  // namespace

void hx_coop_set_players(int32_t n)
{
    if (n > HX_COOP_MAX) n = HX_COOP_MAX;
    if (n < 1) n = 1;
    g_hx_coop_players = n;
    g_coop = HXCoop{};
    for (int i = 0; i < HX_COOP_MAX; ++i) {
        hx_coop_held[i] = 0;
        hx_coop_press[i].store(0, std::memory_order_relaxed);
    }
}

int32_t hx_coop_players()
{
    return g_hx_coop_players;
}

int32_t hx_coop_owner(uint16_t obj)
{
    if (obj > MAX_OWNED_OBJ) return -1;
    for (int32_t i = 0; i < g_hx_coop_players; ++i) {
        if (g_coop.p[i].active == obj) return i;
    }
    return -1;
}

void hx_coop_clear_held()
{
    hx_coop_held[1] = 0;
    hx_coop_held[2] = 0;
}

void hx_coop_key(int32_t player, uint16_t bits, bool down, bool repeat)
{
    if (!is_keyboard_player(player) || !bits) return;
    if (!down) {
        hx_coop_held[player] &= ~bits;
        return;
    }
    if (!repeat) hx_coop_press[player].fetch_or(bits, std::memory_order_relaxed);
    hx_coop_held[player] |= bits;
}

void hx_coop_pad_added(int32_t device_index)
{
    if (!SDL_IsGameController(device_index)) return;
    const int slot = free_slot();
    if (slot < 0) {
        report("hx_coop: controller %d ignored (three players already have pads)\n", device_index);
        return;
    }
    SDL_GameController* gc = SDL_GameControllerOpen(device_index);
    if (!gc) {
        report("hx_coop: cannot open controller %d: %s\n", device_index, SDL_GetError());
        return;
    }
    g_pads[slot] = {gc, SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(gc))};
    const char* name = SDL_GameControllerName(gc);
    report("hx_coop: controller '%s' -> player %d\n", name ? name : "(null)", slot + 1);
}

void hx_coop_pad_removed(int32_t instance_id)
{
    const int slot = pad_index(instance_id);
    if (slot < 0) return;
    SDL_GameControllerClose(g_pads[slot].gc);
    report("hx_coop: player %d's controller removed\n", slot + 1);
    g_pads[slot] = Pad{};
}

int32_t hx_coop_pad_events(const void* sdl_event, HXCoopPadEv* out, int32_t max)
{
    if (!sdl_event || !out) return 0;
    const SDL_Event& ev = *static_cast<const SDL_Event*>(sdl_event);
    Sink sink{out, max, 0};
    switch (ev.type) {
    case SDL_CONTROLLERBUTTONDOWN:
    case SDL_CONTROLLERBUTTONUP: return on_button(ev.cbutton, sink);
    case SDL_CONTROLLERAXISMOTION: return on_axis(ev.caxis, sink);
    default: return 0;
    }
}

void hx_coop_pads_reset()
{
    for (Pad& pad : g_pads) {
        // After SDL_Quit SDL has closed and freed every controller, and it
        // never gives an instance id twice: a slot whose id SDL no longer
        // knows holds a controller that is gone, not one to close.
        if (pad.gc && SDL_GameControllerFromInstanceID(pad.id) == pad.gc) SDL_GameControllerClose(pad.gc);
        pad = Pad{};
    }
}

void hx_coop_set_log(HXCoopLogFn fn, void* user)
{
    g_log_fn = fn;
    g_log_user = user;
}

// ---- version ----
#define HX_COOP_STRINGIFY_(x) #x
#define HX_COOP_STRINGIFY(x) HX_COOP_STRINGIFY_(x)

const char* hx_coop_version()
{
    return HX_COOP_STRINGIFY(HX_COOP_VERSION_MAJOR) "." HX_COOP_STRINGIFY(HX_COOP_VERSION_MINOR) "." HX_COOP_STRINGIFY(
        HX_COOP_VERSION_PATCH);
}
