// The editor's state and the commands that change it (see editor.h): the
// rows and the file they came from, the wait for a key, the list's scroll
// position, the status bar's text, and the history of edits.

#include "editor.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <unordered_map>
#include <utility>

namespace {

Editor g_editor;

constexpr int MIN_THUMB_H = 4;  // the least thumb that can still be seen and hit

}  // namespace

const Editor& editor()
{
    return g_editor;
}

bool editor_dirty()
{
    if (g_editor.rows.size() != g_editor.file_rows.size()) return true;
    return std::any_of(g_editor.rows.begin(), g_editor.rows.end(), [](const EditableRow& r) { return r.modified; });
}

void editor_restore(Editor state)
{
    g_editor = std::move(state);
}

// ---- helpers for texts ----

namespace {

// Returns the length of the UTF-8 sequence at s[i] when it is a whole and
// well-formed one, else 1.
size_t sequence_length(const std::string& s, size_t i)
{
    const auto lead = static_cast<unsigned char>(s[i]);
    size_t n = 1;
    if (lead >= 0xC2 && lead <= 0xDF) n = 2;
    if (lead >= 0xE0 && lead <= 0xEF) n = 3;
    if (lead >= 0xF0 && lead <= 0xF4) n = 4;
    if (n == 1 || i + n > s.size()) return 1;
    for (size_t k = 1; k < n; ++k) {
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
    }
    return n;
}

}  // namespace

std::string screen_text(const std::string& s)
{
    std::string shown;
    shown.reserve(s.size());
    for (size_t i = 0; i < s.size(); i += sequence_length(s, i)) {
        const auto c = static_cast<unsigned char>(s[i]);
        shown += c >= 0x20 && c < 0x7F ? s[i] : '?';
    }
    return shown;
}

namespace {

// Returns text if it has at most `cells` characters (at least 9), else its
// two ends with "..." between them, `cells` characters in all.
std::string shorten(const std::string& text, size_t cells)
{
    return cut_middle(text, cells, "...").text;
}

// Returns the room left in the status bar beside `used` characters, but at
// least 9 characters.
size_t status_room(size_t used)
{
    return std::max<size_t>(9, STATUS_CELLS > used ? STATUS_CELLS - used : 0);
}

// Returns head + text + tail, the text losing its middle to "..." as far as
// the whole needs to fit the status bar, but keeping 3 characters at
// either end.
std::string fit_quote(const std::string& head, const std::string& text, const std::string& tail)
{
    return head + shorten(text, status_room(head.size() + tail.size())) + tail;
}

}  // namespace

// ---- geometry ----

bool in_rect(int mx, int my, int x, int y, int w, int h)
{
    return x <= mx && mx < x + w && y <= my && my < y + h;
}

int row_count()
{
    return static_cast<int>(g_editor.rows.size());
}

namespace {

// Returns the scroll position that puts the last row at the bottom of the
// view, or 0 when every row fits.
int last_scroll_row()
{
    return std::max(0, row_count() - LIST_ROWS);
}

bool in_view(int i)
{
    return i >= g_editor.scroll_row && i < view_end();
}

}  // namespace

void scroll_to(int first_row)
{
    g_editor.scroll_row = std::clamp(first_row, 0, last_scroll_row());
}

void scroll_by_user(int first_row)
{
    scroll_to(first_row);
    if (g_editor.selected_row < 0 || in_view(g_editor.selected_row)) return;
    cancel_bind();
    set_status("Bind cancelled: the waiting row was scrolled out of view.", StatusKind::WARNING);
}

int view_end()
{
    return std::min(row_count(), g_editor.scroll_row + LIST_ROWS);
}

SDL_Rect row_rect(int i)
{
    return {LIST_X, LIST_Y + (i - g_editor.scroll_row) * ROW_H, LIST_W, ROW_H};
}

int row_at(int mx, int my)
{
    for (int i = g_editor.scroll_row; i < view_end(); ++i) {
        SDL_Rect r = row_rect(i);
        if (in_rect(mx, my, r.x, r.y, r.w, r.h)) return i;
    }
    return -1;
}

