// What the status bar says after a load: the text for each kind of load
// report, and the texts a real file gives at start-up and on Reload, with
// the Save that follows.
#include "editor/editor_harness.h"

#include <set>
#include <vector>

namespace {

using namespace editor_test;
using test_support::StderrCapture;

HXKeymapLoadReport report(HXKeymapFileState file, size_t loaded, size_t skipped, bool defaults_used)
{
    HXKeymapLoadReport r{};
    r.file = file;
    r.loaded = loaded;
    r.skipped = skipped;
    r.defaults_used = defaults_used;
    return r;
}

// The same, with its first skipped line and its count of lines skipped
// without a message.
HXKeymapLoadReport skipping(HXKeymapLoadReport r, size_t line, HXKeymapSkip why, const std::string& text,
                            size_t silently = 0)
{
    r.first_skipped_line = line;
    r.first_skipped_why = why;
    snprintf(r.first_skipped_text, sizeof r.first_skipped_text, "%s", text.c_str());
    r.skipped_silently = silently;
    return r;
}

// The same, read from text in `encoding`.
HXKeymapLoadReport in_text(HXKeymapEncoding encoding, HXKeymapLoadReport r)
{
    r.encoding = encoding;
    return r;
}

struct StatusCase {
    const char* name;
    HXKeymapLoadReport report;
    std::string status;  // "" for a clean load
};

void PrintTo(const StatusCase& c, std::ostream* os)
{
    *os << c.name;
}

const HXKeymapLoadReport kRead = report(HX_KEYMAP_FILE_READ, 40, 1, false);
const HXKeymapLoadReport kNoneRead = report(HX_KEYMAP_FILE_READ, 0, 2, true);

const StatusCase kStatusCases[] = {
    {"CleanFile", report(HX_KEYMAP_FILE_READ, 46, 0, false), ""},
    {"MissingFile", report(HX_KEYMAP_FILE_MISSING, 0, 0, true), ""},
    // the defaults stand in for a file that holds no entry and lost none
    {"OnlyCommentsAndBlankLines", report(HX_KEYMAP_FILE_READ, 0, 0, true), ""},
    {"UnknownKey", skipping(kRead, 2, HX_KEYMAP_SKIP_UNKNOWN_KEY, "SPCAE"),
     "Line 2: unknown key 'SPCAE'. 1 line skipped. Save keeps it as .bak."},
    {"ActionAlone", skipping(kRead, 7, HX_KEYMAP_SKIP_NO_KEY, "JUMP", 1),
     "Line 7: no key after 'JUMP'. 1 line skipped, 1 silently. Save keeps it as .bak."},
    {"BadNumber", skipping(kRead, 12, HX_KEYMAP_SKIP_BAD_NUMBER, "key=0x10000"),
     "Line 12: bad number 'key=0x10000'. 1 line skipped. Save keeps it as .bak."},
    {"UnknownOption", skipping(kRead, 3, HX_KEYMAP_SKIP_UNKNOWN_OPTION, "Key=1"),
     "Line 3: 'Key=1' is not key= or spec=. 1 line skipped. Save keeps it as .bak."},
    {"LongActionName", skipping(kRead, 4, HX_KEYMAP_SKIP_LONG_ACTION, "AAAAAAAAAAAAAAAAAAAA...AAAAAAAAAAAAAAAAAAAA"),
     "Line 4: action name over 4096 characters. 1 line skipped. Save keeps it as .bak."},
    {"ControlCharacterInActionName", skipping(kRead, 5, HX_KEYMAP_SKIP_CONTROL_IN_ACTION, "A\\x1B[2J"),
     "Line 5: control character in 'A\\x1B[2J'. 1 line skipped. Save keeps it as .bak."},
    {"LongLine", skipping(kRead, 6, HX_KEYMAP_SKIP_LONG_LINE, ""),
     "Line 6: over 8192 characters long. 1 line skipped. Save keeps it as .bak."},
    {"NulByte", skipping(kRead, 8, HX_KEYMAP_SKIP_NUL_BYTE, ""),
     "Line 8: holds a NUL byte. 1 line skipped. Save keeps it as .bak."},
    {"SeveralLinesSomeSilently",
     skipping(report(HX_KEYMAP_FILE_READ, 40, 3, false), 2, HX_KEYMAP_SKIP_UNKNOWN_KEY, "SPCAE", 1),
     "Line 2: unknown key 'SPCAE'. 3 lines skipped, 1 silently. Save keeps it as .bak."},
    {"NoLineRead", skipping(kNoneRead, 1, HX_KEYMAP_SKIP_UNKNOWN_KEY, "SPCAE"),
     "Line 1: unknown key 'SPCAE'. 2 lines skipped. Defaults shown; Save keeps it as .bak."},
    // a long name gives up its middle so that the text fits the 100 cells
    {"LongKeyNameIsCutInItsMiddle",
     skipping(kNoneRead, 1, HX_KEYMAP_SKIP_UNKNOWN_KEY, "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJK"),
     "Line 1: unknown key 'abcdefghi...CDEFGHIJK'. 2 lines skipped. Defaults shown; Save keeps it as .bak."},
    {"Utf16", in_text(HX_KEYMAP_ENCODING_UTF16, report(HX_KEYMAP_FILE_READ, 30, 0, false)),
     "The file is UTF-16 text: Save writes it as UTF-8 and keeps the original as .bak."},
    // what the file lost comes first; stderr names the text
    {"Utf16WithSkippedLines",
     in_text(HX_KEYMAP_ENCODING_UTF16, skipping(kRead, 2, HX_KEYMAP_SKIP_UNKNOWN_KEY, "SPCAE")),
     "Line 2: unknown key 'SPCAE'. 1 line skipped. Save keeps it as .bak."},
    {"ReadInPartWithEntries", report(HX_KEYMAP_FILE_PARTIAL, 120, 0, false),
     "File read in part: 120 entries. Save keeps it as .bak."},
    {"ReadInPartOneEntry", report(HX_KEYMAP_FILE_PARTIAL, 1, 0, false),
     "File read in part: 1 entry. Save keeps it as .bak."},
    // a sparse file of zeros, stopped at the size limit
    {"ReadInPartNoEntry", report(HX_KEYMAP_FILE_PARTIAL, 0, 0, true),
     "File read in part: no entry. Defaults shown; Save keeps it as .bak."},
    {"ReadInPartWithSkippedLines",
     skipping(report(HX_KEYMAP_FILE_PARTIAL, 3, 2, false), 9, HX_KEYMAP_SKIP_UNKNOWN_KEY, "SPCAE"),
     "File read in part: 3 entries. Line 9: unknown key 'SPCAE'. 2 lines skipped. Save keeps it as .bak."},
    {"Unreadable", report(HX_KEYMAP_FILE_UNREADABLE, 0, 0, true),
     "Cannot read the file; showing the defaults. Save keeps the old file as .bak."},
};

class EditorLoadStatus : public testing::TestWithParam<StatusCase> {};

TEST_P(EditorLoadStatus, SaysWhatTheLoadLost)
{
    const std::string text = unclean_load_text(GetParam().report);
    EXPECT_EQ(text, GetParam().status);
    EXPECT_LE(text.size(), 100u) << "longer than the status bar";
}

INSTANTIATE_TEST_SUITE_P(Reports, EditorLoadStatus, testing::ValuesIn(kStatusCases),
                         [](const auto& info) { return info.param.name; });

// ---- real files, as the editor loads them ----

class EditorLoadsFile : public testing::Test {
protected:
    // Starts the editor on the file as main does once the window is up;
    // returns what the library wrote to the standard error stream.
    std::string start(const std::string& bytes)
    {
        write_file(path_, bytes);
        reset_editor(path_.c_str());
        StderrCapture capture;
        open_rows();
        return capture.text();
    }

