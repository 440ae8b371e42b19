// What a load tells its caller: the load report for every kind of file, the
// reader's size limit on paths that never end, the bound on its messages,
// and messages that quote the file's bytes safely.
#include "support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>
#ifndef _WIN32
#include <termios.h>
#endif

using namespace keymap_test;

namespace {

struct ReportCase {
    const char* name;
    // Makes the path to load in `dir`.
    std::function<std::string(const TempDir& dir)> make;
    HXKeymapFileState file;
    size_t loaded;
    size_t skipped;
    bool defaults_used;
    // the first skipped line, and how many lines no message reported
    size_t first_line = 0;
    HXKeymapSkip why = HX_KEYMAP_SKIP_NONE;
    std::string text = "";
    size_t silently = 0;
    HXKeymapEncoding encoding = HX_KEYMAP_ENCODING_UTF8;
};

std::string file_with(const TempDir& dir, const std::string& bytes)
{
    const std::string path = dir.file("k.cfg");
    write_file(path, bytes);
    return path;
}

// A file of these bytes, for the table below.
std::function<std::string(const TempDir& dir)> holding(const std::string& bytes)
{
    return [bytes](const TempDir& d) { return file_with(d, bytes); };
}

// `text` in UTF-16 (unit 2) or UTF-32 (unit 4) of either byte order, the
// byte-order mark first when `mark`; a UTF-16 surrogate stands for itself.
std::string wide(int unit, bool big_endian, bool mark, const std::u32string& text = U"A a\n")
{
    std::string out;
    for (char32_t c : (mark ? U"\uFEFF" : U"") + text) {
        for (int i = 0; i < unit; ++i) {
            const int shift = 8 * (big_endian ? unit - 1 - i : i);
            out += static_cast<char>((c >> shift) & 0xFF);
        }
    }
    return out;
}

std::vector<ReportCase> report_cases()
{
    return {
        {"Clean", holding("A a\n# note\n\nB b key=0x1\n"), HX_KEYMAP_FILE_READ, 2, 0, false},
        // a misspelt key, a line of one token, a bad option: each is skipped,
        // the first one named, the one-token line counted as silent
        {"SomeLinesSkipped", holding("A a\nJUMP SPACEBAR\nJUMP\nB b key=0x1z0000 x\nC c\n"), HX_KEYMAP_FILE_READ, 2, 3,
         false, 2, HX_KEYMAP_SKIP_UNKNOWN_KEY, "SPACEBAR", 1},
        {"EveryLineSkipped", holding("JUMP SPACEBAR\nRUN\n"), HX_KEYMAP_FILE_READ, 0, 2, true, 1,
         HX_KEYMAP_SKIP_UNKNOWN_KEY, "SPACEBAR", 1},
        {"ActionAloneFirst", holding("# mine\n\nRUN\nJUMP SPACEBAR\n"), HX_KEYMAP_FILE_READ, 0, 2, true, 3,
         HX_KEYMAP_SKIP_NO_KEY, "RUN", 1},
        {"BadKeyValue", holding("A a key=0x10000\n"), HX_KEYMAP_FILE_READ, 0, 1, true, 1, HX_KEYMAP_SKIP_BAD_NUMBER,
         "key=0x10000"},
        {"BadSpecValue", holding("A a spec=\n"), HX_KEYMAP_FILE_READ, 0, 1, true, 1, HX_KEYMAP_SKIP_BAD_NUMBER,
         "spec="},
        {"UnknownOption", holding("A a\nB b Key=1\n"), HX_KEYMAP_FILE_READ, 1, 1, false, 2,
         HX_KEYMAP_SKIP_UNKNOWN_OPTION, "Key=1"},
        {"ControlCharacterInAction", holding("A\x1B[2J x\n"), HX_KEYMAP_FILE_READ, 0, 1, true, 1,
         HX_KEYMAP_SKIP_CONTROL_IN_ACTION, "A\\x1B[2J"},
        // the report keeps the ends of a long text, "..." for its middle
        {"LongAction", holding("A a\n" + std::string(HX_KEYMAP_MAX_ACTION, 'N') + "XYZ a\n"), HX_KEYMAP_FILE_READ, 1, 1,
         false, 2, HX_KEYMAP_SKIP_LONG_ACTION, std::string(22, 'N') + "..." + std::string(19, 'N') + "XYZ"},
        {"LongLine", holding("A a\nB b\n" + std::string(HX_KEYMAP_MAX_LINE + 1, '#') + "\n"), HX_KEYMAP_FILE_READ, 2, 1,
         false, 3, HX_KEYMAP_SKIP_LONG_LINE},
        {"NulByte", holding(std::string("A a\nB\0 b\n", 9)), HX_KEYMAP_FILE_READ, 1, 1, false, 2,
         HX_KEYMAP_SKIP_NUL_BYTE},
        {"OnlyComments", holding("# nothing\n\n"), HX_KEYMAP_FILE_READ, 0, 0, true},
        {"Utf16LittleEndianWithMark", holding(wide(2, false, true)), HX_KEYMAP_FILE_READ, 1, 0, false, 0,
         HX_KEYMAP_SKIP_NONE, "", 0, HX_KEYMAP_ENCODING_UTF16},
        {"Utf16BigEndianWithMark", holding(wide(2, true, true)), HX_KEYMAP_FILE_READ, 1, 0, false, 0,
         HX_KEYMAP_SKIP_NONE, "", 0, HX_KEYMAP_ENCODING_UTF16},
        // UTF-32 is named and refused; a Save keeps it as a backup
        {"Utf32LittleEndianWithMark", holding(wide(4, false, true)), HX_KEYMAP_FILE_UNREADABLE, 0, 0, true, 0,
         HX_KEYMAP_SKIP_NONE, "", 0, HX_KEYMAP_ENCODING_UTF32},
        {"Utf32BigEndianWithMark", holding(wide(4, true, true)), HX_KEYMAP_FILE_UNREADABLE, 0, 0, true, 0,
         HX_KEYMAP_SKIP_NONE, "", 0, HX_KEYMAP_ENCODING_UTF32},
        // a NUL character is a NUL byte, whose line is skipped
        {"Utf16NulCharacter", holding(wide(2, false, true, std::u32string(U"A a\nB\0 b\n", 9))), HX_KEYMAP_FILE_READ, 1,
         1, false, 2, HX_KEYMAP_SKIP_NUL_BYTE, "", 0, HX_KEYMAP_ENCODING_UTF16},
        // UTF-8 whose second byte is NUL, and whose first line is not all
        // characters in units of two: the NUL line is skipped, the rest read
        {"Utf8WithNulSecondByte", holding(std::string("A\0 a\nB b\n", 9)), HX_KEYMAP_FILE_READ, 1, 1, false, 1,
         HX_KEYMAP_SKIP_NUL_BYTE},
        {"Utf8WithNulSecondAndFourthBytes", holding(std::string("A\0B\0 a\nC c\n", 11)), HX_KEYMAP_FILE_READ, 1, 1,
         false, 1, HX_KEYMAP_SKIP_NUL_BYTE},
        // one byte is too little to tell; a NUL line is not UTF-16 text
        {"OneByte", holding("A"), HX_KEYMAP_FILE_READ, 0, 1, true, 1, HX_KEYMAP_SKIP_NO_KEY, "A", 1},
        {"NulBytesFirst", holding(std::string("\0\0\nA a\n", 7)), HX_KEYMAP_FILE_READ, 1, 1, false, 1,
         HX_KEYMAP_SKIP_NUL_BYTE},
        {"Missing", [](const TempDir& d) { return d.file("absent.cfg"); }, HX_KEYMAP_FILE_MISSING, 0, 0, true},
        {"MissingDirectory", [](const TempDir& d) { return d.file("absent/k.cfg"); }, HX_KEYMAP_FILE_MISSING, 0, 0,
         true},
        {"Directory", [](const TempDir& d) { return d.path(); }, HX_KEYMAP_FILE_UNREADABLE, 0, 0, true},
        {"ByteOrderMark", holding("\xEF\xBB\xBFJUMP SPACE\n"), HX_KEYMAP_FILE_READ, 1, 0, false},
    };
}

class KeymapLoadReport : public ::testing::TestWithParam<ReportCase> {};

TEST_P(KeymapLoadReport, SaysWhatTheLoadDid)
{
    const ReportCase& c = GetParam();
    TempDir dir;
    load(c.make(dir));
    const HXKeymapLoadReport r = hx_keymap_load_report();
    EXPECT_EQ(r.file, c.file);
    EXPECT_EQ(r.loaded, c.loaded);
    EXPECT_EQ(r.skipped, c.skipped);
    EXPECT_EQ(r.defaults_used, c.defaults_used);
    EXPECT_EQ(r.first_skipped_line, c.first_line);
    EXPECT_EQ(r.first_skipped_why, c.why);
    EXPECT_EQ(r.first_skipped_text, c.text);
    EXPECT_EQ(r.skipped_silently, c.silently);
    EXPECT_EQ(r.encoding, c.encoding);
}

INSTANTIATE_TEST_SUITE_P(Files, KeymapLoadReport, ::testing::ValuesIn(report_cases()),
                         [](const ::testing::TestParamInfo<ReportCase>& info) { return info.param.name; });

// A UTF-16 file with its byte-order mark is read as the text it is, in
// either byte order: characters past ASCII, beyond the Basic Multilingual
// Plane too, come out as UTF-8, and the load says so before its lines.
TEST(KeymapReaderWideText, ReadsUtf16AsTheTextItIs)
{
    const std::u32string text =
        U"# keys\r\n# caf\u00E9 \u2014\r\nJUMP SPACE key=0x8000\r\nZ\u00E9\U0001F600 z spec=0x1\r\nBAD NOKEY\r\n";
    const std::vector<Entry> want = {{"JUMP", SDLK_SPACE, 0x8000, 0}, {"Z\xC3\xA9\xF0\x9F\x98\x80", 'z', 0, 1}};
    TempDir dir;
    for (const bool big_endian : {false, true}) {
        SCOPED_TRACE(big_endian ? "BE" : "LE");
        std::u32string units;
        for (const char32_t c : text) {
            if (c < 0x10000) {
                units += c;
            } else {
                units += static_cast<char32_t>(0xD800 + ((c - 0x10000) >> 10));
                units += static_cast<char32_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
            }
        }
        const std::string path = file_with(dir, wide(2, big_endian, true, units));
        const Load got = load(path);
        EXPECT_EQ(got.entries, want);
        EXPECT_EQ(got.err, "hx_keymap: '" + path +
                               "' is UTF-16 text; read as such\n"
                               "hx_keymap: unknown SDL key 'NOKEY' for action 'BAD' \u2014 skipped\n"
                               "hx_keymap: loaded 2 entries from '" +
                               path + "' (1 skipped)\n");
    }
}

// What is not a character in UTF-16 text becomes U+FFFD: a lone high or low
// surrogate, a unit cut short at the end.
TEST(KeymapReaderWideText, WhatIsNotACharacterBecomesTheReplacementCharacter)
{
    const std::string replacement = "\xEF\xBF\xBD";
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<Entry> want;
    };
    const std::vector<Case> cases = {
        {"LoneHighSurrogate", wide(2, false, true, U"A\xD800 a\n"), {{"A" + replacement, 'a', 0, 0}}},
        {"LoneLowSurrogate", wide(2, true, true, U"A\xDC00 a\n"), {{"A" + replacement, 'a', 0, 0}}},
        {"HighSurrogateTwice",
         wide(2, false, true, U"A\xD800\xD800\xDC00 a\n"),
         {{"A" + replacement + "\xF0\x90\x80\x80", 'a', 0, 0}}},
        {"HighSurrogateAtTheEnd", wide(2, false, true, U"A a\nB\xD800"), {{"A", 'a', 0, 0}}},
        {"OddByteAtTheEnd", wide(2, false, true, U"A a\nB b\n") + "x", {{"A", 'a', 0, 0}, {"B", 'b', 0, 0}}},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Load got = load(file_with(dir, c.bytes));
        EXPECT_EQ(got.entries, c.want);
        EXPECT_EQ(hx_keymap_load_report().file, HX_KEYMAP_FILE_READ);
    }
    // "B\uFFFD" alone on its line at the end: an action name without a key
    load(file_with(dir, wide(2, false, true, U"A a\nB\xD800")));
    EXPECT_STREQ(hx_keymap_load_report().first_skipped_text, ("B" + replacement).c_str());
}

