#!/usr/bin/env python3
"""The keymap editor driven as a person drives it, in a real X window.

Each scenario starts its own Xvfb (with -displayfd, so parallel runs never
share a display), runs the editor binary with --keymap= a file in a fresh
temporary directory, finds its window, and drives it with xdotool: pointer
moves, clicks, wheel turns (buttons 4 and 5) and key presses. What it checks
comes from outside the editor: the bytes of the files it writes (compared
with what the keymap library writes, through e2e_keymap_tool), its exit
status and standard error, and pixels read back from screenshots.

Nothing waits a fixed time for the editor. Every wait polls for a condition
that the editor's response makes true (a pixel colour, a file, the end of
the process) and gives up after a bound that only a hung or broken editor
reaches.

Closing the window and dropping a file on it, which a window manager and a
file manager do, are done by e2e_x_tool (--xtool).

usage: editor_e2e.py SCENARIO --editor PATH --tool PATH --xtool PATH [--seed N]
"""

import argparse
import ctypes
import ctypes.util
import os
import random
import re
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TITLE = "Halcyra \u2014 Keymap Editor"
WIN_W, WIN_H = 820, 620
LIST_Y, ROW_H, VISIBLE_ROWS = 70, 14, 35
BUTTON_Y, BUTTON_H = 560, 32
BUTTONS = {"save": (16, 160), "reload": (186, 120), "reset": (316, 180), "quit": (714, 90)}
DEFAULT_ROWS = 46
UNSAVED_LINE = "[keymap_editor] Quit with unsaved changes.\n"

CLEAR = (20, 24, 32)
ROW_EVEN, ROW_ODD = (20, 24, 31), (25, 29, 38)
ROW_HOVERED, ROW_SELECTED = (42, 48, 64), (64, 32, 48)
BUTTON_PLAIN, BUTTON_HOVERED = (48, 72, 120), (72, 120, 176)
STATUS_BAR = (32, 38, 50)
TEXT_MODIFIED, TEXT_SELECTED, TEXT_DIRTY_FILE_LINE = (0x88, 0xFF, 0x88), (0xFF, 0xFF, 0x66), (0xFF, 0xCC, 0x44)
CURSOR_MARKER = (0xFF, 0xCC, 0x44)
STATUS_TEXT = (0xCC, 0xCC, 0xAA)
FILE_LINE = (0xAA, 0xAA, 0xCC)
SHARED_MARK = (0xFF, 0xCC, 0x44)
SCROLL_THUMB = (0x60, 0x88, 0xC0)
HELP_PANEL = (0x1C, 0x22, 0x30)

XTOOL = None  # e2e_x_tool, from --xtool

# Long enough for a slow sanitizer build on a busy machine; only a hung or
# broken editor waits this long.
PATIENCE = 30.0


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def wait_for(what, condition, alive=None):
    """Polls condition() until it gives a true value, which it returns."""
    deadline = time.monotonic() + PATIENCE
    while True:
        result = condition()
        if result:
            return result
        if alive is not None:
            alive()
        if time.monotonic() > deadline:
            raise Failure("gave up waiting for " + what)
        time.sleep(0.02)


class XImage(ctypes.Structure):
    # the leading fields of Xlib's XImage, up to the colour masks
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int),
                ("red_mask", ctypes.c_ulong), ("green_mask", ctypes.c_ulong), ("blue_mask", ctypes.c_ulong)]


X_ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)


class Grabber:
    """Reads a window's pixels as xwd and import do (XGetImage), over one
    connection kept open: a screenshot costs milliseconds, not a process."""

    def __init__(self, display):
        self.x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XGetImage.restype = ctypes.POINTER(XImage)
        self.x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                       ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        self.x11.XDestroyImage.argtypes = [ctypes.POINTER(XImage)]
        self.x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        # Xlib's own handler ends the process on an error, such as the
        # window being gone; this one lets XGetImage return null instead.
        self.on_error = X_ERROR_HANDLER(lambda display, event: 0)
        self.x11.XSetErrorHandler(self.on_error)
        self.dpy = self.x11.XOpenDisplay(display.encode())
        check(self.dpy, "cannot connect to the X server " + display)

    def close(self):
        self.x11.XCloseDisplay(self.dpy)

    def grab(self, window, width, height):
        ZPIXMAP, ALL_PLANES = 2, 0xFFFFFFFFFFFFFFFF
        image = self.x11.XGetImage(self.dpy, window, 0, 0, width, height, ALL_PLANES, ZPIXMAP)
        check(bool(image), "cannot read the window's pixels")
        try:
            im = image.contents
            check(im.bits_per_pixel == 32 and im.byte_order == 0
                  and (im.red_mask, im.green_mask, im.blue_mask) == (0xFF0000, 0xFF00, 0xFF),
                  "unexpected pixel layout: %d bits, byte order %d" % (im.bits_per_pixel, im.byte_order))
            data = ctypes.string_at(im.data, im.bytes_per_line * height)
            rows = []
            for y in range(height):
                row = data[y * im.bytes_per_line:y * im.bytes_per_line + 4 * width]
                # least significant byte first: blue, green, red, unused
                rgb = bytearray(3 * width)
                rgb[0::3], rgb[1::3], rgb[2::3] = row[2::4], row[1::4], row[0::4]
                rows.append(bytes(rgb))
            return Screenshot(width, height, b"".join(rows))
        finally:
            self.x11.XDestroyImage(image)