    std::string reload()
    {
        StderrCapture capture;
        action_reload();
        return capture.text();
    }

    TempDir dir_;
    std::string path_ = dir_.file("keymap.cfg");
};

// The status counts what the standard error stream reports: a message for
// each line but the one holding an action name alone, which it counts as
// skipped silently.
TEST_F(EditorLoadsFile, MisspeltKeyIsNamedWithItsLineAndCountedAsStderrCountsIt)
{
    const std::string err = start("# mine\nJUMP SPCAE\nFIRE\nLEFT LEFT key=0x200\nRUN r Key=1\n");
    EXPECT_EQ(err, "hx_keymap: unknown SDL key 'SPCAE' for action 'JUMP' — skipped\n"
                   "hx_keymap: unknown token 'Key=1'\n"
                   "hx_keymap: loaded 1 entries from '" +
                       path_ + "' (3 skipped)\n");
    EXPECT_EQ(editor().status_msg, "Line 2: unknown key 'SPCAE'. 3 lines skipped, 1 silently. Save keeps it as .bak.");
    reload();
    EXPECT_EQ(editor().status_msg, "Line 2: unknown key 'SPCAE'. 3 lines skipped, 1 silently. Save keeps it as .bak.");
}

TEST_F(EditorLoadsFile, KeyNameIsQuotedEscaped)
{
    start("A a\nJUMP SP\x1B[2JACE\n");
    EXPECT_EQ(editor().status_msg, "Line 2: unknown key 'SP\\x1B[2JACE'. 1 line skipped. Save keeps it as .bak.");
}

TEST_F(EditorLoadsFile, Utf16FileIsReadAndNamedWithWhatSaveDoes)
{
    // "A a" and a line end in UTF-16, big-endian, after its byte-order mark
    const std::string err = start(std::string("\xFE\xFF\0A\0 \0a\0\n", 10));
    EXPECT_EQ(err, "hx_keymap: '" + path_ +
                       "' is UTF-16 text; read as such\n"
                       "hx_keymap: loaded 1 entries from '" +
                       path_ + "' (0 skipped)\n");
    EXPECT_EQ(editor().status_msg, "The file is UTF-16 text: Save writes it as UTF-8 and keeps the original as .bak.");
    ASSERT_EQ(editor().rows.size(), 1u);
    EXPECT_EQ(editor().rows[0].action, "A");
    EXPECT_EQ(editor().rows[0].sdl_key, 'a');
}

// A file of comments and blank lines loads as the defaults with the usual
// texts; Save drops the comments, so it keeps the file as a backup.
TEST_F(EditorLoadsFile, OnlyCommentsLoadsCleanAndSaveKeepsThem)
{
    const std::string err = start("# my keymap\n\n   # to be written\n\r\n");
    EXPECT_EQ(err, "hx_keymap: '" + path_ + "' produced 0 entries, falling back to defaults\n");
    EXPECT_EQ(editor().status_msg, "Click a row to rebind its key.");
    EXPECT_EQ(reload(), err);
    EXPECT_EQ(editor().status_msg, "Reloaded from " + path_ + " (46 entries).");
    {
        StderrCapture quiet;
        action_save();
    }
    EXPECT_EQ(editor().status_msg, "Saved 46 entries to " + path_ + "; the old file is kept as " + path_ + ".bak");
    EXPECT_EQ(read_file(path_), test_support::as_saved(default_file()));
    EXPECT_EQ(read_file(path_ + ".bak"), "# my keymap\n\n   # to be written\n\r\n");
    EXPECT_EQ(dir_.names(), (std::set<std::string>{"keymap.cfg", "keymap.cfg.bak"}));
}

}  // namespace