// The report of a new load starts afresh: nothing of an earlier load's
// first skipped line is left.
TEST(KeymapLoadReport, NextLoadForgetsTheFirstSkippedLine)
{
    TempDir dir;
    load(file_with(dir, "A a\nJUMP SPACEBAR\n"));
    ASSERT_EQ(hx_keymap_load_report().first_skipped_line, 2u);
    load(file_with(dir, "A a\n"));
    const HXKeymapLoadReport r = hx_keymap_load_report();
    EXPECT_EQ(r.first_skipped_line, 0u);
    EXPECT_EQ(r.first_skipped_why, HX_KEYMAP_SKIP_NONE);
    EXPECT_STREQ(r.first_skipped_text, "");
}

TEST(KeymapLoadReport, ByteOrderMarkIsNotPartOfTheFirstName)
{
    TempDir dir;
    const Load got = load(file_with(dir, "\xEF\xBB\xBFJUMP SPACE\n\xEF\xBB\xBFRUN r\n"));
    // only the file's first three bytes are a byte-order mark
    EXPECT_EQ(got.entries, (std::vector<Entry>{{"JUMP", SDLK_SPACE, 0, 0}, {"\xEF\xBB\xBFRUN", 'r', 0, 0}}));
}

TEST(KeymapLoadReport, DefaultsResetLeavesTheReportOfTheLastLoad)
{
    TempDir dir;
    load(file_with(dir, "A a\nJUMP\n"));
    StderrCapture quiet;
    hx_keymap_load_defaults();
    EXPECT_EQ(hx_keymap_load_report().skipped, 1u);
}