class Screenshot:
    def __init__(self, width, height, rgb):
        self.width, self.height, self.pixels = width, height, rgb

    def at(self, x, y):
        i = 3 * (y * self.width + x)
        return tuple(self.pixels[i:i + 3])

    def reduced(self, scale):
        """The screenshot with one pixel of each scale x scale block."""
        rows = [self.pixels[3 * self.width * y:3 * self.width * (y + 1)] for y in range(0, self.height, scale)]
        rgb = b"".join(b"".join(row[3 * x:3 * x + 3] for x in range(0, self.width, scale)) for row in rows)
        return Screenshot(self.width // scale, self.height // scale, rgb)

    def has_colour(self, colour, x0, y0, x1, y1):
        """Whether any pixel of the box [x0, x1) x [y0, y1) has the colour."""
        return any(self.at(x, y) == colour for y in range(y0, y1) for x in range(x0, x1))


# Where Mesa's software GL driver, which serves every GL context on Xvfb, lies.
SWRAST_DRI = ["/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", "/usr/lib/aarch64-linux-gnu/dri/swrast_dri.so",
              "/usr/lib64/dri/swrast_dri.so", "/usr/lib/dri/swrast_dri.so"]


def leak_check_env(editor, env):
    """Environment that keeps LeakSanitizer, in an editor built with it, to
    the leaks of the editor's own code.

    Two kinds of report are not ours (lsan.supp names them): SDL's start-up
    leaves small buffers in libdbus and libX11. A third kind is no leak at
    all: SDL_Quit unloads Mesa's GL driver, and with it the globals that
    still point at a few of the driver's blocks, so those blocks look lost;
    loaded first, before the sanitizer runtime's check at exit, the driver
    stays in memory and its blocks stay reachable."""
    suppressions = "suppressions=" + os.path.join(HERE, "lsan.supp")
    extra = {"LSAN_OPTIONS": ":".join(filter(None, [env.get("LSAN_OPTIONS"), suppressions, "print_suppressions=0"]))}
    libs = subprocess.run(["ldd", editor], capture_output=True, text=True).stdout
    asan = re.search(r"^\s*libasan\.so\S*\s+=>\s+(\S+)", libs, re.M)
    if asan:
        driver = next((path for path in SWRAST_DRI if os.path.exists(path)), None)
        check(driver is not None, "Mesa's swrast_dri.so not found in " + ", ".join(SWRAST_DRI))
        # the sanitizer runtime must come first of all libraries
        extra["LD_PRELOAD"] = asan.group(1) + " " + driver
    return extra


def press(button):
    """xdotool commands for one press and release of a mouse button (its
    click command sleeps between the two, which slows a storm tenfold)."""
    return ["mousedown", button, "mouseup", button]


def die_with_parent():
    """Runs in a child before its program: the child gets SIGKILL when this
    script ends, also when a test timeout kills it, so no Xvfb or editor
    outlives its test."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None).prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


class Session:
    """One Xvfb and one editor in it; a context manager that ends both."""

    def __init__(self, editor, workdir, keymap, positional=False, args=(), scale=1):
        """Starts the editor with --keymap=KEYMAP, or with KEYMAP alone, and
        ARGS; SCALE is the whole number by which the window is expected to
        enlarge the frame. Coordinates given to and read from the session
        are the frame's."""
        self.workdir = workdir
        self.keymap = keymap
        self.keymap_arg = keymap if positional else "--keymap=" + keymap
        self.args = list(args)
        self.scale = scale
        self.xvfb = None
        self.editor = None
        self.grabber = None
        try:
            self._start_xvfb()
            self._start_editor(editor)
        except BaseException:
            self.__exit__()
            raise

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.grabber is not None:
            self.grabber.close()
        if self.editor is not None and self.editor.poll() is None:
            self.editor.kill()
            self.editor.wait()
        if self.xvfb is not None:
            # a terminated Xvfb removes its lock file and socket
            self.xvfb.terminate()
            self.xvfb.wait()
        if self.editor is not None:
            self.stderr_file.close()
        return False

    def _start_xvfb(self):
        read_fd, write_fd = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "%dx%dx24" % (1024 * self.scale, 768 * self.scale),
             "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=die_with_parent)
        os.close(write_fd)
        number = b""
        with os.fdopen(read_fd, "rb", buffering=0) as pipe:
            while not number.endswith(b"\n"):
                chunk = pipe.read(16)
                check(chunk, "Xvfb did not report its display")
                number += chunk
        self.env = dict(os.environ, DISPLAY=":" + number.decode().strip())

    def _start_editor(self, editor):
        # the pointer starts off the window, so that nothing is hovered
        self.xdo("mousemove", "0", "0")
        self.grabber = Grabber(self.env["DISPLAY"])
        env = dict(self.env, **leak_check_env(editor, self.env))
        self.stderr_path = os.path.join(self.workdir, "editor.stderr")
        self.stderr_file = open(self.stderr_path, "w+b")
        self.editor = subprocess.Popen([os.path.abspath(editor), self.keymap_arg, *self.args], cwd=self.workdir, env=env,
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=self.stderr_file, preexec_fn=die_with_parent)
        try:
            self.window = wait_for("the editor's first frame", self._find_drawn_window, alive=self.assert_running)
        except Failure as failure:
            raise Failure("%s; the editor's standard error so far:\n%s" % (failure, self.stderr()))
        name = subprocess.run(["xdotool", "getwindowname", self.window], env=self.env,
                              capture_output=True, check=True).stdout
        check(name == (TITLE + "\n").encode(), "window title is %r" % name)
        # window managers show _NET_WM_NAME, which X11 only gets in UTF-8
        net_name = subprocess.run(["xprop", "-id", self.window, "_NET_WM_NAME"], env=self.env,
                                  capture_output=True, check=True).stdout
        check(net_name == ('_NET_WM_NAME(UTF8_STRING) = "%s"\n' % TITLE).encode(), "_NET_WM_NAME is %r" % net_name)
        geometry = self.xdo_output("getwindowgeometry", "--shell", self.window)
        values = dict(line.split("=", 1) for line in geometry.split())
        check((int(values["WIDTH"]), int(values["HEIGHT"])) == (WIN_W * self.scale, WIN_H * self.scale),
              "window is %sx%s" % (values["WIDTH"], values["HEIGHT"]))
        self.origin = (int(values["X"]), int(values["Y"]))

    def _find_drawn_window(self):
        # found by its class, the program's name: xdotool cannot match the
        # UTF-8 title in its own "C" locale; the title is checked byte for
        # byte once the window is found. SDL may show a first window and put
        # another in its place when the renderer wants OpenGL: the one that
        # stays is the one the first frame is drawn in.
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--class", "halcyra_keymap_editor"],
                               env=self.env, capture_output=True, text=True)
        for window in found.stdout.split() if found.returncode == 0 else []:
            try:
                if self.grabber.grab(int(window), WIN_W * self.scale, WIN_H * self.scale).at(810, 8) == CLEAR:
                    return window
            except Failure:  # gone since the search
                pass
        return None

    def stderr(self):
        self.stderr_file.flush()
        with open(self.stderr_path, "r", encoding="utf-8", errors="replace") as f:
            return f.read()

    def assert_running(self):
        if self.editor.poll() is not None:
            raise Failure("the editor ended with status %d; its standard error:\n%s"
                          % (self.editor.returncode, self.stderr()))

    def xdo(self, *args):
        subprocess.run(["xdotool", *args], env=self.env, check=True, stdout=subprocess.DEVNULL, timeout=120)

    def xdo_output(self, *args):
        return subprocess.run(["xdotool", *args], env=self.env, check=True, capture_output=True, text=True,
                              timeout=60).stdout

    def screen(self, x, y):
        """Root-window coordinates of frame point (x, y)."""
        return str(self.origin[0] + x * self.scale), str(self.origin[1] + y * self.scale)

    def move(self, x, y):
        self.xdo("mousemove", *self.screen(x, y))

    def click(self, x, y):
        self.xdo("mousemove", *self.screen(x, y), *press("1"))

    def wheel(self, x, y, notches):
        """Turns the wheel over (x, y): positive notches scroll down."""
        self.xdo("mousemove", *self.screen(x, y), *press("5" if notches > 0 else "4") * abs(notches))

    def key(self, *keys):
        self.xdo("key", *keys)

    def close_window(self):
        """The window's close button, as a window manager passes it on."""
        subprocess.run([XTOOL, "close", self.window], env=self.env, check=True, timeout=60)

    def drop(self, path):
        """The file at path dragged from a file manager onto the window."""
        subprocess.run([XTOOL, "drop", self.window, path], env=self.env, check=True, timeout=60)

    def shot(self):
        """The frame as the window shows it; a scaled window's pixels are
        read at the top left of each block."""
        shot = self.grabber.grab(int(self.window), WIN_W * self.scale, WIN_H * self.scale)
        return shot if self.scale == 1 else shot.reduced(self.scale)

    def window_shot(self):
        return self.grabber.grab(int(self.window), WIN_W * self.scale, WIN_H * self.scale)

    def wait_screen(self, what, condition):
        """Waits until condition(screenshot) holds; returns that screenshot."""
        def probe():
            shot = self.shot()
            return shot if condition(shot) else None
        return wait_for(what, probe, alive=self.assert_running)

    def wait_pixel(self, what, x, y, colour):
        return self.wait_screen("%s: %s at (%d, %d)" % (what, colour, x, y), lambda s: s.at(x, y) == colour)

    def wait_exit(self):
        try:
            return self.editor.wait(timeout=PATIENCE)
        except subprocess.TimeoutExpired:
            raise Failure("the editor did not end")

    def quit(self):
        """Ctrl+Q, then checks a clean end; returns the standard error."""
        self.key("ctrl+q")
        status = self.wait_exit()
        err = self.stderr()
        check(status == 0, "exit status %d after Ctrl+Q; standard error:\n%s" % (status, err))
        return err