// Returns the thumb's rectangle for a list of `rows` rows, more than the
// view holds, whose first row in view is `first_row`. The thumb spans the
// share of the list in view, and its ends meet the track's ends at the
// first and the last scroll position. Where that share is less than
// MIN_THUMB_H pixels, a thumb of that height moves over the rest of the
// track instead. The products are 64-bit: the track's height times the row
// count passes INT_MAX from some 4.4 million rows on.
SDL_Rect thumb_rect(int rows, int first_row)
{
    if (int64_t{TRACK_H} * LIST_ROWS / rows >= MIN_THUMB_H) {
        int top = static_cast<int>(int64_t{TRACK_H} * first_row / rows);
        int bottom = static_cast<int>(int64_t{TRACK_H} * (first_row + LIST_ROWS) / rows);
        return {SCROLLBAR_X, LIST_Y + top, SCROLLBAR_W, bottom - top};
    }
    int top = static_cast<int>(int64_t{TRACK_H - MIN_THUMB_H} * first_row / (rows - LIST_ROWS));
    return {SCROLLBAR_X, LIST_Y + top, SCROLLBAR_W, MIN_THUMB_H};
}

// The first row at which the thumb is drawn at `top`, so that a thumb
// dragged back to where it was drawn gives the row it was drawn for, and
// one dragged to the track's end the last row.
int scroll_row_at_thumb(int rows, int top)
{
    if (rows <= LIST_ROWS) return 0;
    const int64_t last = rows - LIST_ROWS;
    const int64_t from_top = std::max(top, 0);
    int64_t row = 0;
    if (int64_t{TRACK_H} * LIST_ROWS / rows >= MIN_THUMB_H) {
        row = (from_top * rows + TRACK_H - 1) / TRACK_H;
    } else {
        row = (from_top * last + TRACK_H - MIN_THUMB_H - 1) / (TRACK_H - MIN_THUMB_H);
    }
    return static_cast<int>(std::min(row, last));
}

namespace {

// Scrolls no further than it takes to bring row i into view.
void scroll_into_view(int i)
{
    if (i < g_editor.scroll_row) scroll_to(i);
    if (i >= g_editor.scroll_row + LIST_ROWS) scroll_to(i - LIST_ROWS + 1);
}

}  // namespace

void set_cursor(int i)
{
    if (g_editor.rows.empty()) return;
    g_editor.cursor_row = std::clamp(i, 0, row_count() - 1);
    scroll_into_view(g_editor.cursor_row);
}

void hide_cursor()
{
    g_editor.cursor_row = -1;
}

void set_hover_row(int i)
{
    g_editor.hover_row = i;
}

void set_cfg_path(const std::string& path)
{
    g_editor.cfg_path = path;
}

std::string file_path()
{
    return g_editor.cfg_path.empty() ? "halcyra_keymap.cfg" : g_editor.cfg_path;
}

// ---- commands ----

void set_status(std::string text, StatusKind kind)
{
    g_editor.status_msg = std::move(text);
    g_editor.status_kind = kind;
}

void pull_from_keymap()
{
    g_editor.rows.clear();
    size_t count = 0;
    const KeyMapEntry* entries = hx_keymap_entries(&count);
    g_editor.rows.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const KeyMapEntry& e = entries[i];
        g_editor.rows.push_back({e.action ? e.action : "?", e.sdl_key, e.key_val, e.spec_off, false});
    }
    g_editor.selected_row = -1;
    g_editor.added_row = false;
    g_editor.cursor_row = -1;  // it pointed into the rows just replaced
    g_editor.swap = SwapOffer{};
    // the view stays where it was as far as the new list reaches
    scroll_to(g_editor.scroll_row);
}

namespace {

// What was wrong with a skipped line, in a player's words, in the order of
// HXKeymapSkip; "%s" stands for the text the report quotes from the line.
constexpr const char* kSkipWords[] = {
    "",  // HX_KEYMAP_SKIP_NONE: no line to name
    "no key after '%s'",
    "unknown key '%s'",
    "bad number '%s'",
    "'%s' is not key= or spec=",
    "action name over 4096 characters",
    "control character in '%s'",
    "over 8192 characters long",
    "holds a NUL byte",
};
static_assert(std::size(kSkipWords) == HX_KEYMAP_SKIP_NUL_BYTE + 1);
static_assert(HX_KEYMAP_MAX_ACTION == 4096 && HX_KEYMAP_MAX_LINE == 8192, "kSkipWords names both limits");

// Returns `n` and the noun for one or for several.
std::string count_of(size_t n, const char* one, const char* several)
{
    return formatted("%zu %s", n, n == 1 ? one : several);
}

}  // namespace

