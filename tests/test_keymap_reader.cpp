// Reading the config file: fixture files beside their expected loads and
// messages, line ends and line lengths, the default file name, and input
// that is not a keymap at all.
#include "support.h"

#include <gtest/gtest.h>

#include <random>
#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

using namespace keymap_test;

namespace {

std::string replace_all(std::string s, const std::string& from, const std::string& to)
{
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

// The expected load written beside a fixture: "entry ACTION KEY KEY_VAL
// SPEC_OFF" lines, "defaults", and "err TEXT" lines.
Load read_expectation(const std::string& path, const std::string& loaded_path)
{
    std::ifstream f(path);
    EXPECT_TRUE(f.good()) << "missing " << path;
    Load want;
    std::string line;
    while (std::getline(f, line)) {
        if (line.empty() || line[0] == '#') continue;
        if (line == "defaults") {
            want.entries = builtin_defaults();
        } else if (line.compare(0, 4, "err ") == 0) {
            want.err += replace_all(line.substr(4), "@PATH@", loaded_path) + "\n";
        } else {
            std::istringstream in(line);
            std::string word, action, key, kv, so;
            in >> word >> action >> key >> kv >> so;
            EXPECT_EQ(word, "entry") << line;
            EXPECT_NE(key_of_token(key), 0) << line;
            want.entries.push_back({action, key_of_token(key), static_cast<uint16_t>(std::stoul(kv, nullptr, 0)),
                                    static_cast<uint16_t>(std::stoul(so, nullptr, 0))});
        }
    }
    return want;
}

class KeymapReaderFixture : public ::testing::TestWithParam<const char*> {};

TEST_P(KeymapReaderFixture, LoadsAndReportsAsExpected)
{
    const std::string base = std::string(HX_KEYMAP_FIXTURES) + "/reader/" + GetParam();
    const std::string cfg = base + ".cfg";
    Load want = read_expectation(base + ".expect", cfg);
    Load got = load(cfg);
    EXPECT_EQ(got.err, want.err);
    EXPECT_EQ(got.entries, want.entries);
}

INSTANTIATE_TEST_SUITE_P(Files, KeymapReaderFixture,
                         ::testing::Values("options", "keys", "rejects", "empty", "comments", "all_rejected", "utf16",
                                           "utf16be", "utf32", "nul_second_byte"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return info.param; });

// Files made on the spot, for bytes a fixture file would not keep safely
// (CR, NUL, very long lines).
struct BytesCase {
    const char* name;
    std::string bytes;
    std::vector<Entry> entries;  // empty: the built-in defaults
    std::string err;             // @PATH@ stands for the file's path
};

std::string summary(size_t loaded, size_t skipped)
{
    return "hx_keymap: loaded " + std::to_string(loaded) + " entries from '@PATH@' (" + std::to_string(skipped) +
           " skipped)\n";
}

const std::string kFallback = "hx_keymap: '@PATH@' produced 0 entries, falling back to defaults\n";

// The longest action name the reader takes, and a record of exactly
// `length` characters that binds it: the name, a run of spaces, then the key
// and an option, so that a reader that parsed only a part of the line would
// bind nothing or something else.
const std::string kLongestName(HX_KEYMAP_MAX_ACTION, 'B');

std::string record_of_length(size_t length)
{
    const std::string tail = " LEFT key=0x7";
    return kLongestName + std::string(length - kLongestName.size() - tail.size(), ' ') + tail;
}

std::vector<BytesCase> bytes_cases()
{
    const std::string a260(260, 'A');
    std::string comment = "#";
    while (comment.size() < 3000) comment += " x LEFT key=0x1";
    std::string longest_comment = "#";
    while (longest_comment.size() < HX_KEYMAP_MAX_LINE) longest_comment += " x LEFT key=0x1";
    longest_comment.resize(HX_KEYMAP_MAX_LINE);
    const std::string longest = record_of_length(HX_KEYMAP_MAX_LINE);
    const Entry longest_entry = {kLongestName, SDLK_LEFT, 7, 0};
    return {
        {"CrLf",
         "A a key=0x1\r\nB b\r\n\r\n# note\r\nC ESC spec=2\r\nJ\r\nX ?\r\n",
         {{"A", 'a', 1, 0}, {"B", 'b', 0, 0}, {"C", SDLK_ESCAPE, 0, 2}},
         "hx_keymap: unknown SDL key '?' for action 'X' — skipped\n" + summary(3, 2)},
        // Only LF ends a line, and CR separates no fields: this is one line.
        {"CrOnly", "A a\rB b\r", {}, "hx_keymap: unknown SDL key 'a\\rB' for action 'A' — skipped\n" + kFallback},
        {"NoFinalLineEnd", "A a\nB b key=0x2", {{"A", 'a', 0, 0}, {"B", 'b', 2, 0}}, summary(2, 0)},
        {"NameOf260Letters", a260 + " LEFT\n", {{a260, SDLK_LEFT, 0, 0}}, summary(1, 0)},
        {"CommentOf3000Characters", comment + "\nA a\n", {{"A", 'a', 0, 0}}, summary(1, 0)},
        {"CommentAtTheLineLimit", longest_comment + "\nA a\n", {{"A", 'a', 0, 0}}, summary(1, 0)},
        {"RecordAtTheLineLimit",
         "A a\n" + longest + "\nC c\n",
         {{"A", 'a', 0, 0}, longest_entry, {"C", 'c', 0, 0}},
         summary(3, 0)},
        {"RecordAtTheLineLimitCrLf",
         "A a\r\n" + longest + "\r\nC c\r\n",
         {{"A", 'a', 0, 0}, longest_entry, {"C", 'c', 0, 0}},
         summary(3, 0)},
        {"RecordAtTheLineLimitWithoutLineEnd", "A a\n" + longest, {{"A", 'a', 0, 0}, longest_entry}, summary(2, 0)},
    };
}

class KeymapReaderBytes : public ::testing::TestWithParam<BytesCase> {};

TEST_P(KeymapReaderBytes, LoadsAndReportsAsExpected)
{
    const BytesCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.file("k.cfg");
    write_file(path, c.bytes);
    Load got = load(path);
    EXPECT_EQ(got.err, replace_all(c.err, "@PATH@", path));
    EXPECT_EQ(got.entries, c.entries.empty() ? builtin_defaults() : c.entries);
}

INSTANTIATE_TEST_SUITE_P(Lines, KeymapReaderBytes, ::testing::ValuesIn(bytes_cases()),
                         [](const ::testing::TestParamInfo<BytesCase>& info) { return info.param.name; });

// The runs of decimal digits in `text`.
std::vector<std::string> numbers_in(const std::string& text)
{
    std::vector<std::string> out;
    for (size_t i = 0; i < text.size();) {
        size_t j = i;
        while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
        if (j > i) out.push_back(text.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

bool names_line(const std::string& message, size_t line)
{
    for (const std::string& n : numbers_in(message))
        if (n == std::to_string(line)) return true;
    return false;
}

// Lines longer than the reader takes. Each would bind something if any part
// of it were read as a record, so only skipping it whole passes.
struct LongLine {
    const char* name;
    std::string text;
};

std::vector<LongLine> long_lines()
{
    return {
        {"JustOverTheLimit", "Q q" + std::string(HX_KEYMAP_MAX_LINE + 1 - 3, ' ')},
        {"RecordJustOverTheLimit", record_of_length(HX_KEYMAP_MAX_LINE + 1)},
        {"RecordThenHalfAMegabyteOfSpaces", "Q q" + std::string(1 << 19, ' ')},
        {"HalfAMegabyteOfLetters", std::string(1 << 19, 'A') + " LEFT"},
        {"ManyRecordsOnOneLine",
         [] {
             std::string s;
             while (s.size() <= 3 * HX_KEYMAP_MAX_LINE) s += "Q q key=0x1 ";
             return s;
         }()},
    };
}

class KeymapReaderOverlongLine : public ::testing::TestWithParam<LongLine> {};

TEST_P(KeymapReaderOverlongLine, IsSkippedWholeWithItsLineNumber)
{
    TempDir dir;
    const std::string path = dir.file("long.cfg");
    // Blank and comment lines count as lines too.
    write_file(path, "A a\n# one\n\n# three\n\n\n\n\n\n\n\n" + GetParam().text + "\nC c key=0x3\n");
    Load got = load(path);
    EXPECT_EQ(got.entries, (std::vector<Entry>{{"A", 'a', 0, 0}, {"C", 'c', 3, 0}}));
    std::vector<std::string> err = split_lines(got.err);
    ASSERT_EQ(err.size(), 2u) << got.err.substr(0, 2000);
    EXPECT_EQ(err[0].rfind("hx_keymap: ", 0), 0u) << err[0];
    EXPECT_TRUE(names_line(err[0], 12)) << err[0];
    EXPECT_EQ(err[1] + "\n", replace_all(summary(2, 1), "@PATH@", path));
}

INSTANTIATE_TEST_SUITE_P(Lines, KeymapReaderOverlongLine, ::testing::ValuesIn(long_lines()),
                         [](const ::testing::TestParamInfo<LongLine>& info) { return info.param.name; });

// Comments of a few thousand characters are ordinary; the limits must leave
// room for them and for the names the reader has always taken.
TEST(KeymapReader, LimitsLeaveRoomForLongLines)
{
    EXPECT_GE(HX_KEYMAP_MAX_LINE, 4096u);
    EXPECT_GE(HX_KEYMAP_MAX_ACTION, 260u);
    // A saved line holds the name, the widest token and both options.
    EXPECT_LE(HX_KEYMAP_MAX_ACTION + std::strlen(" KP_MULTIPLY key=0xFFFF spec=0xFFFF"), HX_KEYMAP_MAX_LINE);
}

TEST(KeymapReader, EachOverlongLineIsReportedAtItsOwnLine)
{
    TempDir dir;
    const std::string path = dir.file("long.cfg");
    const std::string over = "Q q" + std::string(HX_KEYMAP_MAX_LINE, ' ');
    // Line 10 is over-long too and has no line end.
    write_file(path, "A a\n" + over + "\nB b\n\n" + over + over + "\nC c\n# x\n" + over + "\nD d\n" + over);
    Load got = load(path);
    EXPECT_EQ(got.entries,
              (std::vector<Entry>{{"A", 'a', 0, 0}, {"B", 'b', 0, 0}, {"C", 'c', 0, 0}, {"D", 'd', 0, 0}}));
    std::vector<std::string> err = split_lines(got.err);
    ASSERT_EQ(err.size(), 5u) << got.err;
    const size_t at[] = {2, 5, 8, 10};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(err[i].rfind("hx_keymap: ", 0), 0u) << err[i];
        EXPECT_TRUE(names_line(err[i], at[i])) << "expected line " << at[i] << " in: " << err[i];
    }
    EXPECT_EQ(err[4] + "\n", replace_all(summary(4, 4), "@PATH@", path));
}

TEST(KeymapReader, ActionNameOverItsLimitIsRejectedAndCounted)
{
    TempDir dir;
    const std::string path = dir.file("k.cfg");
    write_file(path,
               "A a\n" + std::string(HX_KEYMAP_MAX_ACTION + 1, 'N') + " LEFT key=0x1\n" + kLongestName + " RIGHT\n");
    Load got = load(path);
    EXPECT_EQ(got.entries, (std::vector<Entry>{{"A", 'a', 0, 0}, {kLongestName, SDLK_RIGHT, 0, 0}}));
    std::vector<std::string> err = split_lines(got.err);
    ASSERT_EQ(err.size(), 2u) << got.err.substr(0, 2000);
    EXPECT_EQ(err[0].rfind("hx_keymap: ", 0), 0u) << err[0].substr(0, 2000);
    EXPECT_EQ(err[1] + "\n", replace_all(summary(2, 1), "@PATH@", path));
}

// Null and "" stand for halcyra_keymap.cfg in the working directory, which
// the child (on Windows, this process for the load) changes to a directory
// of its own.
struct DefaultNameCase {
    const char* name;
    bool null_path;
    bool file_present;
    const char* err;
};

class KeymapReaderDefaultName : public ::testing::TestWithParam<DefaultNameCase> {};

TEST_P(KeymapReaderDefaultName, ReadsTheFileInTheWorkingDirectory)
{
    const DefaultNameCase& c = GetParam();
    TempDir dir;
    if (c.file_present) write_file(dir.file("halcyra_keymap.cfg"), "HERE h key=0x1\n");
#ifdef _WIN32
    Load got;
    {
        WorkingDirectory in(dir.path());
        got = load(c.null_path ? nullptr : "");
    }
#else
    std::string why;
    Load got = load_in_child([&]() -> std::string { return chdir(dir.path().c_str()) == 0 ? "" : "chdir failed"; },
                             c.null_path ? nullptr : "", &why);
    ASSERT_EQ(why, "");
#endif
    EXPECT_EQ(got.err, c.err);
    const std::vector<Entry> here = {{"HERE", 'h', 1, 0}};
    EXPECT_EQ(got.entries, c.file_present ? here : builtin_defaults());
}

INSTANTIATE_TEST_SUITE_P(
    Paths, KeymapReaderDefaultName,
    ::testing::Values(
        DefaultNameCase{"NullPresent", true, true,
                        "hx_keymap: loaded 1 entries from 'halcyra_keymap.cfg' (0 skipped)\n"},
        DefaultNameCase{"EmptyPresent", false, true,
                        "hx_keymap: loaded 1 entries from 'halcyra_keymap.cfg' (0 skipped)\n"},
        DefaultNameCase{"NullAbsent", true, false,
                        "hx_keymap: no 'halcyra_keymap.cfg' present, using built-in defaults (46 entries)\n"},
        DefaultNameCase{"EmptyAbsent", false, false,
                        "hx_keymap: no 'halcyra_keymap.cfg' present, using built-in defaults (46 entries)\n"}),
    [](const ::testing::TestParamInfo<DefaultNameCase>& info) { return info.param.name; });

TEST(KeymapReader, MissingFileIsNotRetriedUnderTheDefaultName)
{
    TempDir dir;
    write_file(dir.file("halcyra_keymap.cfg"), "HERE h\n");
#ifdef _WIN32
    Load got;
    {
        WorkingDirectory in(dir.path());
        got = load("missing.cfg");
    }
#else
    std::string why;
    Load got = load_in_child([&]() -> std::string { return chdir(dir.path().c_str()) == 0 ? "" : "chdir failed"; },
                             "missing.cfg", &why);
    ASSERT_EQ(why, "");
#endif
    EXPECT_EQ(got.err, "hx_keymap: 'missing.cfg' not found, using built-in defaults (46 entries)\n");
    EXPECT_EQ(got.entries, builtin_defaults());

    const std::string absent = dir.file("nowhere/k.cfg");
    got = load(absent);
    EXPECT_EQ(got.err, "hx_keymap: '" + absent + "' not found, using built-in defaults (46 entries)\n");
    EXPECT_EQ(got.entries, builtin_defaults());
}

TEST(KeymapReaderBadInput, DirectoryAsPathFallsBackToDefaults)
{
#ifdef _WIN32
    GTEST_SKIP() << "needs a directory that opens as a file, which Windows does not have";
#else
    // A directory opens for reading on Linux; it is refused as no regular
    // file before the fallback.
    TempDir dir;
    Load got = load(dir.path());
    EXPECT_EQ(got.entries, builtin_defaults());
    EXPECT_EQ(got.err, "hx_keymap: cannot open '" + dir.path() +
                           "': not a regular file\n"
                           "hx_keymap: '" +
                           dir.path() + "' not found, using built-in defaults (46 entries)\n");
#endif
}

// A file that is there but cannot be opened: the system's reason in a line
// of its own, then the closing line as for a missing file.
TEST(KeymapReaderBadInput, UnreadableFileGivesTheReasonBeforeNotFound)
{
#ifdef _WIN32
    GTEST_SKIP() << "needs POSIX permission bits and a forked child giving up root, which Windows does not have";
#else
    TempDir dir;
    const std::string path = dir.file("locked.cfg");
    write_file(path, "A a\n");
    write_file(dir.file("halcyra_keymap.cfg"), "A a\n");
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    ASSERT_EQ(chmod(dir.file("halcyra_keymap.cfg").c_str(), 0), 0);
    // The unprivileged child must be able to reach the file, just not read it.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const auto unreadable = [&]() -> std::string {
        return access(path.c_str(), R_OK) == 0 ? "the file is still readable" : "";
    };
    // the given path, then the default name in the working directory
    const ChildResult r = run_unprivileged(
        [&] {
            const std::string given = encode(load(path));
            if (chdir(dir.path().c_str()) != 0) return std::string("chdir failed");
            return std::to_string(given.size()) + ":" + given + encode(load(nullptr));
        },
        unreadable);
    if (!r.not_run.empty()) GTEST_SKIP() << "cannot make a file unreadable here: " << r.not_run;
    ASSERT_TRUE(r.ok) << r.how;
    const size_t colon = r.payload.find(':');
    ASSERT_NE(colon, std::string::npos) << r.payload;
    const size_t length = std::stoul(r.payload.substr(0, colon));
    const Load given = decode(r.payload.substr(colon + 1, length));
    const Load by_default = decode(r.payload.substr(colon + 1 + length));
    EXPECT_EQ(given.err, "hx_keymap: cannot open '" + path +
                             "': Permission denied\n"
                             "hx_keymap: '" +
                             path + "' not found, using built-in defaults (46 entries)\n");
    EXPECT_EQ(given.entries, builtin_defaults());
    EXPECT_EQ(by_default.err, "hx_keymap: cannot open 'halcyra_keymap.cfg': Permission denied\n"
                              "hx_keymap: no 'halcyra_keymap.cfg' present, using built-in defaults (46 entries)\n");
    EXPECT_EQ(by_default.entries, builtin_defaults());
#endif
}

// Windows: a file another program holds open without sharing, and a
// directory, are there but cannot be opened; the reason comes first.
TEST(KeymapReaderBadInput, FileHeldWithoutSharingGivesTheReason)
{
#ifndef _WIN32
    GTEST_SKIP() << "Windows' sharing modes";
#else
    TempDir dir;
    const std::string path = dir.file("held.cfg");
    write_file(path, "A a\n");
    const HANDLE held = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const Load got = load(path);
    CloseHandle(held);
    const std::vector<std::string> err = split_lines(got.err);
    ASSERT_EQ(err.size(), 2u) << got.err;
    EXPECT_EQ(err[0].rfind("hx_keymap: cannot open '" + path + "': ", 0), 0u) << err[0];
    EXPECT_GT(err[0].size(), ("hx_keymap: cannot open '" + path + "': ").size());
    EXPECT_EQ(err[1], "hx_keymap: '" + path + "' not found, using built-in defaults (46 entries)");
    EXPECT_EQ(hx_keymap_load_report().file, HX_KEYMAP_FILE_UNREADABLE);

    EXPECT_EQ(load(dir.path()).err, "hx_keymap: cannot open '" + dir.path() +
                                        "': not a regular file\n"
                                        "hx_keymap: '" +
                                        dir.path() + "' not found, using built-in defaults (46 entries)\n");
#endif
}

// A NUL byte would hide the rest of its line from the parser, so the whole
// line is skipped, even where the NUL stands in a comment. (Not "nul.cfg":
// on Windows that name, whatever its extension, is the null device.)
// A message quotes what it names whole, however long, and stays one line.
TEST(KeymapReaderBadInput, LongQuotedTextStaysOneWholeLine)
{
    TempDir dir;
    const std::string path = dir.file("long.cfg");
    const std::string key(6000, 'K');
    write_file(path, "A a\nJUMP " + key + "\n");
    const Load got = load(path);
    EXPECT_EQ(got.err, "hx_keymap: unknown SDL key '" + key + "' for action 'JUMP' \u2014 skipped\n" +
                           "hx_keymap: loaded 1 entries from '" + path + "' (1 skipped)\n");
}

TEST(KeymapReaderBadInput, LinesWithNulBytesAreSkippedWhole)
{
    TempDir dir;
    const std::string path = dir.file("nul_bytes.cfg");
    write_file(path, std::string("A a\0junk\nB b\n# \0 x\n\0\nC c key=0x5\0zz\n", 33));
    Load got = load(path);
    EXPECT_EQ(got.entries, (std::vector<Entry>{{"B", 'b', 0, 0}}));
    std::string want;
    for (int line : {1, 3, 4, 5})
        want += "hx_keymap: line " + std::to_string(line) + " of '" + path + "' holds a NUL byte — skipped\n";
    EXPECT_EQ(got.err, want + replace_all(summary(1, 4), "@PATH@", path));
}

TEST(KeymapReaderBadInput, BinaryJunkLoadsOnlyWellFormedEntries)
{
    TempDir dir;
    const std::string path = dir.file("junk.cfg");
    std::mt19937 rng(20240611);
    std::string junk(256 * 1024, '\0');
    for (char& ch : junk) ch = static_cast<char>(rng() & 0xFF);
    write_file(path, junk + "\nZ z key=0x9\n");
    Load got = load(path);
    ASSERT_FALSE(got.entries.empty());
    EXPECT_EQ(got.entries.back(), (Entry{"Z", 'z', 9, 0}));
    for (const Entry& e : got.entries) {
        EXPECT_FALSE(e.action.empty());
        EXPECT_EQ(e.action.find_first_of(" \t#\n"), std::string::npos) << e;
        EXPECT_NE(e.key, 0) << e;
    }
    for (const std::string& line : split_lines(got.err)) EXPECT_EQ(line.rfind("hx_keymap: ", 0), 0u) << line;
}

}  // namespace
