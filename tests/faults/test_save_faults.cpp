// hx_keymap_save against real filesystems that refuse it: a full disk, a
// disk that fails only when the file is flushed to it, a read-only one, a
// target that cannot be renamed over, and a symbolic link whose file lies
// on another filesystem. Whatever fails, the user's file must stay byte
// for byte as it was, with one line on the error stream saying where and
// why, and no temporary file left behind.
#include "faults_support.h"

#include "hx_keymap.h"

#include <deque>

namespace {

using namespace faults;

const std::string kOldFile =
    "# the user's own keymap\nJUMP       SPACE      key=0x8000\nFIRE       LCTRL      key=0x4000\n";

// `count` entries with distinct names, about 40 bytes each once written.
struct Entries {
    explicit Entries(size_t count)
    {
        for (size_t i = 0; i < count; ++i) {
            names.push_back("ACTION_" + std::to_string(i));
            list.push_back({names.back().c_str(), 'a' + static_cast<SDL_Keycode>(i % 26), 0x8000, 0x918B});
        }
    }
    std::deque<std::string> names;  // deque: the entries point into it
    std::vector<KeyMapEntry> list;
};

struct SaveResult {
    bool ok;
    std::string err;
};

SaveResult save(const std::string& path, const Entries& entries)
{
    StderrCapture capture;
    const bool ok = hx_keymap_save(path.c_str(), entries.list.data(), entries.list.size());
    return {ok, capture.text()};
}

// One line starting "hx_keymap_save: " that names the path and, where the
// library knows it, the reason.
void expect_one_failure_line(const std::string& err, const std::string& path, int reason)
{
    const std::vector<std::string> lines = split_lines(err);
    ASSERT_EQ(lines.size(), 1u) << err;
    EXPECT_EQ(lines[0].rfind("hx_keymap_save: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("'" + path + "'"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(std::strerror(reason)), std::string::npos) << lines[0];
    EXPECT_EQ(err.back(), '\n');
}

// The disk runs full before the new file is complete: with no room at all
// (a small file fails only when the stream is flushed), or with room for
// the first part of a large one.
struct FullDisk {
    const char* name;
    size_t free_bytes;
    size_t entries;
};

class SaveOnFullDisk : public ::testing::TestWithParam<FullDisk> {};

TEST_P(SaveOnFullDisk, FailsAndLeavesTheOldFile)
{
    const FullDisk& c = GetParam();
    ScratchFs fs(16 * 1024);
    FAULTS_NEED(fs.unavailable());
    const std::string path = fs.file("keymap.cfg");
    write_file(path, kOldFile);
    fs.fill(c.free_bytes);
    ASSERT_EQ(fs.free_bytes(), c.free_bytes);

    const SaveResult r = save(path, Entries(c.entries));

    EXPECT_FALSE(r.ok);
    expect_one_failure_line(r.err, path, ENOSPC);
    EXPECT_EQ(read_file(path), kOldFile);
    EXPECT_EQ(fs.names(), (std::set<std::string>{"filler", "keymap.cfg"}));
    EXPECT_EQ(fs.free_bytes(), c.free_bytes) << "the failed save still holds space";
}

INSTANTIATE_TEST_SUITE_P(Faults, SaveOnFullDisk,
                         ::testing::Values(FullDisk{"NoRoomSmallFile", 0, 1}, FullDisk{"NoRoomLargeFile", 0, 2000},
                                           FullDisk{"RoomForPartOfTheFile", 8192, 2000}),
                         [](const auto& info) { return std::string(info.param.name); });

// A file with a second hard link is written in place. The disk runs full
// while the new bytes go past the old ones' end; the old bytes must come
// back, under both names.
TEST(SaveFaults, InPlaceOnFullDiskPutsTheOldBytesBack)
{
    ScratchFs fs(16 * 1024);
    FAULTS_NEED(fs.unavailable());
    const std::string path = fs.file("keymap.cfg");
    write_file(path, kOldFile);
    ASSERT_EQ(link(path.c_str(), fs.file("other.cfg").c_str()), 0);
    fs.fill();

    const SaveResult r = save(path, Entries(2000));

    EXPECT_FALSE(r.ok);
    expect_one_failure_line(r.err, path, ENOSPC);
    EXPECT_EQ(read_file(path), kOldFile);
    EXPECT_EQ(read_file(fs.file("other.cfg")), kOldFile);
    EXPECT_EQ(fs.names(), (std::set<std::string>{"filler", "keymap.cfg", "other.cfg"}));
}

// A read-only filesystem: the temporary file cannot even be created, so the
// message is the cannot-open one, after the system's reason, for an
// existing file and a new one.
class SaveOnReadOnlyFs : public ::testing::TestWithParam<bool> {};

TEST_P(SaveOnReadOnlyFs, FailsAndTouchesNothing)
{
    const bool file_exists = GetParam();
    ScratchFs fs(16 * 1024);
    FAULTS_NEED(fs.unavailable());
    const std::string path = fs.file("keymap.cfg");
    if (file_exists) write_file(path, kOldFile);
    FAULTS_NEED(fs.remount_read_only());

    const SaveResult r = save(path, Entries(3));

    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, "hx_keymap_save: '" + path + "': " + std::strerror(EROFS) + "\nhx_keymap_save: cannot open '" +
                         path + "' for writing\n");
    if (file_exists) {
        EXPECT_EQ(read_file(path), kOldFile);
        EXPECT_EQ(fs.names(), std::set<std::string>{"keymap.cfg"});
    } else {
        EXPECT_TRUE(fs.names().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, SaveOnReadOnlyFs, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "ExistingFile" : "NewFile"); });

// The new file is written in full, and only the last step fails: the
// target is a mount point (another file bound onto it), which rename
// refuses with EBUSY.
TEST(SaveFaults, RenameRefusedAfterWritingLeavesTheOldFile)
{
    FAULTS_NEED(private_mounts_unavailable());
    TempDir dir;
    TempDir elsewhere;
    const std::string path = dir.file("keymap.cfg");
    const std::string bound = elsewhere.file("bound.cfg");
    write_file(bound, kOldFile);
    write_file(path, "");
    ASSERT_EQ(mount(bound.c_str(), path.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);

    const SaveResult r = save(path, Entries(3));

    EXPECT_FALSE(r.ok);
    expect_one_failure_line(r.err, path, EBUSY);
    EXPECT_EQ(read_file(path), kOldFile);
    EXPECT_EQ(dir.names(), std::set<std::string>{"keymap.cfg"});
    umount2(path.c_str(), MNT_DETACH);
}

// The disk takes the new file into its cache and fails only when the file
// is flushed to it: an I/O error that only a checked fsync sees. The
// reason is the device's (the loop device reports its backing store's
// ENOSPC; a worn disk would say EIO).
TEST(SaveFaults, DeviceFailingAtFlushLeavesTheOldFile)
{
    FailingDeviceFs fs;
    FAULTS_NEED(fs.unavailable());
    const std::string path = fs.file("keymap.cfg");
    write_file(path, kOldFile);
    ASSERT_TRUE(fs.break_device());

    const SaveResult r = save(path, Entries(2000));

    EXPECT_FALSE(r.ok);
    expect_one_failure_line(r.err, path, ENOSPC);
    EXPECT_EQ(read_file(path), kOldFile);
    EXPECT_EQ(fs.names(), (std::set<std::string>{"keymap.cfg", "lost+found"}));
}

// A link on one filesystem to a keymap on another: the new file must be
// made beside the target, since rename cannot move a file across
// filesystems. With room the target gets the new bytes; on a full disk it
// keeps the old ones. Either way the link stays a link to the same place.
class SaveThroughLinkToOtherFs : public ::testing::TestWithParam<bool> {};

TEST_P(SaveThroughLinkToOtherFs, UpdatesOrKeepsTheTargetAndKeepsTheLink)
{
    const bool disk_full = GetParam();
    ScratchFs fs(16 * 1024);
    FAULTS_NEED(fs.unavailable());
    TempDir dir;
    const std::string target = fs.file("real.cfg");
    const std::string link = dir.file("keymap.cfg");
    write_file(target, kOldFile);
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    if (disk_full) fs.fill();
    const Entries entries(20);
    TempDir reference;
    ASSERT_TRUE(save(reference.file("k.cfg"), entries).ok);

    const SaveResult r = save(link, entries);

    if (disk_full) {
        EXPECT_FALSE(r.ok);
        expect_one_failure_line(r.err, link, ENOSPC);
        EXPECT_EQ(read_file(target), kOldFile);
        EXPECT_EQ(fs.names(), (std::set<std::string>{"filler", "real.cfg"}));
    } else {
        // the hand-written file is kept beside its target, by a second name
        EXPECT_TRUE(r.ok) << r.err;
        EXPECT_EQ(r.err, "hx_keymap_save: the old '" + link + "' is kept as '" + target + ".bak'\n");
        EXPECT_EQ(read_file(target), read_file(reference.file("k.cfg")));
        EXPECT_EQ(read_file(target + ".bak"), kOldFile);
        EXPECT_EQ(fs.names(), (std::set<std::string>{"real.cfg", "real.cfg.bak"}));
    }
    struct stat st {};
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(std::filesystem::read_symlink(link).string(), target);
    EXPECT_EQ(dir.names(), std::set<std::string>{"keymap.cfg"});
}

INSTANTIATE_TEST_SUITE_P(Faults, SaveThroughLinkToOtherFs, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "DiskFull" : "Room"); });

}  // namespace

