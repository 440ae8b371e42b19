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
        {"Utf16LittleEndian", holding(wide(2, false, false)), HX_KEYMAP_FILE_READ, 1, 0, false, 0, HX_KEYMAP_SKIP_NONE,
         "", 0, HX_KEYMAP_ENCODING_UTF16},
        {"Utf16BigEndian", holding(wide(2, true, false)), HX_KEYMAP_FILE_READ, 1, 0, false, 0, HX_KEYMAP_SKIP_NONE, "",
         0, HX_KEYMAP_ENCODING_UTF16},
        {"Utf32LittleEndianWithMark", holding(wide(4, false, true)), HX_KEYMAP_FILE_READ, 1, 0, false, 0,
         HX_KEYMAP_SKIP_NONE, "", 0, HX_KEYMAP_ENCODING_UTF32},
        {"Utf32BigEndianWithMark", holding(wide(4, true, true)), HX_KEYMAP_FILE_READ, 1, 0, false, 0,
         HX_KEYMAP_SKIP_NONE, "", 0, HX_KEYMAP_ENCODING_UTF32},
        {"Utf32LittleEndian", holding(wide(4, false, false)), HX_KEYMAP_FILE_READ, 1, 0, false, 0, HX_KEYMAP_SKIP_NONE,
         "", 0, HX_KEYMAP_ENCODING_UTF32},
        {"Utf32BigEndian", holding(wide(4, true, false)), HX_KEYMAP_FILE_READ, 1, 0, false, 0, HX_KEYMAP_SKIP_NONE, "",
         0, HX_KEYMAP_ENCODING_UTF32},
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

// A UTF-16 or UTF-32 file is read as the text it is, in either byte order,
// with or without a byte-order mark: characters past ASCII, beyond the
// Basic Multilingual Plane too, come out as UTF-8, and the load says so in
// a line of its own before those of its lines.
TEST(KeymapReaderWideText, ReadsUtf16AndUtf32AsTheTextTheyAre)
{
    // a file without a byte-order mark is told by its first line, in ASCII
    const std::u32string text =
        U"# keys\r\n# caf\u00E9 \u2014\r\nJUMP SPACE key=0x8000\r\nZ\u00E9\U0001F600 z spec=0x1\r\nBAD NOKEY\r\n";
    const std::vector<Entry> want = {{"JUMP", SDLK_SPACE, 0x8000, 0}, {"Z\xC3\xA9\xF0\x9F\x98\x80", 'z', 0, 1}};
    TempDir dir;
    for (const int unit : {2, 4}) {
        for (const bool big_endian : {false, true}) {
            for (const bool mark : {true, false}) {
                SCOPED_TRACE(std::to_string(unit) + (big_endian ? " BE" : " LE") + (mark ? " with mark" : ""));
                std::u32string units;
                for (const char32_t c : text) {
                    if (unit == 4 || c < 0x10000) {
                        units += c;
                    } else {
                        units += static_cast<char32_t>(0xD800 + ((c - 0x10000) >> 10));
                        units += static_cast<char32_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
                    }
                }
                const std::string path = file_with(dir, wide(unit, big_endian, mark, units));
                const Load got = load(path);
                EXPECT_EQ(got.entries, want);
                EXPECT_EQ(got.err, "hx_keymap: '" + path + "' is UTF-" + std::to_string(8 * unit) +
                                       " text; read as such\n"
                                       "hx_keymap: unknown SDL key 'NOKEY' for action 'BAD' \u2014 skipped\n"
                                       "hx_keymap: loaded 2 entries from '" +
                                       path + "' (1 skipped)\n");
            }
        }
    }
}

// What is not a character in UTF-16 or UTF-32 text becomes U+FFFD: a lone
// high or low surrogate, a value past U+10FFFF, a unit cut short at the end.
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
        {"SurrogateInUtf32", wide(4, false, true, U"A\xD800 a\n"), {{"A" + replacement, 'a', 0, 0}}},
        {"PastTheLastCharacter",
         wide(4, true, true, std::u32string(U"A a\n") + char32_t{0x110000} + U" b\n"),
         {{"A", 'a', 0, 0}, {replacement, 'b', 0, 0}}},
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