# ---- what the keymap library says ----

class Tool:
    def __init__(self, path):
        self.path = path

    def write_defaults(self, path):
        subprocess.run([self.path, "defaults", path], check=True, timeout=60)

    def load(self, path):
        """Loads path with the library: (entries as tuples, its stderr)."""
        done = subprocess.run([self.path, "dump", path], check=True, capture_output=True, text=True, timeout=60)
        entries = [tuple(line.split("\t")) for line in done.stdout.splitlines()]
        return entries, done.stderr


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def row_y(view_index):
    """A y inside the row shown at view_index (0 = top of the list)."""
    return LIST_Y + view_index * ROW_H + ROW_H // 2


def button_point(name):
    x, w = BUTTONS[name]
    return x + w // 2, BUTTON_Y + 4


def replace_line(content, old_line, new_line):
    old, new = (old_line + "\n").encode(), (new_line + "\n").encode()
    check(content.count(old) == 1, "expected exactly one line %r in the defaults" % old_line)
    return content.replace(old, new)


def wait_for_file(session, path):
    return wait_for("the saved file " + path, lambda: os.path.exists(path), alive=session.assert_running)


# ---- scenarios ----

def scenario_rebind_and_save(args, tmp, tool):
    """Click the row UP, press F7, Ctrl+S: exactly that line changes."""
    cfg = os.path.join(tmp, "keymap.cfg")
    tool.write_defaults(cfg)
    defaults = read_bytes(cfg)
    with Session(args.editor, tmp, cfg) as s:
        # Between the Reset Defaults and Quit buttons lies where row 36
        # would be without the scrolling list; out of view, it must take
        # neither the click nor the key.
        s.click(600, BUTTON_Y + 15)
        s.key("k")
        s.click(100, row_y(2))
        s.wait_pixel("row UP waiting for a key", 700, row_y(2), ROW_SELECTED)
        s.key("F7")
        s.wait_screen("row UP rebound and marked modified",
                      lambda shot: shot.at(700, row_y(2)) != ROW_SELECTED
                      and shot.has_colour(TEXT_MODIFIED, 24, LIST_Y + 2 * ROW_H, 400, LIST_Y + 3 * ROW_H))
        s.key("ctrl+s")
        wait_for("the file to change", lambda: read_bytes(cfg) != defaults, alive=s.assert_running)
        expected = replace_line(defaults, "UP         UP         key=0x800", "UP         F7         key=0x800")
        check(read_bytes(cfg) == expected, "saved file differs from the defaults with UP bound to F7:\n%s"
              % read_bytes(cfg).decode(errors="replace"))
        err = s.quit()
        check(UNSAVED_LINE not in err, "unsaved-changes line printed after a save:\n" + err)


def scenario_scroll_to_last_row(args, tmp, tool):
    """The last default row, below the first view, is reached by the wheel."""
    cfg = os.path.join(tmp, "keymap.cfg")
    defaults_file = os.path.join(tmp, "defaults.cfg")
    tool.write_defaults(defaults_file)
    with Session(args.editor, tmp, cfg) as s:
        last = VISIBLE_ROWS - 1
        # Scrolled to its end, the list shows its last row at the bottom of
        # the view; that row is odd (45), where the unscrolled view shows
        # row 34, which is even.
        s.wheel(400, row_y(10), 6)
        # The wheel's events are all handled once the hover follows the
        # pointer's next move.
        s.move(500, row_y(5))
        shot = s.wait_screen("the hover following the pointer after the wheel",
                             lambda shot: shot.at(700, row_y(5)) == ROW_HOVERED
                             and shot.at(700, row_y(10)) != ROW_HOVERED)
        check(shot.at(700, row_y(last)) == ROW_ODD and shot.at(700, row_y(last - 1)) == ROW_EVEN,
              "the list is not scrolled to its end")
        s.click(100, row_y(last))
        s.wait_pixel("the last row waiting for a key", 700, row_y(last) - 5, ROW_SELECTED)
        s.key("z")
        s.wait_screen("the last row rebound",
                      lambda shot: shot.has_colour(TEXT_MODIFIED, 24, row_y(last) - 4, 400, row_y(last) + 5))
        s.key("ctrl+s")
        wait_for_file(s, cfg)
        expected = replace_line(read_bytes(defaults_file), "CAPSLOCK   CAPSLOCK   key=0x2000",
                                "CAPSLOCK   z          key=0x2000")
        check(read_bytes(cfg) == expected, "saved file differs from the defaults with CAPSLOCK bound to z:\n%s"
              % read_bytes(cfg).decode(errors="replace"))
        s.quit()


def scenario_reset_defaults(args, tmp, tool):
    """A file of three rows, Reset Defaults, Save: the library's 46 defaults,
    and the file, whose actions JUMP and FIRE the defaults lack, kept whole
    as a backup that the standard error stream names."""
    cfg = os.path.join(tmp, "keymap.cfg")
    with open(cfg, "w") as f:
        f.write("JUMP SPACE key=0x8000\nFIRE a key=0x10 spec=0x917C\nLEFT F1\n")
    defaults_file = os.path.join(tmp, "defaults.cfg")
    tool.write_defaults(defaults_file)
    with Session(args.editor, tmp, cfg) as s:
        # three rows: the fourth place of the list is empty
        check(s.shot().at(700, row_y(3)) == CLEAR, "more than the file's three rows are shown")
        original = read_bytes(cfg)
        s.click(*button_point("reset"))
        # Reset marks every row modified and the keymap unsaved, and leaves
        # the file alone until the save.
        s.wait_screen("the 46 default rows, modified and unsaved",
                      lambda shot: shot.at(700, row_y(20)) == ROW_EVEN
                      and shot.has_colour(TEXT_MODIFIED, 24, row_y(20) - 4, 400, row_y(20) + 5)
                      and shot.has_colour(TEXT_DIRTY_FILE_LINE, 16, 30, 500, 38))
        check(read_bytes(cfg) == original, "Reset Defaults wrote the file")
        s.key("ctrl+s")
        wait_for("the file to be rewritten", lambda: read_bytes(cfg) != original, alive=s.assert_running)
        check(read_bytes(cfg) == read_bytes(defaults_file), "saved file differs from the library's defaults:\n%s"
              % read_bytes(cfg).decode(errors="replace"))
        err = s.quit()
        check(UNSAVED_LINE not in err, "unsaved-changes line printed after a save:\n" + err)
        check(read_bytes(cfg + ".bak") == original, "the backup is not the file as it was")
        check("hx_keymap_save: the old '%s' is kept as '%s.bak'\n" % (cfg, cfg) in err,
              "the backup is not named on the standard error stream:\n" + err)


def scenario_sigterm_unsaved(args, tmp, tool):
    """SIGTERM with a rebound row: the unsaved-changes line, status 0, no file."""
    cfg = os.path.join(tmp, "keymap.cfg")
    with Session(args.editor, tmp, cfg) as s:
        s.click(100, row_y(0))
        s.wait_pixel("row LEFT waiting for a key", 700, row_y(0), ROW_SELECTED)
        s.key("Shift_L")
        s.wait_screen("the file line showing unsaved changes",
                      lambda shot: shot.has_colour(TEXT_DIRTY_FILE_LINE, 16, 30, 500, 38))
        s.editor.send_signal(signal.SIGTERM)
        status = s.wait_exit()
        err = s.stderr()
        check(status == 0, "exit status %d after SIGTERM; standard error:\n%s" % (status, err))
        check(err.count(UNSAVED_LINE) == 1 and err.endswith(UNSAVED_LINE),
              "standard error does not end with the unsaved-changes line:\n" + err)
        check(not os.path.exists(cfg), "the editor wrote the file without being asked")