namespace {

// A disk that fails partway through the keymap: what was read before the
// bad block stays loaded, exactly as written, the line the error cut is
// not parsed, and the report says the file was read in part.
TEST(LoadFaults, ReadErrorPartwayKeepsWhatWasReadWhole)
{
    std::string bytes;
    for (int i = 0; i < 5000; ++i) {
        bytes += "ACTION_" + std::to_string(i) + " a key=0x" + std::to_string(1000 + i % 9000) + "\n";
    }
    BadBlockFs fs("keymap.cfg", bytes, 40);
    FAULTS_NEED(fs.unavailable());
    const std::string path = fs.file("keymap.cfg");

    StderrCapture capture;
    hx_keymap_load(path.c_str());
    const std::vector<std::string> err = split_lines(capture.text());

    const HXKeymapLoadReport report = hx_keymap_load_report();
    EXPECT_EQ(report.file, HX_KEYMAP_FILE_PARTIAL);
    EXPECT_EQ(report.skipped, 0u);
    EXPECT_FALSE(report.defaults_used);
    size_t count = 0;
    const KeyMapEntry* entries = hx_keymap_entries(&count);
    ASSERT_GT(count, 0u);
    // the bad block starts at byte 40 KiB: no line reaching it was read
    const std::string before_bad_block = bytes.substr(0, 40 * 1024);
    EXPECT_LE(count, static_cast<size_t>(std::count(before_bad_block.begin(), before_bad_block.end(), '\n')));
    for (size_t i = 0; i < count; ++i) {
        ASSERT_EQ(std::string(entries[i].action), "ACTION_" + std::to_string(i));
        ASSERT_EQ(entries[i].key_val, std::stoul(std::to_string(1000 + i % 9000), nullptr, 16)) << "entry " << i;
    }
    ASSERT_EQ(err.size(), 2u) << capture.text();
    EXPECT_EQ(err[0].rfind("hx_keymap: cannot read '" + path + "': ", 0), 0u) << err[0];
    EXPECT_EQ(err[1], "hx_keymap: loaded " + std::to_string(count) + " entries from '" + path + "' (0 skipped)");
}

}  // namespace