// Lines quoting the file: control characters come out escaped, never raw.
struct QuoteCase {
    const char* name;
    std::string line;
    std::string message;
};

std::vector<QuoteCase> quote_cases()
{
    return {
        {"KeyToken",
         "A LE\x01"
         "FT\n",
         "hx_keymap: unknown SDL key 'LE\\x01FT' for action 'A' — skipped"},
        {"ActionOfUnknownKey", "A\x1B[2J x?\n",
         "hx_keymap: action name 'A\\x1B[2J' on line 2 of '@PATH@' holds a "
         "control character — skipped"},
        {"KeyOption", "A a key=\x1B[31m\n", "hx_keymap: bad key= value 'key=\\x1B[31m'"},
        {"SpecOption", "A a spec=\x7F\n", "hx_keymap: bad spec= value 'spec=\\x7F'"},
        {"UnknownToken", "A a \x08\x08\x08\n", "hx_keymap: unknown token '\\x08\\x08\\x08'"},
        {"CarriageReturn", "A a\rB b\n", "hx_keymap: unknown SDL key 'a\\rB' for action 'A' — skipped"},
        // C1 controls in UTF-8 (CSI, OSC), which a terminal may obey as it
        // does ESC; the characters around them stay as they are
        {"C1Controls",
         "A a key=\xC2\x9B"
         "31m\xC2\x9D\xC2\xA0\xC3\xA9\n",
         "hx_keymap: bad key= value 'key=\\u009B31m\\u009D\xC2\xA0\xC3\xA9'"},
    };
}