def scenario_screen_pixels(args, tmp, tool):
    """Colours read back from the screen: rows, hover, selection, buttons."""
    cfg = os.path.join(tmp, "keymap.cfg")
    with Session(args.editor, tmp, cfg) as s:
        shot = s.shot()
        # 680..720 lies right of every text of a row and left of the Quit button
        expected = {
            (810, 8): CLEAR,                                 # above the title
            (700, LIST_Y): ROW_EVEN,                         # row 0, top edge
            (700, LIST_Y + ROW_H - 1): ROW_EVEN,             # row 0, bottom edge
            (700, LIST_Y + ROW_H): ROW_ODD,                  # row 1
            (16, row_y(5)): ROW_ODD, (803, row_y(5)): ROW_ODD,   # row 5, both ends
            (15, row_y(5)): CLEAR, (804, row_y(5)): CLEAR,   # either side of the rows
            (700, row_y(VISIBLE_ROWS - 1)): ROW_EVEN,        # row 34, the last in view
            # Rows 35 on are not drawn over the band of the buttons: the
            # gaps between the buttons and below them stay clear.
            (600, BUTTON_Y + 1): CLEAR, (600, BUTTON_Y + 15): CLEAR, (600, 600): CLEAR,
            (180, BUTTON_Y + 15): CLEAR,
            (20, BUTTON_Y + 5): BUTTON_PLAIN,                # Save, inside its outline
            (5, 606): STATUS_BAR, (819, 619): STATUS_BAR,    # the status bar's corners
            (5, 603): CLEAR,                                 # just above it
        }
        for (x, y), colour in expected.items():
            check(shot.at(x, y) == colour, "pixel (%d, %d) is %s, expected %s" % (x, y, shot.at(x, y), colour))

        s.move(500, row_y(3))
        shot = s.wait_pixel("row 3 hovered", 700, row_y(3), ROW_HOVERED)
        check(shot.at(700, row_y(2)) == ROW_EVEN and shot.at(700, row_y(4)) == ROW_EVEN,
              "rows next to the hovered one are not plain")
        s.move(20, BUTTON_Y + 5)
        shot = s.wait_pixel("Save hovered", 20, BUTTON_Y + 5, BUTTON_HOVERED)
        check(shot.at(700, row_y(3)) == ROW_ODD, "row 3 still hovered with the pointer on a button")

        s.click(500, row_y(7))
        s.move(500, row_y(9))
        shot = s.wait_pixel("row 9 hovered while row 7 waits", 700, row_y(9), ROW_HOVERED)
        check(shot.at(700, row_y(7)) == ROW_SELECTED, "row 7 does not show the selected colour")
        check(shot.has_colour(TEXT_SELECTED, 24, LIST_Y + 7 * ROW_H, 400, LIST_Y + 8 * ROW_H),
              "row 7 has no text in the selected text colour")
        # hovered and selected at once: selected wins
        s.move(500, row_y(7) + 1)
        s.wait_pixel("row 9 plain again", 700, row_y(9), ROW_ODD)
        check(s.shot().at(700, row_y(7)) == ROW_SELECTED, "hovered selected row lost the selected colour")
        # Escape ends the wait, so that Ctrl+Q binds nothing and quits
        s.key("Escape")
        s.quit()


def scenario_keyboard_only(args, tmp, tool):
    """Two rows rebound and saved with the keyboard alone; then the mouse,
    moved over the rows, takes over from the keyboard cursor."""
    cfg = os.path.join(tmp, "keymap.cfg")
    tool.write_defaults(cfg)
    defaults = read_bytes(cfg)
    last = VISIBLE_ROWS - 1
    with Session(args.editor, tmp, cfg) as s:
        # the pointer rests off the window: the first Down shows the cursor
        # on the first row, the next ones move it
        s.key("Down")
        s.wait_pixel("the cursor on row LEFT", 700, row_y(0), ROW_HOVERED)
        s.key("Down", "Down")
        shot = s.wait_pixel("the cursor on row UP", 700, row_y(2), ROW_HOVERED)
        check(shot.at(700, row_y(0)) == ROW_EVEN, "row LEFT still shows the cursor")
        s.key("Return")
        s.wait_pixel("row UP waiting for a key", 700, row_y(2), ROW_SELECTED)
        s.key("F7")
        s.wait_screen("row UP rebound, the cursor still on it",
                      lambda shot: shot.at(700, row_y(2)) == ROW_HOVERED
                      and shot.has_colour(TEXT_MODIFIED, 24, LIST_Y + 2 * ROW_H, 400, LIST_Y + 3 * ROW_H))
        # End takes the cursor to the last row and the list to its end
        s.key("End")
        s.wait_pixel("the cursor on the last row", 700, row_y(last), ROW_HOVERED)
        s.key("KP_Enter")
        s.wait_pixel("the last row waiting for a key", 700, row_y(last), ROW_SELECTED)
        s.key("z")
        s.wait_screen("the last row rebound",
                      lambda shot: shot.at(700, row_y(last)) == ROW_HOVERED
                      and shot.has_colour(TEXT_MODIFIED, 24, row_y(last) - 4, 400, row_y(last) + 5))
        s.key("ctrl+s")
        wait_for("the file to change", lambda: read_bytes(cfg) != defaults, alive=s.assert_running)
        expected = replace_line(defaults, "UP         UP         key=0x800", "UP         F7         key=0x800")
        expected = replace_line(expected, "CAPSLOCK   CAPSLOCK   key=0x2000", "CAPSLOCK   z          key=0x2000")
        check(read_bytes(cfg) == expected, "saved file differs from the defaults with UP bound to F7 and CAPSLOCK "
              "to z:\n%s" % read_bytes(cfg).decode(errors="replace"))
        s.move(500, row_y(10))
        shot = s.wait_pixel("the hover following the mouse", 700, row_y(10), ROW_HOVERED)
        check(shot.at(700, row_y(last)) == ROW_ODD, "the cursor still shows after the mouse moved over the rows")
        err = s.quit()
        check(UNSAVED_LINE not in err, "unsaved-changes line printed after a save:\n" + err)


def read_font():
    """The editor's 95 glyphs, 8 row bytes each, from its font header."""
    with open(os.path.join(HERE, "..", "..", "src", "sdl", "keymap_editor", "font_8x8.h")) as f:
        rows = re.findall(r"^\s*\{((?:0x[0-9A-F]{2}, ){7}0x[0-9A-F]{2})\},", f.read(), re.M)
    check(len(rows) == 95, "font_8x8.h holds %d glyphs" % len(rows))
    return [[int(b, 16) for b in row.split(", ")] for row in rows]


FONT = read_font()


def read_marks():
    """The status bar's warning and failure markers, 8 row bytes each, from
    the editor's drawing."""
    with open(os.path.join(HERE, "..", "..", "src", "sdl", "keymap_editor", "editor_draw.cpp")) as f:
        source = f.read()
    marks = {}
    for kind in ("warning", "failure"):
        found = re.search(r"k%sMarkBits\[CHAR_H\] = \{([^}]*)\}" % kind.capitalize(), source)
        check(found, "editor_draw.cpp has no %s marker" % kind)
        marks[kind] = [int(b, 16) for b in found.group(1).split(", ")]
    return marks


