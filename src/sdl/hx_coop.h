// hx_coop: co-op input for the Halcyra runtime, up to three local players.
//
// Players are numbered 0 to HX_COOP_MAX - 1 in every function, array and
// record here; only the messages meant for people count from 1
// ("player 1" is index 0).
//
// Keyboard: the runtime decides which keys belong to the second and third
// player and which button-word bits each stands for, and reports every
// key-down and key-up of those keys through hx_coop_key. The module keeps
// two words per player: hx_coop_held follows the keys exactly, while
// hx_coop_press only gains bits, so a short tap between two frames is not
// lost. Taking the presses (reading and clearing hx_coop_press) is the
// runtime's business; the module clears them only in hx_coop_set_players.
//
// Game controllers: each controller that arrives takes the lowest free of
// HX_COOP_MAX slots, and slot i belongs to player i. hx_coop_pad_events
// turns a controller's buttons, d-pad and left stick into press and release
// events of button-word bits and hands them back; the module keeps no
// per-player input words for controllers. The stick counts as pushed in a
// direction only beyond 16000 (strictly), and the d-pad and the stick are
// combined, so a direction is released only when neither holds it.
//
// Threads: hx_coop_press is the only atomic state, three lock-free 16-bit
// atomics that hx_coop_key sets with relaxed fetch-or and
// hx_coop_set_players clears with relaxed stores, so one thread may feed
// keys while another takes presses (for example with exchange(0)). Every
// other global is plain and unlocked: touch each from one thread at a time.
// The three controller calls belong on the thread that handles SDL's
// events. g_hx_exec_obj is per thread.
//
// SDL: the caller initialises SDL's game-controller subsystem before the
// first hx_coop_pad_added; the module never initialises or shuts down SDL.
// Controllers are opened by hx_coop_pad_added and closed by
// hx_coop_pad_removed, or all at once by hx_coop_pads_reset for a runtime
// that restarts SDL; the module closes none at exit. This header uses no
// SDL type: events come as untyped pointers and ids as plain integers.
//
// Messages go to the standard error stream, one line each, starting
// "hx_coop: ", unless the runtime takes them with hx_coop_set_log.
//
// Linking: a static library by default (its users get HX_COOP_STATIC
// defined by the CMake package or pkg-config); built with
// BUILD_SHARED_LIBS=ON it is a shared library that exports exactly what
// HX_COOP_API marks below.
//
// Languages: C++17 or later (the CMake package's target says so, and
// raises a consumer's C++ standard to it), unlike hx_keymap.h: hx_coop_press
// is made of std::atomic, which C code cannot share, and HX_COOP_MAX and
// g_hx_exec_obj are inline variables, defined here for every file alike.
#pragma once

#if !defined(__cplusplus) || (defined(_MSVC_LANG) ? _MSVC_LANG : __cplusplus) < 201703L
#error "hx_coop.h needs C++17 or later"
#endif

#include <atomic>
#include <cstdint>

// ---- version: the project's version (CMakeLists.txt's project() checks
// that these match it) ----
#define HX_COOP_VERSION_MAJOR 0
#define HX_COOP_VERSION_MINOR 1
#define HX_COOP_VERSION_PATCH 0

#if defined(HX_COOP_STATIC)
#define HX_COOP_API
#elif defined(_WIN32)
#ifdef HX_COOP_BUILDING
#define HX_COOP_API __declspec(dllexport)
#else
#define HX_COOP_API __declspec(dllimport)
#endif
#else
#define HX_COOP_API __attribute__((visibility("default")))
#endif

// Number of players, and of controller slots and per-player elements.
inline constexpr int32_t HX_COOP_MAX = 3;

// One player's state, kept here for the runtime; only `active` is read by
// the module (hx_coop_owner). The default record, `HXCoopPlayer{}`, has
// every field zero or false except `active` and `blink_prev`, which are
// 0xFFFF.
struct HXCoopPlayer {
    uint16_t keys = 0, edges = 0, prev = 0;
    uint16_t active = 0xFFFF;  // object this player controls; 0xFFFF for none
    uint16_t cam_x = 0, cam_y = 0;
    uint16_t cam_col2 = 0, cam_row2 = 0;
    bool cam_valid = false;
    bool cam_scanned = false;
    uint16_t blink_prev = 0xFFFF;
    uint16_t blink_cnt = 0;
};

// The player table, indexed by player.
struct HXCoop {
    HXCoopPlayer p[HX_COOP_MAX];
};

// One controller event: a press (`down` true) or release of `bits` for
// player `player`. A direction event carries one bit.
struct HXCoopPadEv {
    int32_t player;
    uint16_t bits;
    bool down;
};

static_assert(std::atomic<uint16_t>::is_always_lock_free,
              "hx_coop_press must be lock-free to be set from input threads");

// The player table; three default records at start.
extern HX_COOP_API HXCoop g_coop;
// Players taking part, 1 to HX_COOP_MAX; 1 at start. Change it only through
// hx_coop_set_players: hx_coop_owner relies on the range.
extern HX_COOP_API int32_t g_hx_coop_players;
// Index of the local player; 0 at start. Kept for the runtime, unused here.
extern HX_COOP_API int32_t g_hx_local_player;
// The current object of the calling thread; 0xFFFF (none) in every thread
// until that thread sets it. Kept for the runtime, unused here. Defined
// here with its constant initial value, so every file reads it directly:
// through an extern declaration, each read would first check for an
// initialiser in another file, a check GCC's UndefinedBehaviorSanitizer
// misreads as a null reference once the linker has relaxed the access. Not
// exported (a DLL cannot export a thread-local variable): the module never
// touches it, so it is the runtime's own.
inline thread_local uint16_t g_hx_exec_obj = 0xFFFF;
// Per player: the button-word bits of the keys held down now.
extern HX_COOP_API uint16_t hx_coop_held[HX_COOP_MAX];
// Per player: the button-word bits of key presses not yet taken.
extern HX_COOP_API std::atomic<uint16_t> hx_coop_press[HX_COOP_MAX];