class KeymapReaderQuotes : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(KeymapReaderQuotes, EscapeControlCharacters)
{
    TempDir dir;
    const std::string path = file_with(dir, "OK o\n" + GetParam().line);
    const Load got = load(path);
    std::string want = GetParam().message;
    const size_t at = want.find("@PATH@");
    if (at != std::string::npos) want.replace(at, 6, path);
    EXPECT_EQ(got.err, want + "\nhx_keymap: loaded 1 entries from '" + path + "' (1 skipped)\n");
}

INSTANTIATE_TEST_SUITE_P(Messages, KeymapReaderQuotes, ::testing::ValuesIn(quote_cases()),
                         [](const ::testing::TestParamInfo<QuoteCase>& info) { return info.param.name; });

// strtoul wraps a negated number round its range; only zero may carry a
// minus sign.
TEST(KeymapReader, NegativeNumbersOtherThanZeroAreRejected)
{
    TempDir dir;
    const std::string path = file_with(dir, "A a key=-18446744073709551615\nB b spec=-1\nC c key=-0 spec=-0x0\n");
    const Load got = load(path);
    EXPECT_EQ(got.entries, (std::vector<Entry>{{"C", 'c', 0, 0}}));
    EXPECT_EQ(got.err, "hx_keymap: bad key= value 'key=-18446744073709551615'\n"
                       "hx_keymap: bad spec= value 'spec=-1'\n"
                       "hx_keymap: loaded 1 entries from '" +
                           path + "' (2 skipped)\n");
}