// What the status bar says after a load that was not clean, so that the
// user sees what of the file the rows lack before saving over it; "" for a
// clean load. It names the first skipped line and what was wrong with it,
// and counts the skipped lines as the library's last line on the standard
// error stream does, saying how many of them no message of their own told.
std::string unclean_load_text(const HXKeymapLoadReport& r)
{
    if (r.file == HX_KEYMAP_FILE_UNREADABLE) {
        return "Cannot read the file; showing the defaults. Save keeps the old file as .bak.";
    }
    // a file that lost lines too says that first; stderr names the text
    if (r.encoding == HX_KEYMAP_ENCODING_UTF16 && r.file == HX_KEYMAP_FILE_READ && r.skipped == 0) {
        return "The file is UTF-16 text: Save writes it as UTF-8 and keeps the original as .bak.";
    }
    if (r.file != HX_KEYMAP_FILE_PARTIAL && r.skipped == 0) return "";
    std::string head;
    if (r.file == HX_KEYMAP_FILE_PARTIAL) {
        head = "File read in part: " + (r.defaults_used ? "no entry" : count_of(r.loaded, "entry", "entries")) + ". ";
    }
    std::string tail = r.defaults_used ? "Defaults shown; Save keeps it as .bak." : "Save keeps it as .bak.";
    if (r.skipped == 0) return head + tail;
    std::string counted = count_of(r.skipped, "line", "lines") + " skipped";
    if (r.skipped_silently > 0) counted += formatted(", %zu silently", r.skipped_silently);
    tail = ". " + counted + ". " + tail;
    const std::string words = kSkipWords[r.first_skipped_why];
    head += formatted("Line %zu: ", r.first_skipped_line);
    const size_t quote = words.find("%s");
    if (quote == std::string::npos) return head + words + tail;
    return fit_quote(head + words.substr(0, quote), r.first_skipped_text, words.substr(quote + 2) + tail);
}

namespace {

// What the status bar says when the file is not there: the rows are the
// defaults, and the first Save makes the file.
std::string missing_file_text()
{
    return fit_quote("", screen_text(file_path()), " not found: showing the built-in defaults; Save creates it.");
}

}  // namespace

// Loads the config file into the rows; after a load that was not clean,
// says so in the status bar (the first Save then keeps a backup). Returns
// whether the load was clean.
bool load_rows()
{
    hx_keymap_load(g_editor.cfg_path.c_str());
    pull_from_keymap();
    const HXKeymapLoadReport report = hx_keymap_load_report();
    g_editor.session =
        FileSession{report.text != nullptr, report.text ? std::string(report.text, report.text_size) : ""};
    const std::string unclean = unclean_load_text(report);
    if (!unclean.empty()) set_status(unclean, StatusKind::WARNING);
    // a mistyped path shows the defaults: said here, and replaced by
    // Reload's and Open's own outcome
    if (report.file == HX_KEYMAP_FILE_MISSING) set_status(missing_file_text(), StatusKind::WARNING);
    if (report.lock_held) {
        set_status("Another program kept the file locked over a second; it was read as it was.", StatusKind::WARNING);
    }
    return unclean.empty() && !report.lock_held;
}

namespace {

// The file's rows are what the editor shows now: after a load or a save.
void take_rows_as_file()
{
    g_editor.file_rows = g_editor.rows;
    g_editor.drop_asked = DropCommand::NONE;
}

// Returns the Save's failure text and, as far as the status bar has room,
// the reason the library gave, so that it shows where there is no standard
// error stream to read (started from an icon).
std::string save_failed_text(const char* reason)
{
    constexpr const char* failed = "SAVE FAILED - check stderr.";
    if (!reason || !*reason) return failed;
    return fit_quote(std::string(failed) + " ", screen_text(reason), "");
}

}  // namespace