MARKS = read_marks()
MARK_X = 4
STATUS_COLOURS = {"info": STATUS_TEXT, "warning": (0xFF, 0xAA, 0x33), "failure": (0xFF, 0x66, 0x66)}


def line_shows(shot, top, text, colour, background, mark=None):
    """Whether the line of text at y = top shows exactly `text` (ASCII that
    fits) from x = 16 in `colour`, on `background` up to the window's right
    edge, with the 8x8 `mark` (row bytes) left of it, in the same colour,
    when one is given."""
    for y in range(top, top + 8):
        for x in range(WIN_W):
            cell, column = divmod(x - 16, 8)
            lit = x >= 16 and cell < len(text) and FONT[ord(text[cell]) - 0x20][y - top] & (0x80 >> column)
            if mark is not None and MARK_X <= x < MARK_X + 8:
                lit = mark[y - top] & (0x80 >> (x - MARK_X))
            if shot.at(x, y) != (colour if lit else background):
                return False
    return True


def status_shows(shot, text, kind="info"):
    """Whether the status bar shows exactly `text` (ASCII that fits), from x = 16,
    as a status of its kind: "info", or "warning" and "failure" with their
    colour and marker."""
    return (line_shows(shot, 608, text, STATUS_COLOURS[kind], STATUS_BAR, MARKS.get(kind))
            and all(shot.at(x, y) == STATUS_BAR for y in (604, 605, 606, 607, 616, 617, 618, 619) for x in range(WIN_W)))


def file_line_shows(shot, path, rows, dirty):
    text = "File: %s%s   (%d entries)" % (path, "   *UNSAVED*" if dirty else "", rows)
    return line_shows(shot, 30, text, TEXT_DIRTY_FILE_LINE if dirty else FILE_LINE, CLEAR)


def cursor_row(shot):
    """The row in view that holds the keyboard cursor's marker, or None."""
    rows = [i for i in range(VISIBLE_ROWS) if shot.at(18, row_y(i)) == CURSOR_MARKER]
    check(len(rows) <= 1, "the cursor's marker shows on rows %s" % rows)
    return rows[0] if rows else None