// A character cut by the end of a read block, in every place a block can
// end: the file is longer than one block, with characters of 2, 3 and 4
// bytes of UTF-8 (a surrogate pair in UTF-16) at every offset.
TEST(KeymapReaderWideText, CharactersAcrossBlockEnds)
{
    std::u32string text;
    std::vector<Entry> want;
    for (int i = 0; text.size() < 100000; ++i) {
        const char32_t c = i % 3 == 0 ? U'\u00E9' : i % 3 == 1 ? U'\u2014' : U'\U0001F600';
        text += U"A" + std::u32string(static_cast<size_t>(i % 5), c) + U" a\n";
    }
    TempDir dir;
    for (const int unit : {2, 4}) {
        std::u32string units;
        for (const char32_t c : text) {
            if (unit == 4 || c < 0x10000) {
                units += c;
            } else {
                units += static_cast<char32_t>(0xD800 + ((c - 0x10000) >> 10));
                units += static_cast<char32_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
            }
        }
        const Load got = load(file_with(dir, wide(unit, false, true, units)));
        const HXKeymapLoadReport r = hx_keymap_load_report();
        EXPECT_EQ(r.skipped, 0u);
        size_t n = 0;
        for (size_t at = 0; at < text.size(); ++n) at = text.find(U'\n', at) + 1;
        ASSERT_EQ(got.entries.size(), n);
        for (const Entry& e : got.entries) {
            EXPECT_EQ(e.action.find("\xEF\xBF\xBD"), std::string::npos) << e;
        }
        EXPECT_EQ(got.entries[1].action, "A\xE2\x80\x94");
        EXPECT_EQ(got.entries[2].action, "A\xF0\x9F\x98\x80\xF0\x9F\x98\x80");
        EXPECT_EQ(got.entries[3].action, "A\xC3\xA9\xC3\xA9\xC3\xA9");
    }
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

// Paths that never end are read up to the size limit, then given up.
TEST(KeymapReaderEndless, DevZeroStopsAtTheSizeLimit)
{
#ifdef _WIN32
    GTEST_SKIP() << "Windows refuses character devices, whose reads can wait for ever";
#endif
    const Load got = load("/dev/zero");
    EXPECT_EQ(got.entries, builtin_defaults());
    EXPECT_EQ(got.err, "hx_keymap: '/dev/zero' goes on past " + std::to_string(HX_KEYMAP_MAX_FILE) +
                           " bytes — the rest is not read\n"
                           "hx_keymap: '/dev/zero' produced 0 entries, falling back to defaults\n");
    const HXKeymapLoadReport r = hx_keymap_load_report();
    EXPECT_EQ(r.file, HX_KEYMAP_FILE_PARTIAL);
    EXPECT_TRUE(r.defaults_used);
}

TEST(KeymapReaderEndless, FifoFedForeverStopsAtTheSizeLimitKeepingWhatWasRead)
{
#ifdef _WIN32
    GTEST_SKIP() << "needs a FIFO, which Windows does not have";
#else
    TempDir dir;
    const std::string path = dir.file("fifo");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    // a reader that gives up leaves the writer with a broken pipe
    signal(SIGPIPE, SIG_IGN);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        const std::string comment = std::string(4096, '#') + "\n";
        while (!stop) {
            FILE* f = fopen(path.c_str(), "w");
            if (!f) return;
            if (fputs("A a\n", f) >= 0) {
                while (!stop && fputs(comment.c_str(), f) >= 0) {
                }
            }
            fclose(f);
        }
    });
    // the reader may open the FIFO before the writer does: it must then
    // find it empty rather than wait, so load until it has taken the entry
    const std::vector<Entry> fed = {{"A", 'a', 0, 0}};
    Load got;
    for (int tries = 0; tries < 10000 && got.entries != fed; ++tries) got = load(path);
    stop = true;
    // a writer waiting for a reader wakes when one opens, and finds the
    // pipe broken once it has closed again
    const int wake = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    if (wake >= 0) close(wake);
    writer.join();
    EXPECT_EQ(got.entries, fed);
    EXPECT_EQ(hx_keymap_load_report().file, HX_KEYMAP_FILE_PARTIAL);
#endif
}

#ifndef _WIN32
// A writer process that has opened `path` (a FIFO) for writing, then sends
// `at_once` and then `trickled` one byte every 0.9 s, and waits to be
// killed. Returns its process id once the FIFO has its writer.
pid_t trickling_writer(const std::string& path, const std::string& at_once, const std::string& trickled)
{
    int ready[2];
    if (pipe(ready) != 0) return -1;
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid != 0) {
        close(ready[1]);
        char c;
        const bool ok = read(ready[0], &c, 1) == 1;
        close(ready[0]);
        return ok ? pid : -1;
    }
    const int fd = open(path.c_str(), O_RDWR);
    if (fd < 0 || write(fd, at_once.data(), at_once.size()) != static_cast<ssize_t>(at_once.size())) _exit(1);
    if (write(ready[1], "r", 1) != 1) _exit(1);
    for (const char c : trickled) {
        usleep(900 * 1000);
        if (write(fd, &c, 1) != 1) _exit(1);
    }
    pause();
    _exit(0);
}
#endif