void action_save()
{
    std::vector<KeyMapEntry> entries;
    entries.reserve(g_editor.rows.size());
    for (const EditableRow& row : g_editor.rows) {
        entries.push_back({row.action.c_str(), row.sdl_key, row.key_val, row.spec_off});
    }
    // Another program may have written the file since: the first Save only
    // says so, so that nothing of theirs is lost unseen.
    FileSession& session = g_editor.session;
    const unsigned flags = (session.overwrite_armed ? 0 : HX_KEYMAP_SAVE_UNLESS_CHANGED) |
                           (session.unkept_armed ? HX_KEYMAP_SAVE_WITHOUT_BACKUP : 0);
    HXKeymapSaved saved{};
    const bool ok =
        hx_keymap_save_over(file_path().c_str(), entries.empty() ? nullptr : entries.data(), entries.size(),
                            session.known ? session.seen.data() : nullptr, session.seen.size(), flags, &saved);
    if (!ok && saved.changed && !session.overwrite_armed) {
        session.overwrite_armed = true;
        set_status(kChangedOnDiskText, StatusKind::WARNING);
        return;
    }
    if (!ok) {
        session.unkept_armed = saved.backup_failed;
        if (saved.backup_failed) {
            set_status("Cannot keep the old file as a backup (see stderr). Save again to write without one.",
                       StatusKind::WARNING);
        } else {
            set_status(save_failed_text(saved.reason), StatusKind::FAILURE);
        }
        return;
    }
    for (EditableRow& row : g_editor.rows) row.modified = false;
    take_rows_as_file();
    // from here on the file holds the editor's own output
    session = FileSession{true, std::string(saved.text, saved.text_size)};
    std::string status = formatted("Saved %zu entries to %s", entries.size(), file_path().c_str());
    if (saved.backup) status += std::string("; the old file is kept as ") + saved.backup;
    set_status(status);
}

constexpr const char kChangedOnDiskTextBytes[] =
    "The file changed on disk. Reload to take its new keys, or Save again to overwrite it (backup kept).";
static_assert(sizeof kChangedOnDiskTextBytes - 1 <= STATUS_CELLS);
const char* const kChangedOnDiskText = kChangedOnDiskTextBytes;

// ---- edits and their history ----
//
// Undo and Redo put back whole lists of rows: a keymap has tens to a few
// hundred rows, and a step keeps two copies of them. The file's own rows
// (as loaded or last saved) are kept too, and after Undo or Redo a row shows
// as edited, and the keymap as unsaved, exactly where it differs from them.

namespace {

void forget_history()
{
    g_editor.history.clear();
    g_editor.undone_steps = 0;
}

// Records the step that turned `before` into the rows now; the steps that
// were undone are gone, as in any editor.
void record_step(std::vector<EditableRow> before, std::string undone, std::string redone)
{
    g_editor.history.resize(g_editor.history.size() - g_editor.undone_steps);
    g_editor.undone_steps = 0;
    g_editor.history.push_back({std::move(before), g_editor.rows, std::move(undone), std::move(redone)});
    g_editor.drop_asked = DropCommand::NONE;
    g_editor.swap = SwapOffer{};
}

bool same_entry(const EditableRow& a, const EditableRow& b)
{
    return a.action == b.action && a.sdl_key == b.sdl_key && a.key_val == b.key_val && a.spec_off == b.spec_off;
}

// Shows `rows`, each marked as edited where it differs from the file's.
// Rows are compared with the file's in order; where rows were added or
// removed, a row is compared with the file's row it stands for: while the
// file has rows to spare, one that differs is taken for removed, and while
// the rows outnumber the file's, one that differs is taken for added.
void put_back(const std::vector<EditableRow>& rows)
{
    g_editor.rows = rows;
    const std::vector<EditableRow>& file = g_editor.file_rows;
    size_t j = 0;  // the file's row the next row stands for
    for (size_t i = 0; i < rows.size(); ++i) {
        EditableRow& row = g_editor.rows[i];
        const size_t rows_left = rows.size() - i;
        while (rows_left < file.size() - j && !same_entry(row, file[j])) ++j;
        row.modified = j >= file.size() || !same_entry(row, file[j]);
        if (!row.modified || rows_left <= file.size() - j) ++j;
    }
    if (g_editor.cursor_row >= row_count()) g_editor.cursor_row = -1;
    scroll_to(g_editor.scroll_row);
    g_editor.drop_asked = DropCommand::NONE;
    g_editor.swap = SwapOffer{};
}

// Returns whether a command that drops the unsaved edits may go on: at once
// when there are none; else only when it was the last such command asked,
// for the same file, and nothing was edited since. The first time it says
// so in the status bar instead.
bool may_drop_edits(DropCommand command, const char* warning, const std::string& path = "")
{
    if (!editor_dirty()) return true;
    if (g_editor.drop_asked == command && g_editor.drop_asked_path == path) {
        g_editor.drop_asked = DropCommand::NONE;
        return true;
    }
    g_editor.drop_asked = command;
    g_editor.drop_asked_path = path;
    set_status(warning, StatusKind::WARNING);
    return false;
}

}  // namespace