// Sets the player count to `n`, clamped to 1..HX_COOP_MAX (0 and below
// give 1), and starts every player afresh: all HX_COOP_MAX records back to
// the default record, every held and press word 0. Leaves
// g_hx_local_player, g_hx_exec_obj and the controller slots alone. The
// module starts as this call with 1 leaves it.
HX_COOP_API void hx_coop_set_players(int32_t n);

// g_hx_coop_players.
HX_COOP_API int32_t hx_coop_players();

// The lowest player index below the player count whose record's `active`
// is `obj`, or -1. Only objects 0 to 5 can have an owner: any larger `obj`
// (0xFFFF, "none", among them) gives -1.
HX_COOP_API int32_t hx_coop_owner(uint16_t obj);

// Zeroes the held words of players 1 and 2, the keyboard players; player
// 0's held word and every press word stay as they are.
HX_COOP_API void hx_coop_clear_held();

// Reports one key event of a key the runtime gives to player 1 or 2, with
// the button-word bits that key stands for. A key-down sets `bits` in the
// player's held word and, unless it is an auto-repeat (`repeat`), in the
// player's press word; a key-up (whatever `repeat` says) clears them in the
// held word only. Any other player, or `bits` 0, changes nothing.
HX_COOP_API void hx_coop_key(int32_t player, uint16_t bits, bool down, bool repeat);

// Gives the joystick device `device_index` the lowest free slot and opens it
// as a game controller. A device that is not a game controller is ignored
// silently.
//
// Call it once per added device: with the `cdevice.which` of
// SDL_CONTROLLERDEVICEADDED (or the `jdevice.which` of SDL_JOYDEVICEADDED,
// which also comes for joysticks that are no game controller), never for
// both. SDL sends both for a game controller, with the same device index,
// and the module does not look for a slot that already holds the device: a
// second call for it takes a second slot and logs a second "-> player N".
// The controller's events go to the lower slot's player alone, and the
// other slot stays taken: a first hx_coop_pad_removed for its instance id
// frees the lower slot (the events then go to the other), a second the
// other.
// Writes one of
//   "hx_coop: controller 'NAME' -> player N"
//   "hx_coop: controller D ignored (three players already have pads)"
//   "hx_coop: cannot open controller D: SDL_ERROR"
// where the last two leave every slot as it was and the controller closed.
HX_COOP_API void hx_coop_pad_added(int32_t device_index);

// Closes the controller with joystick instance id `instance_id` (the
// `cdevice.which` of SDL_CONTROLLERDEVICEREMOVED) and frees its slot (the
// lowest, where two hold it), with
// "hx_coop: player N's controller removed". What it held is forgotten
// without release events. An id that no slot holds is ignored silently.
HX_COOP_API void hx_coop_pad_removed(int32_t instance_id);

// Translates one SDL event (`sdl_event` points to an SDL_Event) into at
// most two controller events, written to the front of `out`; returns how
// many were written. Any event type may be passed; only controller button
// and axis events of a controller that has a slot give events:
//   A 0x8000, B 0x4000, X 0x0080, Y 0x0040, BACK 0x2000, START 0x1000,
//   LEFTSHOULDER 0x0020, RIGHTSHOULDER 0x0010: one event each;
//   d-pad and left stick: up 0x0800, down 0x0400, left 0x0200,
//   right 0x0100, one event per direction that starts or stops, in that
//   order;
//   other buttons, the right stick and the triggers: none.
// At most `max` events are written; the rest are dropped for good, since
// the slot's direction state moves on all the same. Pass a `max` of 2 to
// lose none. Allocates nothing. A null `sdl_event` or `out` returns 0 and
// changes nothing, whatever `max` is.
HX_COOP_API int32_t hx_coop_pad_events(const void* sdl_event, HXCoopPadEv* out, int32_t max);

// Closes the controller of every slot and frees every slot, silently and
// without release events, so that the next hx_coop_pad_added takes slot 0
// again. For a runtime that shuts SDL's game-controller subsystem down and
// starts it again (SDL_Quit, then SDL_Init): SDL forgets its controllers
// and its device indexes start afresh, while the slots would keep the old
// controllers, refusing every new one. Call it before that shutdown, on
// the thread that handles SDL's events; called after it, it only forgets
// the controllers SDL has closed (it never touches a closed one), so it
// may also come once SDL runs again, before the first hx_coop_pad_added.
// Leaves the players, hx_coop_held and hx_coop_press alone.
HX_COOP_API void hx_coop_pads_reset();

// Receives one diagnostic: `line` is the whole message, byte for byte what
// would have gone to the standard error stream, its final '\n' included.
// It is valid only during the call.
typedef void (*HXCoopLogFn)(void* user, const char* line);

// Sends every later diagnostic of the module to `fn`, with `user` passed
// through, instead of the standard error stream; a null `fn` goes back to
// the standard error stream. `fn` is called on the thread that made the
// call that reports (hx_coop_pad_added or hx_coop_pad_removed, so the
// thread that handles SDL's events), before that call returns. Set it
// while no controller call runs, for example before the first one.
HX_COOP_API void hx_coop_set_log(HXCoopLogFn fn, void* user);

// The version of the library as it was built, "MAJOR.MINOR.PATCH": that of
// the HX_COOP_VERSION_* macros it was compiled with, which a program
// linked with a shared library of another release does not share. A
// static string, never null.
HX_COOP_API const char* hx_coop_version();