// A FIFO whose writer trickles a byte every 0.9 s, never a second without
// one, is read for two seconds in all: the line it is sending then is not
// parsed, and the load says why it stopped.
TEST(KeymapReaderEndless, FifoTricklingForeverIsReadForTwoSeconds)
{
#ifdef _WIN32
    GTEST_SKIP() << "needs a FIFO, which Windows does not have";
#else
    TempDir dir;
    const std::string path = dir.file("fifo");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    std::string trickled;
    for (int i = 0; i < 100; ++i) trickled += "B b key=0x1\n";
    const pid_t writer = trickling_writer(path, "A a\n", trickled);
    ASSERT_GT(writer, 0);
    const auto start = std::chrono::steady_clock::now();
    const Load got = load(path);
    const auto took = std::chrono::steady_clock::now() - start;
    kill(writer, SIGKILL);
    waitpid(writer, nullptr, 0);
    EXPECT_EQ(got.entries, (std::vector<Entry>{{"A", 'a', 0, 0}}));
    EXPECT_EQ(got.err, "hx_keymap: '" + path +
                           "' is not a regular file and did not end within 2000 ms \u2014 the rest is not read\n"
                           "hx_keymap: loaded 1 entries from '" +
                           path + "' (0 skipped)\n");
    EXPECT_EQ(hx_keymap_load_report().file, HX_KEYMAP_FILE_PARTIAL);
    // about two seconds; the bound only catches a read without an end
    EXPECT_LT(took, std::chrono::seconds(10));
#endif
}

// UTF-16 through a pipe that hands it over three bytes at a time, so that
// reads end inside code units and between the halves of a surrogate pair.
TEST(KeymapReaderWideText, CodeUnitsCutBetweenReads)
{
#ifdef _WIN32
    GTEST_SKIP() << "needs a FIFO, which Windows does not have";
#else
    TempDir dir;
    const std::string path = dir.file("fifo");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    const std::string bytes = wide(2, true, true, U"A\xD83D\xDE00 a\nB\u00E9 b key=0x2\n");
    // the writer's open waits for a reader: this one, held until the load
    // has its own
    const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    std::fflush(nullptr);
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        const int fd = open(path.c_str(), O_WRONLY);
        if (fd < 0 || write(ready[1], "r", 1) != 1) _exit(1);
        usleep(50000);
        for (size_t at = 0; at < bytes.size(); at += 3) {
            if (write(fd, bytes.data() + at, std::min<size_t>(3, bytes.size() - at)) < 0) _exit(1);
            usleep(5000);
        }
        _exit(0);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    close(ready[1]);
    const Load got = load(path);
    close(reader);
    waitpid(writer, nullptr, 0);
    EXPECT_EQ(got.entries, (std::vector<Entry>{{"A\xF0\x9F\x98\x80", 'a', 0, 0}, {"B\xC3\xA9", 'b', 2, 0}}));
    EXPECT_EQ(hx_keymap_load_report().file, HX_KEYMAP_FILE_READ);
#endif
}

// A terminal whose other end hangs up while a line is on its way: a read
// error, reported as one, and the half line (key=0xD1 of key=0xD11) is
// never parsed as an entry. The terminal is raw, so that its bytes come
// through as they are sent, a line end or not.
TEST(KeymapReaderEndless, TerminalHangingUpMidLineIsAReadError)
{
#ifdef _WIN32
    GTEST_SKIP() << "needs a pseudo-terminal, which Windows does not have";
#else
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string path = ptsname(master);
    const int slave = open(path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    termios raw{};
    ASSERT_EQ(tcgetattr(slave, &raw), 0);
    cfmakeraw(&raw);
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &raw), 0);
    std::fflush(nullptr);
    const pid_t other_end = fork();
    ASSERT_GE(other_end, 0);
    if (other_end == 0) {
        const char sent[] = "A a\nHALF LEFT key=0xD1";
        if (write(master, sent, sizeof sent - 1) != sizeof sent - 1) _exit(1);
        // time for the load to read those bytes, well within its two seconds
        usleep(800 * 1000);
        _exit(0);  // the rest of the line ("1\n") never comes
    }
    close(master);
    const Load got = load(path);
    const HXKeymapLoadReport r = hx_keymap_load_report();
    waitpid(other_end, nullptr, 0);
    close(slave);
    for (const Entry& e : got.entries) EXPECT_NE(e.action, "HALF") << e;
    EXPECT_EQ(got.entries, (std::vector<Entry>{{"A", 'a', 0, 0}}));
    EXPECT_EQ(got.err, "hx_keymap: cannot read '" + path +
                           "': Input/output error\n"
                           "hx_keymap: loaded 1 entries from '" +
                           path + "' (0 skipped)\n");
    EXPECT_EQ(r.file, HX_KEYMAP_FILE_PARTIAL);
#endif
}

TEST(KeymapReaderEndless, FifoWithoutWriterReadsAsEmpty)
{
#ifdef _WIN32
    GTEST_SKIP() << "needs a FIFO, which Windows does not have";
#else
    TempDir dir;
    const std::string path = dir.file("fifo");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    const Load got = load(path);
    EXPECT_EQ(got.entries, builtin_defaults());
    EXPECT_EQ(got.err, "hx_keymap: '" + path + "' produced 0 entries, falling back to defaults\n");
#endif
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