TEST(KeymapReader, ReportsAtMostAHundredRejectedLinesOneByOne)
{
    TempDir dir;
    std::string bytes = "A a\n";
    for (int i = 0; i < 250; ++i) bytes += "X" + std::to_string(i) + " NOKEY\n";
    const std::string path = file_with(dir, bytes);
    const std::vector<std::string> err = split_lines(load(path).err);
    ASSERT_EQ(err.size(), HX_KEYMAP_MAX_REJECTION_MESSAGES + 2);
    EXPECT_EQ(err[0], "hx_keymap: unknown SDL key 'NOKEY' for action 'X0' — skipped");
    EXPECT_EQ(err[99], "hx_keymap: unknown SDL key 'NOKEY' for action 'X99' — skipped");
    EXPECT_EQ(err[100], "hx_keymap: 150 more rejected lines of '" + path + "' not shown");
    EXPECT_EQ(err[101], "hx_keymap: loaded 1 entries from '" + path + "' (250 skipped)");
    EXPECT_EQ(hx_keymap_load_report().skipped, 250u);
}

// What is not a regular file is refused at once, however its bytes would
// come (never, for ever, or a byte at a time): a load of it cannot wait.
TEST(KeymapReaderEndless, NonRegularFilesAreRefusedAtOnce)
{
#ifdef _WIN32
    GTEST_SKIP() << "needs FIFOs and /dev/zero, which Windows does not have";
#else
    TempDir dir;
    const std::string silent = dir.file("silent");
    ASSERT_EQ(mkfifo(silent.c_str(), 0600), 0);
    const std::string fed = dir.file("fed");
    ASSERT_EQ(mkfifo(fed.c_str(), 0600), 0);
    // a writer that keeps the FIFO open and sends an entry
    const int keep_open = open(fed.c_str(), O_RDWR);
    ASSERT_GE(keep_open, 0);
    ASSERT_EQ(write(keep_open, "A a\n", 4), 4);
    for (const std::string& path : {silent, fed, std::string("/dev/zero"), dir.path()}) {
        SCOPED_TRACE(path);
        const Load got = load(path);
        EXPECT_EQ(got.entries, builtin_defaults());
        EXPECT_EQ(got.err, "hx_keymap: cannot open '" + path + "': not a regular file\nhx_keymap: '" + path +
                               "' not found, using built-in defaults (46 entries)\n");
        EXPECT_EQ(hx_keymap_load_report().file, HX_KEYMAP_FILE_UNREADABLE);
        EXPECT_EQ(hx_keymap_load_report().text, nullptr);
    }
    close(keep_open);
#endif
}

// Past a limit the rest is not read, the line the limit cuts neither; the
// load says so once and is not clean, and a save keeps the file.
TEST(KeymapReaderEndless, LimitsStopTheReadingOnce)
{
    TempDir dir;
    std::string many;
    for (size_t i = 0; i <= HX_KEYMAP_MAX_ENTRIES; ++i) many += "A" + std::to_string(i) + " a\n";
    std::string big = "A a\n";
    while (big.size() < HX_KEYMAP_MAX_FILE - 2) big += "# " + std::string(61, '.') + "\n";
    big.resize(HX_KEYMAP_MAX_FILE - 2);
    big += "\nB b\n";  // the limit cuts this line
    struct Case {
        std::string text;
        size_t loaded;
        std::string why;
    };
    for (const Case& c : {Case{many, HX_KEYMAP_MAX_ENTRIES, "holds more than 4096 entries"},
                          Case{big, 1, "goes on past 1048576 bytes"}}) {
        const std::string path = file_with(dir, c.text);
        const Load got = load(path);
        ASSERT_EQ(got.entries.size(), c.loaded);
        EXPECT_EQ(got.err, "hx_keymap: '" + path + "' " + c.why + " \u2014 the rest is not read\nhx_keymap: loaded " +
                               std::to_string(c.loaded) + " entries from '" + path + "' (0 skipped)\n");
        EXPECT_EQ(hx_keymap_load_report().file, HX_KEYMAP_FILE_PARTIAL);
        EXPECT_EQ(hx_keymap_load_report().text, nullptr);
    }
}