bool open_rows()
{
    const bool clean = load_rows();
    take_rows_as_file();
    forget_history();
    return clean;
}

namespace {

// A row added for another key leaves with its wait, unless it was bound.
void end_wait()
{
    if (g_editor.added_row) g_editor.rows.erase(g_editor.rows.begin() + g_editor.selected_row);
    g_editor.added_row = false;
    g_editor.selected_row = -1;
    scroll_to(g_editor.scroll_row);
}

}  // namespace

// A row added for another key and still waiting has no key to save: it goes
// first, as a click elsewhere would take it.
void save_edits()
{
    if (g_editor.added_row) cancel_bind();
    action_save();
}

void action_reload()
{
    if (!may_drop_edits(DropCommand::RELOAD, "Unsaved changes: Reload again to drop them.")) return;
    if (!open_rows()) return;
    set_status(formatted("Reloaded from %s (%zu entries).", file_path().c_str(), g_editor.rows.size()));
}

void open_file(const std::string& path)
{
    if (!may_drop_edits(DropCommand::OPEN, "Unsaved changes: drop the file again to open it and drop them.", path)) {
        return;
    }
    g_editor.cfg_path = path;
    if (!open_rows()) return;
    set_status(formatted("Opened %s (%zu entries).", g_editor.cfg_path.c_str(), g_editor.rows.size()));
}

namespace {

// The first bytes of files a player may drop by mistake, which no keymap
// begins with: each holds a byte that is no text, or is a text no keymap
// line is.
struct Signature {
    const char* bytes;
    size_t size;
    const char* kind;
};
constexpr Signature kNotKeymaps[] = {
    {"\x89PNG\r\n\x1A\n", 8, "a PNG image"},
    {"\xFF\xD8\xFF", 3, "a JPEG image"},
    {"GIF87a", 6, "a GIF image"},
    {"GIF89a", 6, "a GIF image"},
    {"%PDF-", 5, "a PDF document"},
    {"PK\x03\x04", 4, "a ZIP archive"},
    {"\x1F\x8B", 2, "a gzip archive"},
    {"\xFD"
     "7zXZ\x00",
     6, "an xz archive"},
    {"7z\xBC\xAF\x27\x1C", 6, "a 7-Zip archive"},
    {"Rar!\x1A\x07", 6, "a RAR archive"},
    {"\x7F"
     "ELF",
     4, "a program"},
};

// How much of a dropped file is looked at: what a keymap's first lines
// take, and more than any signature.
constexpr size_t SNIFF_BYTES = 4096;

bool starts_with(const std::string& s, const char* bytes, size_t size)
{
    return s.size() >= size && s.compare(0, size, bytes, size) == 0;
}

// UTF-16 text, which the library reads, and UTF-32 text, which it names, are
// full of NUL bytes: they are told by their byte-order mark.
bool wide_text(const std::string& s)
{
    return starts_with(s, "\xFF\xFE", 2) || starts_with(s, "\xFE\xFF", 2) || starts_with(s, "\x00\x00\xFE\xFF", 4);
}

// What kind of file the bytes begin, in words ("a PNG image"), when it is
// one that is no keymap; nullptr for what may be a keymap.
const char* not_a_keymap(const std::string& first_bytes)
{
    for (const Signature& s : kNotKeymaps) {
        if (starts_with(first_bytes, s.bytes, s.size)) return s.kind;
    }
    if (!wide_text(first_bytes) && first_bytes.find('\0') != std::string::npos) return "a binary file";
    return nullptr;
}

}  // namespace