def scenario_held_key(args, tmp, tool):
    """Down held: its repeats take the cursor down row after row; once a row
    waits, a held key binds it once and its repeats do nothing more."""
    cfg = os.path.join(tmp, "keymap.cfg")
    with Session(args.editor, tmp, cfg) as s:
        # the X server repeats a key held through XTEST as it does a real one
        s.xdo("keydown", "Down")
        try:
            shot = s.wait_screen("the cursor five rows down", lambda shot: (cursor_row(shot) or 0) >= 5)
        finally:
            s.xdo("keyup", "Down")
        check(shot.at(700, row_y(cursor_row(shot))) == ROW_HOVERED, "the cursor's row is not in the hover fill")
        s.key("Home")
        s.wait_screen("the cursor back on the first row", lambda shot: cursor_row(shot) == 0)
        s.key("Return")
        s.wait_pixel("row LEFT waiting for a key", 700, row_y(0), ROW_SELECTED)
        s.xdo("keydown", "Down")
        try:
            s.wait_screen("row LEFT bound to DOWN", lambda shot: shot.at(700, row_y(0)) == ROW_HOVERED
                          and shot.has_colour(TEXT_MODIFIED, 24, LIST_Y, 400, LIST_Y + ROW_H))
            # a held key repeats some 25 times a second after a delay of
            # some 660 ms: a second is long enough for the repeats to come
            time.sleep(1.0)
        finally:
            s.xdo("keyup", "Down")
        # the frame that shows the pointer's move onto the Quit button
        # shows every earlier event handled
        qx, qw = BUTTONS["quit"]
        s.move(qx + qw // 2, BUTTON_Y + 5)
        shot = s.wait_pixel("Quit hovered", qx + 3, BUTTON_Y + 3, BUTTON_HOVERED)
        check(cursor_row(shot) == 0, "the held key's repeats moved the cursor on from the row it bound")
        s.key("ctrl+s")
        wait_for_file(s, cfg)
        rows, _ = tool.load(cfg)
        check(rows[0][:2] == ("LEFT", "DOWN") and rows[1][:2] == ("RIGHT", "RIGHT"),
              "the saved file does not bind LEFT, and only LEFT, to DOWN: %s" % rows[:2])
        s.quit()


def scenario_utf16_status(args, tmp, tool):
    """A keymap saved as UTF-16 by a Windows text editor: its rows, and a
    status bar that names UTF-16 and what Save does; Save writes UTF-8 and
    keeps the original, and the file then reloads cleanly."""
    cfg = os.path.join(tmp, "keymap.cfg")
    text = "JUMP SPACE key=0x8000\r\nFIRE LCTRL\r\n"
    original = b"\xff\xfe" + text.encode("utf-16-le")
    with open(cfg, "wb") as f:
        f.write(original)
    with Session(args.editor, tmp, cfg) as s:
        shot = s.wait_screen("the UTF-16 status", lambda shot: status_shows(
            shot, "The file is UTF-16 text: Save writes it as UTF-8 and keeps the original as .bak.", "warning"))
        check(shot.at(700, row_y(2)) == CLEAR, "more than the file's two rows are shown")
        check(s.stderr() == "hx_keymap: '%s' is UTF-16 text; read as such\n"
              "hx_keymap: loaded 2 entries from '%s' (0 skipped)\n" % (cfg, cfg), "standard error:\n" + s.stderr())
        s.key("ctrl+s")
        wait_for("the save in UTF-8", lambda: read_bytes(cfg)[:2] != original[:2], alive=s.assert_running)
        check(read_bytes(cfg + ".bak") == original, "the backup is not the UTF-16 file as it was")
        rows, _ = tool.load(cfg)
        check([r[:2] for r in rows] == [("JUMP", "SPACE"), ("FIRE", "LCTRL")],
              "the saved file does not hold the two rows: %s" % rows)
        check(read_bytes(cfg).decode("utf-8").count("JUMP") == 1, "the saved file is not UTF-8")
        s.click(*button_point("reload"))
        s.wait_screen("the reload status", lambda shot: status_shows(shot, "Reloaded from %s (2 entries)." % cfg))
        s.quit()


# Keysyms that a person might press. None ends the editor and none locks
# the keyboard's state (no Caps, Num or Scroll Lock). No Ctrl key either:
# at the storm's pace SDL's X11 backend now and then loses a Ctrl key-up,
# after which every key comes with Ctrl held and a 'q' is Ctrl+Q.
STORM_KEYS = ([chr(c) for c in range(ord("a"), ord("z") + 1)] + [str(d) for d in range(10)]
              + ["F%d" % n for n in range(1, 13)]
              + ["Left", "Right", "Up", "Down", "Home", "End", "Prior", "Next", "Insert", "Delete",
                 "Escape", "Return", "Tab", "space", "BackSpace", "minus", "comma", "period", "slash",
                 "Shift_L", "Shift_R", "Alt_L", "KP_Add", "KP_Enter", "KP_0",
                 "KP_5", "KP_9", "KP_Multiply"])


def storm_point(rng):
    """A random point of the window off the Quit button, which is never
    touched, so that its hover colour marks the end of the storm."""
    qx, qw = BUTTONS["quit"]
    while True:
        x, y = rng.randrange(WIN_W), rng.randrange(WIN_H)
        if not (qx - 2 <= x < qx + qw + 2 and BUTTON_Y - 2 <= y < BUTTON_Y + BUTTON_H + 2):
            return x, y


def scenario_storm(args, tmp, tool):
    """Thousands of random clicks, wheel turns and keys, then Ctrl+S."""
    cfg = os.path.join(tmp, "keymap.cfg")
    defaults_file = os.path.join(tmp, "defaults.cfg")
    tool.write_defaults(defaults_file)
    expected_rows, _ = tool.load(defaults_file)
    rng = random.Random(args.seed)
    print("storm seed", args.seed)
    with Session(args.editor, tmp, cfg) as s:
        for _ in range(10):
            chain = []
            for _ in range(300):
                kind = rng.random()
                x, y = s.screen(*storm_point(rng))
                if kind < 0.35:
                    chain += ["mousemove", x, y, *press("1")]
                elif kind < 0.5:
                    chain += ["mousemove", x, y, *press(rng.choice(["4", "5"]))]
                elif kind < 0.6:
                    chain += ["mousemove", x, y]
                else:
                    chain += ["key", "--delay", "0", rng.choice(STORM_KEYS)]
            s.xdo(*chain)
            s.assert_running()
        # Every event of the storm is handled before the frame in which the
        # pointer's move onto the Quit button shows as its hover colour.
        qx, qw = BUTTONS["quit"]
        s.move(qx + qw // 2, BUTTON_Y + 5)
        s.wait_pixel("the end of the storm", qx + 3, BUTTON_Y + 3, BUTTON_HOVERED)

        if os.path.exists(cfg):
            os.remove(cfg)
        s.key("ctrl+s")
        wait_for_file(s, cfg)
        rows, err = tool.load(cfg)
        check("hx_keymap: loaded %d entries from '%s' (0 skipped)\n" % (len(rows), cfg) == err,
              "the library's load of the saved file reports:\n" + err)
        # Keys change, and Insert and Delete add and remove rows: every row
        # saved keeps the action and values of a default row.
        default_values = {(r[0], r[2], r[3]) for r in expected_rows}
        check(all((r[0], r[2], r[3]) in default_values for r in rows), "actions or values changed in the saved file")
        # The file is exactly what the writer makes of these entries.
        header = read_bytes(defaults_file).split(b"\n\n", 1)[0] + b"\n\n"
        lines = []
        for action, token, key_val, spec_off in rows:
            line = "%-10s %-10s" % (action, token)
            if int(key_val):
                line += " key=0x%X" % int(key_val)
            if int(spec_off):
                line += " spec=0x%X" % int(spec_off)
            lines.append(line + "\n")
        check(read_bytes(cfg) == header + "".join(lines).encode(), "the saved file is not in the writer's form")
        print("rows saved after the storm:", len(rows))
        err = s.quit()
        check(UNSAVED_LINE not in err, "unsaved-changes line printed after a save:\n" + err)


def marked(shot, view_row, key):
    """Whether the row shows the shared-key mark after its key's name: the
    mark's two rings light the first and last pixel of its fourth line."""
    x = 156 + 8 * (len(key) + 1)
    y = LIST_Y + view_row * ROW_H + 3 + 3
    return shot.at(x, y) == SHARED_MARK and shot.at(x + 7, y) == SHARED_MARK and shot.at(x + 1, y) != SHARED_MARK


def wait_status(s, text, kind="info"):
    return s.wait_screen("the status %r" % text, lambda shot: status_shows(shot, text, kind))


def scenario_shared_keys(args, tmp, tool):
    """Two rows of the file share SPACE: both carry the mark. A bind onto
    SPACE says who else holds it, and marks the third row too."""
    cfg = os.path.join(tmp, "keymap.cfg")
    with open(cfg, "w") as f:
        f.write("JUMP SPACE key=0x8000\nFIRE SPACE key=0x4000\nMAP m spec=0x10\n")
    with Session(args.editor, tmp, cfg) as s:
        shot = s.shot()
        check(marked(shot, 0, "SPACE") and marked(shot, 1, "SPACE"), "the rows sharing SPACE carry no mark")
        check(not marked(shot, 2, "m"), "the row MAP, alone on m, carries the mark")
        s.click(100, row_y(2))
        s.wait_pixel("row MAP waiting for a key", 700, row_y(2), ROW_SELECTED)
        s.key("space")
        shot = wait_status(s, "Bound 'MAP' -> SPACE. Shared with 'JUMP' and 1 more. Ctrl+T: give it m.")
        check(all(marked(shot, i, "SPACE") for i in range(3)), "not every row on SPACE carries the mark")
        # shared keys stay legal: the file is saved as bound
        s.key("ctrl+s")
        wait_for("the saved file", lambda: b"MAP        SPACE" in read_bytes(cfg), alive=s.assert_running)
        # the remedy: JUMP takes the key MAP had
        s.key("ctrl+t")
        shot = wait_status(s, "Swapped: 'JUMP' -> m.")
        check(not marked(shot, 0, "m") and marked(shot, 1, "SPACE") and marked(shot, 2, "SPACE"),
              "the marks do not follow the swap")
        s.key("ctrl+s")
        wait_for("the swap saved", lambda: b"JUMP       m" in read_bytes(cfg), alive=s.assert_running)
        rows, _ = tool.load(cfg)
        check([r[:2] for r in rows] == [("JUMP", "m"), ("FIRE", "SPACE"), ("MAP", "SPACE")], "saved %r" % rows)
        s.quit()


def write_keymaps(tmp, name):
    """Writes a keymap of three rows as `name` and one of two rows as
    other.cfg; returns both paths."""
    cfg = os.path.join(tmp, name)
    other = os.path.join(tmp, "other.cfg")
    with open(cfg, "w") as f:
        f.write("JUMP SPACE key=0x8000\nFIRE LCTRL key=0x4000\nMAP m spec=0x10\n")
    with open(other, "w") as f:
        f.write("DUCK s\nDASH LSHIFT\n")
    return cfg, other


def bind(s, view_row, key):
    s.click(100, row_y(view_row))
    s.wait_pixel("row %d waiting for a key" % view_row, 700, row_y(view_row), ROW_SELECTED)
    s.key(key)
    s.wait_screen("row %d bound" % view_row, lambda shot: shot.at(700, row_y(view_row)) != ROW_SELECTED)


def scenario_unsaved_guard(args, tmp, tool):
    """With a rebound row, the first Reload, Reset Defaults, dropped file
    and Quit (button, Ctrl+Q, the window's close button) only warn; the
    same again goes on."""
    cfg, other = write_keymaps(tmp, "keymap.cfg")
    with Session(args.editor, tmp, cfg) as s:
        for first, again, warning, done in [
                (lambda: s.click(*button_point("reload")), lambda: s.key("ctrl+r"),
                 "Unsaved changes: Reload again to drop them.", "Reloaded from %s (3 entries)." % cfg),
                (lambda: s.key("ctrl+d"), lambda: s.click(*button_point("reset")),
                 "Unsaved changes: Reset Defaults again to drop them.", "Reset to built-in defaults (UNSAVED)."),
                (lambda: s.drop(other), lambda: s.drop(other),
                 "Unsaved changes: drop the file again to open it and drop them.", "Opened %s (2 entries)." % other)]:
            bind(s, 0, "k")
            first()
            wait_status(s, warning, "warning")
            s.assert_running()
            again()
            wait_status(s, done)
        check(read_bytes(cfg).startswith(b"JUMP SPACE"), "a command wrote the file")
    for first, again in [(lambda s: s.click(*button_point("quit")), lambda s: s.key("ctrl+q")),
                         (lambda s: s.key("ctrl+q"), lambda s: s.close_window()),
                         (lambda s: s.close_window(), lambda s: s.click(*button_point("quit")))]:
        with Session(args.editor, tmp, cfg) as s:
            bind(s, 1, "j")
            first(s)
            wait_status(s, "Unsaved changes: Quit again to drop them.", "warning")
            s.assert_running()
            again(s)
            status = s.wait_exit()
            err = s.stderr()
            check(status == 0, "exit status %d" % status)
            check(err.endswith(UNSAVED_LINE), "no unsaved-changes line at the end of:\n" + err)


def scenario_undo_redo(args, tmp, tool):
    """Three binds and a Reset Defaults, undone one by one back to the file
    as loaded (the file line clean again), then redone in part and saved."""
    cfg, _ = write_keymaps(tmp, "keymap.cfg")
    with Session(args.editor, tmp, cfg) as s:
        bind(s, 0, "a")
        bind(s, 1, "b")
        bind(s, 2, "c")
        s.key("ctrl+d")
        s.key("ctrl+d")
        wait_status(s, "Reset to built-in defaults (UNSAVED).")
        for status in ["Undone: Reset Defaults; the keys before it are back.", "Undone: 'MAP' is back on m.",
                       "Undone: 'FIRE' is back on LCTRL.", "Undone: 'JUMP' is back on SPACE."]:
            s.key("ctrl+z")
            shot = wait_status(s, status)
        check(file_line_shows(shot, cfg, 3, False), "the file line is not clean after undoing every step")
        check(not shot.has_colour(TEXT_MODIFIED, 24, LIST_Y, 400, LIST_Y + 3 * ROW_H), "a row still shows as edited")
        s.key("ctrl+z")
        wait_status(s, "Nothing to undo.")
        s.key("ctrl+y")
        wait_status(s, "Redone: Bound 'JUMP' -> a.")
        s.key("ctrl+shift+z")
        shot = wait_status(s, "Redone: Bound 'FIRE' -> b.")
        check(file_line_shows(shot, cfg, 3, True), "the file line is not unsaved after a redo")
        s.key("ctrl+s")
        wait_for("the saved file", lambda: read_bytes(cfg).startswith(b"#"), alive=s.assert_running)
        entries, _ = tool.load(cfg)
        check([e[:2] for e in entries] == [("JUMP", "a"), ("FIRE", "b"), ("MAP", "m")], "saved %r" % entries)
        s.quit()


def scenario_given_file(args, tmp, tool):
    """The keymap given as a path alone, then another one dropped on the
    window: each is the file shown, loaded and saved to."""
    cfg, other = write_keymaps(tmp, "mine.cfg")
    with Session(args.editor, tmp, cfg, positional=True) as s:
        check(file_line_shows(s.shot(), cfg, 3, False), "the file line does not show the path given")
        s.drop(other)
        shot = wait_status(s, "Opened %s (2 entries)." % other)
        check(file_line_shows(shot, other, 2, False), "the file line does not show the dropped file")
        bind(s, 0, "d")
        s.key("ctrl+s")
        wait_for("the dropped file saved", lambda: read_bytes(other).startswith(b"#"), alive=s.assert_running)
        entries, _ = tool.load(other)
        check([e[:2] for e in entries] == [("DUCK", "d"), ("DASH", "LSHIFT")], "saved %r" % entries)
        check(read_bytes(cfg).startswith(b"JUMP SPACE"), "the first file was written")
        s.quit()


# ---- what a player reaches for beyond rebinding one row ----

def text_shows(shot, x0, top, text, colour):
    """Whether `text` is drawn at (x0, top) in `colour`: every lit pixel of
    its glyphs in that colour, and no unlit one."""
    for y in range(top, top + 8):
        for x in range(x0, x0 + 8 * len(text)):
            cell, column = divmod(x - x0, 8)
            lit = FONT[ord(text[cell]) - 0x20][y - top] & (0x80 >> column)
            if (shot.at(x, y) == colour) != bool(lit):
                return False
    return True


def scenario_every_key(args, tmp, tool):
    """The keys that had no token, one a row, bound and saved: the library
    reads each back as its key (a comma as SDLK_COMMA, written COMMA).
    Xvfb's keyboard has no F13 to F24, which the in-process tests bind."""
    cfg = os.path.join(tmp, "keymap.cfg")
    defaults_file = os.path.join(tmp, "defaults.cfg")
    tool.write_defaults(defaults_file)
    defaults, _ = tool.load(defaults_file)
    keys = [("comma", "COMMA"), ("minus", "MINUS"), ("equal", "EQUALS"), ("bracketleft", "LEFTBRACKET"),
            ("bracketright", "RIGHTBRACKET"), ("backslash", "BACKSLASH"), ("semicolon", "SEMICOLON"),
            ("apostrophe", "QUOTE"), ("grave", "BACKQUOTE"), ("period", "PERIOD"), ("slash", "SLASH"),
            ("Print", "PRINTSCREEN"), ("Scroll_Lock", "SCROLLLOCK"),
            ("Pause", "PAUSE"), ("Menu", "APPLICATION"), ("Super_L", "LGUI"), ("KP_Equal", "KP_EQUALS")]
    with Session(args.editor, tmp, cfg) as s:
        for row, (keysym, token) in enumerate(keys):
            s.click(100, row_y(row))
            s.wait_pixel("row %d waiting for a key" % row, 700, row_y(row), ROW_SELECTED)
            s.key(keysym)
            wait_status(s, "Bound '%s' -> %s." % (defaults[row][0], token))
        s.key("ctrl+s")
        wait_for_file(s, cfg)
        rows, err = tool.load(cfg)
        check(err == "hx_keymap: loaded %d entries from '%s' (0 skipped)\n" % (DEFAULT_ROWS, cfg), err)
        check([r[1] for r in rows[:len(keys)]] == [token for _, token in keys],
              "the library reads back %s" % [r[1] for r in rows[:len(keys)]])
        check(rows[len(keys):] == defaults[len(keys):], "rows not rebound changed")
        s.quit()


def scenario_second_key(args, tmp, tool):
    """Insert on a row adds a row of its action below, waiting for its key;
    the second key is saved as a second line of that action."""
    cfg = os.path.join(tmp, "keymap.cfg")
    with open(cfg, "w") as f:
        f.write("JUMP SPACE key=0x8000\nFIRE LCTRL key=0x4000\n")
    with Session(args.editor, tmp, cfg) as s:
        s.move(100, row_y(0))
        s.wait_pixel("row JUMP hovered", 700, row_y(0), ROW_HOVERED)
        s.key("Insert")
        wait_status(s, "Press another key for 'JUMP' (ESC = cancel).")
        check(s.shot().at(700, row_y(1)) == ROW_SELECTED, "the added row below JUMP does not wait")
        s.key("w")
        wait_status(s, "Bound 'JUMP' -> w.")
        s.key("ctrl+s")
        wait_for("the save", lambda: b"JUMP       w" in read_bytes(cfg), alive=s.assert_running)
        rows, _ = tool.load(cfg)
        check(rows == [("JUMP", "SPACE", "32768", "0"), ("JUMP", "w", "32768", "0"), ("FIRE", "LCTRL", "16384", "0")],
              "saved %r" % rows)
        # and Delete takes it out again
        s.move(100, row_y(1))
        s.wait_pixel("the second JUMP hovered", 700, row_y(1), ROW_HOVERED)
        s.key("Delete")
        wait_status(s, "Removed 'JUMP' on w. Ctrl+Z brings it back.")
        s.key("ctrl+s")
        wait_for("the save", lambda: b"JUMP       w" not in read_bytes(cfg), alive=s.assert_running)
        s.quit()


def scenario_drag_thumb(args, tmp, tool):
    """The scrollbar's thumb dragged to the bottom shows the last row, which
    a click then makes wait; the track above the thumb pages back up; a
    waiting row scrolled out of view stops waiting."""
    cfg = os.path.join(tmp, "keymap.cfg")
    defaults_file = os.path.join(tmp, "defaults.cfg")
    tool.write_defaults(defaults_file)
    defaults, _ = tool.load(defaults_file)
    with Session(args.editor, tmp, cfg) as s:
        check(s.shot().at(810, LIST_Y + 2) == SCROLL_THUMB, "the thumb is not at the top of the track")
        s.xdo("mousemove", *s.screen(810, LIST_Y + 10), "mousedown", "1",
              "mousemove", *s.screen(810, LIST_Y + 200), "mousemove", *s.screen(810, BUTTON_Y + 30), "mouseup", "1")
        s.wait_pixel("the thumb at the bottom of the track", 810, BUTTON_Y - 1, SCROLL_THUMB)
        s.click(100, row_y(VISIBLE_ROWS - 1))
        wait_status(s, "Press key to bind to '%s' (ESC = cancel)." % defaults[-1][0])
        s.key("Escape")
        s.click(810, LIST_Y + 2)
        s.wait_pixel("the thumb back at the top", 810, LIST_Y + 2, SCROLL_THUMB)
        s.click(100, row_y(0))
        wait_status(s, "Press key to bind to '%s' (ESC = cancel)." % defaults[0][0])
        # the wheel takes the waiting row out of view: the wait ends, said
        # as a warning, and the next key binds nothing
        s.wheel(400, row_y(10), 4)
        wait_status(s, "Bind cancelled: the waiting row was scrolled out of view.", "warning")
        s.key("k")
        err = s.quit()
        check(UNSAVED_LINE not in err, "a key bound a row after its wait ended:\n" + err)


def scenario_says_what_happened(args, tmp, tool):
    """A mistyped path: the status bar says it is not found, as a warning;
    a save that fails there says so with the library's reason, as a
    failure."""
    cfg = os.path.join("no_such_dir", "keymap.cfg")  # in the session's working directory
    with Session(args.editor, tmp, cfg) as s:
        wait_status(s, "%s not found: showing the built-in defaults; Save creates it." % cfg, "warning")
        s.key("ctrl+s")
        s.wait_screen("the failure's colour in the status bar",
                      lambda shot: shot.has_colour(STATUS_COLOURS["failure"], 16, 608, 400, 616))
        last = s.stderr().splitlines()[-1]
        check(last.startswith("hx_keymap_save: "), "the library's last line is %r" % last)
        wait_status(s, "SAVE FAILED - check stderr. " + last[len("hx_keymap_save: "):], "failure")
        s.key("ctrl+q")
        s.key("ctrl+q")
        check(s.wait_exit() == 0, "exit status")


def scenario_help_panel(args, tmp, tool):
    """F1 shows the editor's keys over the list; any key closes the panel
    and does nothing else; a waiting row takes F1 as its key."""
    cfg = os.path.join(tmp, "keymap.cfg")
    with Session(args.editor, tmp, cfg) as s:
        s.key("F1")
        shot = s.wait_pixel("the help panel", 700, 300, HELP_PANEL)
        check(text_shows(shot, 32, LIST_Y + 12, "Keys of the editor (any key or click closes this panel)",
                         TEXT_DIRTY_FILE_LINE), "the help panel has no title")
        check(text_shows(shot, 32, LIST_Y + 12 + 8 * ROW_H, "Ctrl+T: after a bind onto a key another row holds,",
                         (0xDD, 0xDD, 0xDD)), "the help panel does not name Ctrl+T")
        s.key("a")
        s.wait_pixel("the list back", 700, row_y(0), ROW_EVEN)
        check(s.shot().at(700, row_y(0)) == ROW_EVEN, "a key that closes the panel started a wait")
        s.click(100, row_y(0))
        s.wait_pixel("row 0 waiting", 700, row_y(0), ROW_SELECTED)
        s.key("F1")
        wait_status(s, "Bound 'LEFT' -> F1.")
        check(s.shot().at(700, 300) != HELP_PANEL, "F1 on a waiting row showed the help")
        s.key("ctrl+q")
        s.key("ctrl+q")
        check(s.wait_exit() == 0, "exit status")


def scenario_dropped_picture(args, tmp, tool):
    """A picture dropped on the window is refused in the status bar, and
    the rows stay the file's."""
    cfg, other = write_keymaps(tmp, "keymap.cfg")
    picture = os.path.join(tmp, "shot.png")
    with open(picture, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n\0\0\0\rIHDR" + bytes(17))
    with Session(args.editor, tmp, cfg) as s:
        s.drop(picture)
        shot = wait_status(s, "%s is a PNG image, not a keymap: not opened." % picture, "failure")
        check(file_line_shows(shot, cfg, 3, False), "the file line changed")
        s.key("ctrl+s")
        # the keymap is saved, the one written by hand kept as it was
        wait_for("the saved keymap's backup", lambda: os.path.exists(cfg + ".bak"), alive=s.assert_running)
        check(not os.path.exists(picture + ".bak") and read_bytes(picture).startswith(b"\x89PNG"),
              "the picture was touched")
        s.quit()


def scenario_scaled(args, tmp, tool):
    """--scale=2: the window is the 820x620 frame enlarged pixel for pixel,
    and clicks land where they are drawn. (SDL 2.26 finds no DPI on Xvfb,
    so the display's own scale is not tried here: Xvfb stays at 1.)"""
    cfg = os.path.join(tmp, "keymap.cfg")
    with Session(args.editor, tmp, cfg) as s:
        s.move(500, row_y(3))
        plain = s.wait_pixel("row 3 hovered", 700, row_y(3), ROW_HOVERED)
        s.quit()
    with Session(args.editor, tmp, cfg, args=["--scale=2"], scale=2) as s:
        s.move(500, row_y(3))
        s.wait_pixel("row 3 hovered", 700, row_y(3), ROW_HOVERED)
        big = s.window_shot()
        wrong = sum(1 for y in range(2 * WIN_H) for x in range(2 * WIN_W) if big.at(x, y) != plain.at(x // 2, y // 2))
        check(wrong == 0, "%d pixels differ from the frame enlarged" % wrong)
        s.click(100, row_y(5))
        s.wait_pixel("row 5 waiting", 700, row_y(5), ROW_SELECTED)
        s.key("Escape")
        s.quit()


SCENARIOS = {name[len("scenario_"):]: fn for name, fn in globals().items() if name.startswith("scenario_")}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("scenario", choices=sorted(SCENARIOS))
    parser.add_argument("--editor", required=True)
    parser.add_argument("--tool", required=True)
    parser.add_argument("--xtool", required=True)
    parser.add_argument("--seed", type=int, default=20613)
    args = parser.parse_args()
    global XTOOL
    XTOOL = os.path.abspath(args.xtool)
    with tempfile.TemporaryDirectory(prefix="halcyra-e2e-") as tmp:
        try:
            SCENARIOS[args.scenario](args, tmp, Tool(args.tool))
        except Failure as failure:
            print("FAILED:", failure, file=sys.stderr)
            return 1
    print("passed:", args.scenario)
    return 0


if __name__ == "__main__":
    sys.exit(main())