// The runtime can take every line instead of the standard error stream.
TEST(KeymapLog, SendsEveryLineToTheRuntimesFunctionUntilReset)
{
    TempDir dir;
    const std::string path = file_with(dir, "A a\nB NOKEY\n");
    std::vector<std::string> lines;
    hx_keymap_set_log(
        [](void* user, const char* line) { static_cast<std::vector<std::string>*>(user)->push_back(line); }, &lines);
    const Load got = load(path);
    const KeyMapEntry bad[] = {{"", 'a', 0, 0}};
    EXPECT_FALSE(hx_keymap_save(dir.file("out.cfg").c_str(), bad, 1));
    hx_keymap_set_log(nullptr, nullptr);
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(lines,
              (std::vector<std::string>{
                  "hx_keymap: unknown SDL key 'NOKEY' for action 'B' — skipped\n",
                  "hx_keymap: loaded 1 entries from '" + path + "' (1 skipped)\n",
                  "hx_keymap_save: cannot save entry 0 to '" + dir.file("out.cfg") + "': its action name is empty\n",
              }));
    EXPECT_FALSE(load(path).err.empty()) << "after the reset, lines go to the standard error stream again";
}

// What a log function saw of the store when one line reached it.
struct StoreSeen {
    std::string line;
    std::vector<Entry> entries;
    SDL_Keycode old_key;  // hx_keymap_action_to_sdl("OLD")
    SDL_Keycode new_key;  // hx_keymap_action_to_sdl("NEW")
};

// A log function may read the store and the report while a load reports:
// until the load's closing line it sees the store as it was, and the load
// ends exactly as it would without such a log function.
TEST(KeymapLog, ReadingTheStoreFromTheLogLeavesTheLoadAsItIs)
{
    TempDir dir;
    write_file(dir.file("old.cfg"), "OLD z key=0x1\n");
    write_file(dir.file("new.cfg"), "NEW a key=0x2\nBAD NOKEY\nNEW b spec=0x3\n");
    write_file(dir.file("bad.cfg"), "BAD NOKEY\n");
    ASSERT_EQ(load(dir.file("old.cfg")).entries.size(), 1u);

    std::vector<StoreSeen> seen;
    hx_keymap_set_log(
        [](void* user, const char* line) {
            uint16_t value = 0;
            uint16_t offset = 0;
            hx_keymap_lookup_sdl('a', &value, &offset);
            (void)hx_keymap_action_of_bit(0x2);
            (void)hx_keymap_sdl_to_action('z');
            (void)hx_keymap_load_report();
            (void)hx_keymap_sdl_key_token('a');
            static_cast<std::vector<StoreSeen>*>(user)->push_back(
                {line, store_entries(), hx_keymap_action_to_sdl("OLD"), hx_keymap_action_to_sdl("NEW")});
        },
        &seen);
    const Load loaded = load(dir.file("new.cfg"));
    const HXKeymapLoadReport loaded_report = hx_keymap_load_report();
    const Load fell_back = load(dir.file("bad.cfg"));
    hx_keymap_set_log(nullptr, nullptr);

    const std::vector<Entry> old_entries = {{"OLD", 'z', 1, 0}};
    const std::vector<Entry> new_entries = {{"NEW", 'a', 2, 0}, {"NEW", 'b', 0, 3}};
    EXPECT_EQ(loaded.entries, new_entries);
    EXPECT_EQ(loaded_report.loaded, 2u);
    EXPECT_EQ(loaded_report.skipped, 1u);
    EXPECT_EQ(fell_back.entries, builtin_defaults());
    EXPECT_TRUE(hx_keymap_load_report().defaults_used);
    ASSERT_EQ(seen.size(), 4u);
    // each load's rejections are reported while the store is the one before
    // it, its closing line once the store is the new one
    EXPECT_EQ(seen[0].entries, old_entries);
    EXPECT_EQ(seen[0].old_key, 'z');
    EXPECT_EQ(seen[0].new_key, 0);
    EXPECT_EQ(seen[1].line, "hx_keymap: loaded 2 entries from '" + dir.file("new.cfg") + "' (1 skipped)\n");
    EXPECT_EQ(seen[1].entries, new_entries);
    EXPECT_EQ(seen[1].new_key, 'a');
    EXPECT_EQ(seen[2].entries, new_entries);
    EXPECT_EQ(seen[3].entries, builtin_defaults());
}

}  // namespace