void open_dropped_file(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::string first(SNIFF_BYTES, '\0');
    file.read(first.data(), static_cast<std::streamsize>(first.size()));
    first.resize(static_cast<size_t>(file.gcount()));
    const char* kind = not_a_keymap(first);
    if (kind == nullptr) {
        open_file(path);
        return;
    }
    const std::string tail = formatted(" is %s, not a keymap: not opened.", kind);
    set_status(fit_quote("", screen_text(path), tail), StatusKind::FAILURE);
}

void action_reset()
{
    if (!may_drop_edits(DropCommand::RESET, "Unsaved changes: Reset Defaults again to drop them.")) return;
    std::vector<EditableRow> before = g_editor.rows;
    hx_keymap_load_defaults();
    pull_from_keymap();
    for (EditableRow& row : g_editor.rows) row.modified = true;
    set_status("Reset to built-in defaults (UNSAVED).");
    record_step(std::move(before), "Undone: Reset Defaults; the keys before it are back.",
                "Redone: Reset to built-in defaults (UNSAVED).");
}

void action_quit()
{
    if (!may_drop_edits(DropCommand::QUIT, "Unsaved changes: Quit again to drop them.")) return;
    g_editor.running = false;
}

void editor_stop()
{
    g_editor.running = false;
}

void action_undo()
{
    if (g_editor.undone_steps == g_editor.history.size()) {
        set_status("Nothing to undo.");
        return;
    }
    ++g_editor.undone_steps;
    const EditStep& step = g_editor.history[g_editor.history.size() - g_editor.undone_steps];
    put_back(step.before);
    set_status(step.undone);
}

void action_redo()
{
    if (g_editor.undone_steps == 0) {
        set_status("Nothing to redo.");
        return;
    }
    const EditStep& step = g_editor.history[g_editor.history.size() - g_editor.undone_steps];
    --g_editor.undone_steps;
    put_back(step.after);
    set_status(step.redone);
}

std::vector<int> shared_key_counts(const std::vector<EditableRow>& rows)
{
    std::unordered_map<SDL_Keycode, int> holders;
    for (const EditableRow& row : rows) ++holders[row.sdl_key];
    std::vector<int> others;
    others.reserve(rows.size());
    for (const EditableRow& row : rows) others.push_back(row.sdl_key == SDLK_UNKNOWN ? 0 : holders[row.sdl_key] - 1);
    return others;
}

void show_help(bool shown)
{
    g_editor.help_shown = shown;
}

// ---- the wait for a key ----

void start_waiting(int i)
{
    if (g_editor.added_row && i != g_editor.selected_row) {
        // the added row goes, and the rows below it move up one
        const int added = g_editor.selected_row;
        end_wait();
        if (i > added) --i;
    }
    g_editor.selected_row = i;
    set_status(formatted("Press key to bind to '%s' (ESC = cancel).", g_editor.rows[i].action.c_str()));
}

void cancel_bind()
{
    const bool added = g_editor.added_row;
    end_wait();
    set_status(added ? "Bind cancelled; no key added." : "Bind cancelled.");
}

namespace {

// Returns the status text of a bind of row i to `token`: "Bound '%s' ->
// %s." and, when other rows hold the key too, the first of them and how
// many more, and the remedy, when there is one. Where that is too long for
// the status bar, the two names give way in their middles.
std::string bound_text(int i, const std::string& token, const std::vector<int>& sharing, const std::string& remedy)
{
    const std::string& action = g_editor.rows[i].action;
    std::string bound = formatted("Bound '%s' -> %s.", action.c_str(), token.c_str());
    if (sharing.empty()) return bound;
    const std::string more = sharing.size() > 1 ? formatted(" and %zu more", sharing.size() - 1) : "";
    const std::string& other = g_editor.rows[sharing[0]].action;
    const std::string shared = formatted(" Shared with '%s'%s.", other.c_str(), more.c_str()) + remedy;
    std::string a = screen_text(action);
    std::string b = screen_text(other);
    if (screen_text(bound + shared).size() <= STATUS_CELLS) return bound + shared;
    const size_t room = status_room(screen_text(bound + shared).size() - a.size() - b.size());
    a = shorten(a, std::max<size_t>({9, room / 2, room > b.size() ? room - b.size() : 0}));
    b = shorten(b, std::max<size_t>(9, room > a.size() ? room - a.size() : 0));
    return formatted("Bound '%s' -> %s. Shared with '%s'%s.", a.c_str(), token.c_str(), b.c_str(), more.c_str()) +
           remedy;
}

// The rows other than i that hold row i's key.
std::vector<int> rows_sharing(int i)
{
    std::vector<int> sharing;
    for (int j = 0; j < row_count(); ++j) {
        if (j != i && g_editor.rows[j].sdl_key == g_editor.rows[i].sdl_key) sharing.push_back(j);
    }
    return sharing;
}

}  // namespace

