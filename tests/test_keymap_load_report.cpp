// What a load tells its caller: the load report for every kind of file, the
// reader's size limit on paths that never end, the bound on its messages,
// and messages that quote the file's bytes safely.
#include "support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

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
};

std::string file_with(const TempDir& dir, const std::string& bytes)
{
    const std::string path = dir.file("k.cfg");
    write_file(path, bytes);
    return path;
}

std::vector<ReportCase> report_cases()
{
    return {
        {"Clean", [](const TempDir& d) { return file_with(d, "A a\n# note\n\nB b key=0x1\n"); }, HX_KEYMAP_FILE_READ, 2,
         0, false},
        // a misspelt key, a line of one token, a bad option: each is skipped
        {"SomeLinesSkipped",
         [](const TempDir& d) { return file_with(d, "A a\nJUMP SPACEBAR\nJUMP\nB b key=0x1z0000 x\nC c\n"); },
         HX_KEYMAP_FILE_READ, 2, 3, false},
        {"EveryLineSkipped", [](const TempDir& d) { return file_with(d, "JUMP SPACEBAR\nRUN\n"); }, HX_KEYMAP_FILE_READ,
         0, 2, true},
        {"OnlyComments", [](const TempDir& d) { return file_with(d, "# nothing\n\n"); }, HX_KEYMAP_FILE_READ, 0, 0,
         true},
        {"Utf16",
         [](const TempDir& d) {
             return file_with(d, std::string("\xFF\xFE"
                                             "A\0 \0a\0\n\0",
                                             10));
         },
         HX_KEYMAP_FILE_READ, 0, 2, true},
        {"Missing", [](const TempDir& d) { return d.file("absent.cfg"); }, HX_KEYMAP_FILE_MISSING, 0, 0, true},
        {"MissingDirectory", [](const TempDir& d) { return d.file("absent/k.cfg"); }, HX_KEYMAP_FILE_MISSING, 0, 0,
         true},
        {"Directory", [](const TempDir& d) { return d.path(); }, HX_KEYMAP_FILE_UNREADABLE, 0, 0, true},
        {"ByteOrderMark", [](const TempDir& d) { return file_with(d, "\xEF\xBB\xBFJUMP SPACE\n"); },
         HX_KEYMAP_FILE_READ, 1, 0, false},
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
}

INSTANTIATE_TEST_SUITE_P(Files, KeymapLoadReport, ::testing::ValuesIn(report_cases()),
                         [](const ::testing::TestParamInfo<ReportCase>& info) { return info.param.name; });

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

}  // namespace