// Modifiers do not matter here: Ctrl, Alt and Shift are keys like any other.
void bind_waiting_row(SDL_Keycode k)
{
    if (k == SDLK_ESCAPE) {
        cancel_bind();
        return;
    }
    // a copy: the token of a letter or digit lives in a buffer that the
    // next call overwrites
    const std::string token = hx_keymap_sdl_key_token(k);
    if (token == "?") {
        set_status(formatted("Key not representable in cfg (SDLK=%d). Press another.", k), StatusKind::WARNING);
        return;
    }
    const int i = g_editor.selected_row;
    std::vector<EditableRow> before = g_editor.rows;
    if (g_editor.added_row) before.erase(before.begin() + i);
    EditableRow& row = g_editor.rows[i];
    const SDL_Keycode old_key = row.sdl_key;
    row.sdl_key = k;
    row.modified = true;
    const std::vector<int> sharing = rows_sharing(i);
    // the remedy: the other row takes this row's key from before, which an
    // added row never had
    SwapOffer swap;
    std::string remedy;
    if (!sharing.empty() && !g_editor.added_row && old_key != k && old_key != SDLK_UNKNOWN) {
        swap = {sharing[0], old_key};
        remedy = formatted(" Ctrl+T: give it %s.", hx_keymap_sdl_key_token(old_key));
    }
    const std::string status = bound_text(i, token, sharing, remedy);
    const std::string undone =
        g_editor.added_row
            ? formatted("Undone: the key %s added to '%s' is gone.", token.c_str(), row.action.c_str())
            : formatted("Undone: '%s' is back on %s.", row.action.c_str(), hx_keymap_sdl_key_token(old_key));
    record_step(std::move(before), undone, "Redone: " + bound_text(i, token, sharing, ""));
    set_status(status);
    g_editor.swap = swap;
    g_editor.added_row = false;
    g_editor.selected_row = -1;
}

void add_key_row(int i)
{
    if (g_editor.selected_row >= 0) cancel_bind();
    EditableRow added = g_editor.rows[i];
    added.sdl_key = SDLK_UNKNOWN;
    added.modified = true;
    g_editor.rows.insert(g_editor.rows.begin() + i + 1, added);
    g_editor.swap = SwapOffer{};
    if (g_editor.cursor_row >= 0) set_cursor(i + 1);
    scroll_into_view(i + 1);
    start_waiting(i + 1);
    g_editor.added_row = true;
    set_status(formatted("Press another key for '%s' (ESC = cancel).", added.action.c_str()));
}

void remove_row(int i)
{
    std::vector<EditableRow> before = g_editor.rows;
    const EditableRow gone = g_editor.rows[i];
    g_editor.rows.erase(g_editor.rows.begin() + i);
    if (g_editor.cursor_row >= row_count()) set_cursor(row_count() - 1);
    scroll_to(g_editor.scroll_row);
    const std::string text =
        formatted("Removed '%s' on %s.", gone.action.c_str(), hx_keymap_sdl_key_token(gone.sdl_key));
    record_step(std::move(before), "Undone: " + text + " It is back.", "Redone: " + text);
    set_status(text + " Ctrl+Z brings it back.");
}

void action_swap()
{
    const SwapOffer swap = g_editor.swap;
    if (swap.other < 0) {
        set_status("Nothing to swap: Ctrl+T follows a bind onto a key another row holds.");
        return;
    }
    std::vector<EditableRow> before = g_editor.rows;
    EditableRow& other = g_editor.rows[swap.other];
    other.sdl_key = swap.key;
    other.modified = true;
    const char* token = hx_keymap_sdl_key_token(swap.key);
    const std::string text = formatted("Swapped: '%s' -> %s.", other.action.c_str(), token);
    record_step(std::move(before), formatted("Undone: the swap; '%s' shares its key again.", other.action.c_str()),
                "Redone: " + text);
    set_status(text);
}
