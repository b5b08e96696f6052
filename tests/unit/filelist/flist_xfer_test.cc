// Whole lists: a real tree is scanned and sent by a forked sender, received
// here, and both sides must agree on every index.
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "filelist/flist_sort.h"
#include "filelist/flist_xfer.h"
#include "flist_test_util.h"
#include "protocol/engine.h"
#include "runtime/exit.h"
#include "runtime/paths.h"
#include "settings/output_words.h"

namespace {

// Runs the file-list sender and receiver against each other and checks the indexes, names and
// flags that come out. Both sides work on process-wide globals, so a sender runs in a forked child
// that writes into a byte stream created before the fork; the parent waits for it, resets its own
// globals, rewinds the stream and receives. Refusals are tested with hand-written streams instead,
// read inside a death-test child whose exit code and error text give the result. On both paths the
// reset comes first, then the options, then the transfer.
void reset_all(int protocol)
{
    reset_flist_world(protocol);
    reset_flist_xfer_state();
    reset_current_dir();
    // A forked sender inherits this value, and the argument test compares it for equality, so a
    // bit left by an earlier test would fail an unrelated row.
    io_error_flags = 0;
}

// "index name/" lines for every active entry of every list, in index order.
std::vector<std::string> index_map()
{
    // The number is the list's start plus the position in sorted order, not the order of arrival.
    // Skipped inactive entries still use up their position: in a list that starts at 1, the entry
    // at position 2 is index 3 whether or not position 1 is active.
    std::vector<std::string> v;
    for (file_list* fl = first_flist; fl; fl = fl->next) {
        for (int i = 0; i < fl->used; i++) {
            file_entry* e = fl->sorted[i];
            if (!entry_is_active(e))
                continue;
            v.push_back(std::to_string(fl->ndx_start + i) + " " + entry_full_name(e, nullptr)
                + (entry_is_dir(e) ? "/" : ""));
        }
    }
    return v;
}

// One real tree per test, run for each pair of protocol number and incremental recursion. SetUp
// builds the tree before the fork, so parent and child share its path through root.
class TreeTransfer : public ::testing::TestWithParam<std::tuple<int, bool>> {
protected:
    std::string root;
    void SetUp() override
    {
        char tmpl[] = "/tmp/flist_treeXXXXXX";
        root = mkdtemp(tmpl);
        // Parents stand before their children because mkdir creates a single level per call.
        for (const char* d : { "src", "src/a", "src/a/deep", "src/b", "src/empty" })
            mkdir((root + "/" + d).c_str(), 0755);
        // Each file holds its own relative path as content, so sizes differ with the names:
        // "src/z" is 5 bytes long, "src/a/one" 9.
        for (const char* f : { "src/top.txt", "src/a/one", "src/a/deep/two", "src/b/three", "src/z" }) {
            int fd = open((root + "/" + f).c_str(), O_CREAT | O_WRONLY, 0644);
            (void)!write(fd, f, strlen(f));
            close(fd);
        }
        (void)!symlink("top.txt", (root + "/src/link").c_str());
        (void)!link((root + "/src/a/one").c_str(), (root + "/src/b/one-again").c_str());
        mkfifo((root + "/src/fifo").c_str(), 0600);
    }
    void TearDown() override
    {
        (void)!system(("rm -rf " + root).c_str());
        reset_flist_state();
    }
    // Called once in the child and once in the parent with the same arguments, because both ends
    // must agree on which fields are on the wire. The reset comes first so that it cannot undo an
    // option, and the entry layout is set up last, when the preserve options and inc_recursive
    // have their values.
    void set_options(int protocol, bool inc)
    {
        reset_all(protocol);
        recursive = 2;
        transfer_dirs = 1;
        preserve_links = preserve_hard_links = preserve_specials = preserve_devices = 1;
        preserve_owner = preserve_group = 1;
        relative_paths = 0;
        inc_recursive = inc;
        safe_inc_lists = protocol >= 31;
        setup_entry_layout();
    }
};

TEST_P(TreeTransfer, BothSidesAgreeOnEveryIndex)
{
    auto [protocol, inc] = GetParam();
    // Incremental recursion is tested from protocol 30 on, so 6 of the 16 parameter pairs end
    // here.
    if (inc && protocol < 30)
        GTEST_SKIP();
    byte_stream wire, sender_view;
    // Empties the stdio buffers before the fork; otherwise the child would hold a copy of pending
    // output and could print it a second time.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        set_options(protocol, inc);
        am_sender = 1;
        if (chdir(root.c_str()) != 0)
            _exit(3);
        // The trailing slash sends the contents of src, so names start below it: "top.txt", not
        // "src/top.txt". The directory itself appears as "./".
        char arg[] = "src/";
        char* argv[] = { arg };
        send_file_list(wire.fd(), 1, argv);
        // With incremental recursion the first call sends just the first list. The largest
        // look-ahead asks for as many further lists as possible, and the loop goes on until the
        // sender has marked the end.
        while (!flist_eof)
            send_extra_file_list(wire.fd(), INT_MAX);
        for (const std::string& line : index_map()) {
            std::string l = line + "\n";
            (void)!write(sender_view.fd(), l.data(), l.size());
        }
        // Leaves without the parent's exit handlers and without returning into the test framework,
        // which would run the remaining tests a second time in the child.
        _exit(0);
    }
    int status;
    waitpid(pid, &status, 0);
    // Stops here if the sender failed, since the receiver would otherwise read a stream that
    // breaks off midway.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    set_options(protocol, inc);
    wire.rewind_for_read();
    file_list* first = recv_file_list(wire.fd(), -1);
    // Incremental lists number from 1, a single complete list from 0.
    EXPECT_EQ(first->ndx_start, inc ? 1 : 0);
    while (!flist_eof)
        recv_extra_file_list(wire.fd());
    // Nothing may be left unread.
    char extra;
    // At the end of the stream read returns 0; a single byte the receiver failed to consume would
    // make it 1.
    EXPECT_EQ(read(wire.fd(), &extra, 1), 0);

    std::vector<unsigned char> sb = sender_view.bytes();
    std::string sender_text(sb.begin(), sb.end());
    std::string receiver_text;
    for (const std::string& line : index_map())
        receiver_text += line + "\n";
    EXPECT_EQ(receiver_text, sender_text);
    // Equal texts alone would also pass if both sides had lost the same entry, or were both empty.
    // The leading space and the newline tie each pattern to a whole name after its index.
    for (const char* want : { " ./\n", " top.txt\n", " a/deep/two\n", " link\n", " fifo\n", " empty/\n" })
        EXPECT_NE(receiver_text.find(want), std::string::npos) << want;

    // The two names of one inode are one group; the group number is shared.
    int32_t g1 = -1, g2 = -2;
    // The two group numbers start out different, -1 and -2, so the comparison at the end also
    // fails when neither name is found or neither is marked as hard-linked.
    for (file_list* fl = first_flist; fl; fl = fl->next) {
        for (int i = 0; i < fl->used; i++) {
            file_entry* e = fl->sorted[i];
            const char* n = entry_full_name(e, nullptr);
            if (!n || !(e->flags & FLAG_HLINKED))
                continue;
            if (!strcmp(n, "a/one"))
                g1 = entry_gnum(e);
            if (!strcmp(n, "b/one-again"))
                g2 = entry_gnum(e);
        }
    }
    EXPECT_EQ(g1, g2);
}

INSTANTIATE_TEST_SUITE_P(Protocols, TreeTransfer,
    ::testing::Combine(::testing::Values(20, 25, 26, 27, 28, 29, 30, 31), ::testing::Bool()));

TEST(SendFileList, ArgumentKindsAndMissingArguments)
{
    char tmpl[] = "/tmp/flist_argsXXXXXX";
    std::string root = mkdtemp(tmpl);
    mkdir((root + "/d").c_str(), 0755);
    close(open((root + "/d/f").c_str(), O_CREAT | O_WRONLY, 0644));
    // One command line and its outcome: recursive_level is set on both sides, missing on the
    // sender alone, names is the receiver's index map, and io_error the exact flags the sender
    // must end with.
    struct row {
        std::vector<std::string> args;
        int recursive_level;
        int missing;
        std::vector<std::string> names;
        uint32_t io_error;
    };
    const row rows[] = {
        { { "d/" }, 2, 0, { "0 ./", "1 f" }, 0 }, { { "d/." }, 2, 0, { "0 ./", "1 f" }, 0 },
        { { "d" }, 2, 0, { "0 d/", "1 d/f" }, 0 },
        { { "d" }, 0, 0, {}, 0 }, // a directory without recursion is skipped
        { { "gone", "d/f" }, 0, 0, { "0 f" }, 0 }, // ENOENT does not block deletions
        { { "gone" }, 0, 2, { "0 gone" }, 0 }, // --delete-missing-args sends it
        { { "gone" }, 0, 1, {}, 0 }, // --ignore-missing-args skips it silently
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.args[0]);
        byte_stream wire;
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            reset_all(31);
            am_sender = 1;
            recursive = r.recursive_level;
            // Without recursion directories are not transferred either, which is what makes the
            // plain "d" row come out empty.
            transfer_dirs = r.recursive_level ? 1 : 0;
            missing_args = r.missing;
            if (chdir(root.c_str()) != 0)
                _exit(3);
            std::vector<char*> argv;
            for (const std::string& a : r.args)
                argv.push_back(strdup(a.c_str()));
            send_file_list(wire.fd(), (int)argv.size(), argv.data());
            // The flags live in the child's memory, so the comparison happens here and travels as
            // the exit status: 9 for wrong flags, 3 for a failed chdir.
            _exit(io_error_flags == r.io_error ? 0 : 9);
        }
        int status;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        // The receiver is given the recursion level but not missing_args, so the "gone" entry must
        // be accepted without that option being set here.
        reset_all(31);
        recursive = r.recursive_level;
        wire.rewind_for_read();
        recv_file_list(wire.fd(), -1);
        EXPECT_EQ(index_map(), r.names);
        reset_flist_state();
    }
    (void)!system(("rm -rf " + root).c_str());
}

TEST(SendFileList, RelativeNamesWithADotDirSplit)
{
    char tmpl[] = "/tmp/flist_relXXXXXX";
    std::string root = mkdtemp(tmpl);
    mkdir((root + "/a").c_str(), 0755);
    mkdir((root + "/a/b").c_str(), 0755);
    close(open((root + "/a/b/c").c_str(), O_CREAT | O_WRONLY, 0644));
    for (int protocol : { 29, 31 }) {
        byte_stream wire;
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            reset_all(protocol);
            am_sender = 1;
            relative_paths = 1;
            transfer_dirs = 1;
            if (chdir(root.c_str()) != 0)
                _exit(3);
            // The "/./" marks where the sent names begin: "a" is left out, "b" becomes a parent
            // directory the argument merely implies, and the list is "b/" followed by "b/c".
            char arg[] = "a/./b/c";
            char* argv[] = { arg };
            send_file_list(wire.fd(), 1, argv);
            _exit(0);
        }
        int status;
        waitpid(pid, &status, 0);
        reset_all(protocol);
        relative_paths = 1;
        wire.rewind_for_read();
        file_list* fl = recv_file_list(wire.fd(), -1);
        EXPECT_EQ(index_map(), (std::vector<std::string> { "0 b/", "1 b/c" })) << protocol;
        // The mark for an implied directory is expected from protocol 30 on; for 29 the names
        // alone are checked.
        if (protocol >= 30) {
            EXPECT_TRUE(fl->sorted[0]->flags & FLAG_IMPLIED);
        }
        reset_flist_state();
    }
    (void)!system(("rm -rf " + root).c_str());
}

// Crafted streams for the list-level refusals.
void write_entry(int f, const char* name, uint32_t mode, const char* target = nullptr)
{
    // The order of the writes is the wire format and must match the reader's. A symlink target's
    // length goes out twice, first in the length field that every entry has and again right before
    // the text: "/etc" gives 4 both times. Other entries carry 0 in the first place and nothing
    // after the mode.
    write_u8(f, 0x18);
    write_u8(f, (uint8_t)strlen(name));
    write_bytes(f, name, strlen(name));
    write_varlong(f, target ? (int64_t)strlen(target) : 0, 3);
    write_varlong(f, 1, 4);
    write_int32(f, (int32_t)mode);
    if (target) {
        write_varint(f, (int32_t)strlen(target));
        write_bytes(f, target, strlen(target));
    }
}

void recv_crafted(bool inc, const std::function<void(int)>& craft)
{
    // Must run in a death-test child, because it ends the process on every path: a refusal exits
    // inside the receive calls, and reaching exit(0) means the stream was accepted. The craft
    // callback runs after the reset, so options it sets are in force when reading starts.
    end_child_without_leak_report();
    reset_all(31);
    preserve_links = 1;
    inc_recursive = inc;
    byte_stream s;
    craft(s.fd());
    s.rewind_for_read();
    recv_file_list(s.fd(), -1);
    while (inc && !flist_eof)
        recv_extra_file_list(s.fd());
    exit(0);
}

TEST(RecvFileList, RefusesAnEntryBelowASymlink)
{
    EXPECT_EXIT(recv_crafted(false,
                    [](int f) {
                        write_entry(f, "l", 0120777, "/etc");
                        write_entry(f, "l/passwd", 0100644);
                        write_u8(f, 0);
                    }),
        ::testing::ExitedWithCode(EXIT_PROTOCOL),
        "ABORTING due to entry below a non-directory from sender: l/passwd \\[client\\]\n");
    // The same conflict in the reverse order: "d/x" arrives while nothing contradicts it, and the
    // later symlink "d" is what must be refused. A check limited to earlier parents would miss
    // this.
    EXPECT_EXIT(recv_crafted(false,
                    [](int f) {
                        write_entry(f, "d/x", 0100644);
                        write_entry(f, "d", 0120777, "/tmp");
                        write_u8(f, 0);
                    }),
        ::testing::ExitedWithCode(EXIT_PROTOCOL),
        "ABORTING due to non-directory over a parent directory from sender: d \\[client\\]\n");
}

// A pull with a local files-from list: the transfer root "." (which would
// make the whole destination a directory to delete in) is accepted only when
// a line asks for it. The child ends with 0 when "." was kept, 3 when refused.
void recv_root_with_files_from(const std::string& lines)
{
    end_child_without_leak_report();
    reset_all(31);
    recursive = 1;
    relative_paths = 1;
    files_from = (char*)"list";
    files_from_sent_names = new std::string(lines);
    // Static storage keeps the words writable and valid for as long as the request arguments may
    // be consulted.
    static char word[] = "/src/";
    static char* words[] = { word, nullptr };
    set_pull_request_args(1, words);
    byte_stream s;
    write_entry(s.fd(), ".", 040755);
    write_entry(s.fd(), "sub", 040755);
    write_entry(s.fd(), "sub/f", 0100644);
    write_u8(s.fd(), 0);
    s.rewind_for_read();
    file_list* fl = recv_file_list(s.fd(), -1);
    // Neither outcome aborts the receive, so the result is read from the list: a refused "." is
    // either absent or no longer active.
    for (int i = 0; i < fl->used; i++)
        if (entry_is_active(fl->entries[i]) && strcmp(entry_full_name(fl->entries[i], nullptr), ".") == 0)
            exit(0);
    exit(3);
}

TEST(RecvFileList, TransferRootWithAFilesFromList)
{
    // The explicit lengths keep the terminating zero byte inside the string, as in 6 for the five
    // characters of "sub/f" plus the zero. Without a length the constructor would stop before it.
    const struct {
        std::string lines;
        int code;
    } cases[] = {
        { std::string("sub/f\0", 6), 3 },
        { std::string(".\0", 2), 0 },
        { std::string("./\0", 3), 0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        EXPECT_EXIT(recv_root_with_files_from(c.lines), ::testing::ExitedWithCode(c.code), "");
    }
}

TEST(RecvFileList, RefusesAnAbsoluteSpellingBelowASymlinkWithRelativeNames)
{
    // The leading slash must not hide that "/usr/x" lies below the symlink "usr". The message
    // still shows the name as it was sent.
    EXPECT_EXIT(
        {
            relative_paths = 1;
            recv_crafted(false, [](int f) {
                relative_paths = 1; // the reader runs with relative names too
                write_entry(f, "usr", 0120777, "/etc");
                write_entry(f, "/usr/x", 0100644);
                write_u8(f, 0);
            });
        },
        ::testing::ExitedWithCode(EXIT_PROTOCOL),
        "ABORTING due to entry below a non-directory from sender: /usr/x \\[client\\]\n");
}

TEST(RecvFileList, RefusesTheErrorEndWithoutSafeLists)
{
    // Protocol 31 by itself does not permit this end marker: recv_crafted does not turn on
    // safe_inc_lists, as the tree tests do for that protocol.
    EXPECT_EXIT(recv_crafted(false,
                    [](int f) {
                        write_entry(f, "a", 0100644);
                        write_u16(f, (uint16_t)WF_END_WITH_IO_ERROR);
                        write_varint(f, 1);
                    }),
        ::testing::ExitedWithCode(EXIT_PROTOCOL), "Invalid flist flag: 1004\n");
}

TEST(RecvFileList, IncrementalChecks)
{
    // d0 is "x"; its announced list holds an entry of another directory.
    EXPECT_EXIT(recv_crafted(true,
                    [](int f) {
                        write_entry(f, "x", 040755);
                        write_u8(f, 0);
                        write_file_index(f, NDX_DIR_LIST_BASE - 0);
                        write_entry(f, "y/evil", 0100644);
                        write_u8(f, 0);
                    }),
        ::testing::ExitedWithCode(EXIT_PROTOCOL),
        "ABORTING due to invalid dir prefix from sender: y \\(should be: x\\)\n");
    // A directory's list is announced as the base minus the directory's number. The base is -101
    // here, so number 5 becomes -106, and with "x" as the sole directory both ends of the valid
    // range are -101.
    EXPECT_EXIT(recv_crafted(true,
                    [](int f) {
                        write_entry(f, "x", 040755);
                        write_u8(f, 0);
                        write_file_index(f, NDX_DIR_LIST_BASE - 5);
                    }),
        ::testing::ExitedWithCode(EXIT_PROTOCOL), "\\[client\\] Invalid dir index: -106 \\(-101 - -101\\)\n");
    EXPECT_EXIT(recv_crafted(true,
                    [](int f) {
                        write_entry(f, "x", 040755);
                        write_u8(f, 0);
                        write_file_index(f, NDX_DIR_LIST_BASE - 0);
                        write_entry(f, "x/f", 0100644);
                        write_u8(f, 0);
                        write_file_index(f, NDX_DIR_LIST_BASE - 0);
                    }),
        ::testing::ExitedWithCode(EXIT_PROTOCOL),
        "\\[client\\] Invalid dir index: -101 \\(not an active directory, or announced before\\)\n");
    // A second list's prefix check does not trust the first list's text.
    EXPECT_EXIT(recv_crafted(true,
                    [](int f) {
                        write_entry(f, "x", 040755);
                        write_entry(f, "y", 040755);
                        write_u8(f, 0);
                        write_file_index(f, NDX_DIR_LIST_BASE - 0);
                        write_entry(f, "x/f", 0100644);
                        write_u8(f, 0);
                        write_file_index(f, NDX_DIR_LIST_BASE - 1);
                        // This entry takes its first 2 bytes from the previous name, "x/f", and
                        // adds "g". It therefore reads "x/g" although the list was announced for
                        // "y", so the directory check has to look at the assembled name.
                        write_u8(f, 0x18 | WF_NAME_PREFIX);
                        write_u8(f, 2);
                        write_u8(f, 1);
                        write_bytes(f, "g", 1);
                        write_varlong(f, 0, 3);
                        write_varlong(f, 1, 4);
                        write_int32(f, 0100644);
                        write_u8(f, 0);
                    }),
        ::testing::ExitedWithCode(EXIT_PROTOCOL),
        "ABORTING due to invalid dir prefix from sender: x \\(should be: y\\)\n");
}

TEST(RecvFileList, AcceptsAWellFormedIncrementalStream)
{
    EXPECT_EXIT(recv_crafted(true,
                    [](int f) {
                        write_entry(f, "x", 040755);
                        write_u8(f, 0);
                        write_file_index(f, NDX_DIR_LIST_BASE - 0);
                        write_entry(f, "x/f", 0100644);
                        write_u8(f, 0);
                        // The end mark sets flist_eof, which lets the loop in recv_crafted finish
                        // and the child exit with 0. This shows that the refusals above come from
                        // their altered entries and not from the way the streams are built.
                        write_file_index(f, NDX_LISTS_END);
                    }),
        ::testing::ExitedWithCode(0), "");
}

} // namespace

namespace {

TEST(IncrementalSender, LooksAheadOnlyAsFarAsAsked)
{
    char tmpl[] = "/tmp/flist_incXXXXXX";
    std::string root = mkdtemp(tmpl);
    for (const char* d : { "s", "s/a", "s/b", "s/c" })
        mkdir((root + "/" + d).c_str(), 0755);
    for (const char* f : { "s/a/1", "s/a/2", "s/b/1", "s/b/2", "s/c/1", "s/c/2" })
        close(open((root + "/" + f).c_str(), O_CREAT | O_WRONLY, 0644));
    byte_stream wire;
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        reset_all(31);
        am_sender = 1;
        recursive = 2;
        transfer_dirs = 1;
        inc_recursive = 1;
        if (chdir(root.c_str()) != 0)
            _exit(3);
        char arg[] = "s/";
        char* argv[] = { arg };
        send_file_list(wire.fd(), 1, argv);
        // Each failed check sets its own bit, so the exit status names them all: 10 would mean
        // that the second and the fourth failed.
        int code = 0;
        // The first list is ". a b c"; the transfer has reached all of it.
        if (flist_count != 1 || flist_entries_total != 4 || flist_eof)
            code |= 1;
        // The two files of one subdirectory raise the total from 4 to 6. Those two entries are
        // then still ahead of the transfer, which is why the next call, asking for 2, sends
        // nothing.
        send_extra_file_list(wire.fd(), 1); // one list of two entries is enough
        if (flist_count != 2 || flist_entries_total != 6 || flist_eof)
            code |= 2;
        send_extra_file_list(wire.fd(), 2); // the look-ahead is already 2
        if (flist_count != 2)
            code |= 4;
        send_extra_file_list(wire.fd(), -1); // idle: one more list
        if (flist_count != 3 || flist_eof)
            code |= 8;
        send_extra_file_list(wire.fd(), 1000); // the rest, then the end mark
        // The first list holds indexes 1 to 4 and one number is left free between lists, so the
        // second starts at 6.
        if (flist_count != 4 || !flist_eof || first_flist->next->ndx_start != 6)
            code |= 16;
        _exit(code);
    }
    int status;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    (void)!system(("rm -rf " + root).c_str());
}

TEST(RecvFileList, DebugDumpOfAReceivedList)
{
    reset_all(31);
    // Runs in the test process itself, because the capture below takes this process's standard
    // output. The level is put back before the checks so that later tests do not print dumps.
    debug_levels[DEBUG_FLIST] = 3;
    byte_stream s;
    std::vector<unsigned char> ex = { 0x18, 0x01, 0x61, 0x00, 0x05, 0x00, 0x5F, 0x00, 0x10, 0x5E, 0xA4, 0x81,
        0x00, 0x00, 0xBA, 0x01, 0x01, 0x62, 0x00, 0x05, 0x00, 0x00 };
    s.put(ex);
    testing::internal::CaptureStdout();
    recv_file_list(s.fd(), -1);
    std::string out = testing::internal::GetCapturedStdout();
    debug_levels[DEBUG_FLIST] = 0;
    EXPECT_NE(out.find("[client] flist start=0, used=2, low=0, high=1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[client] i=1 1 ab mode=0100644 len=5 flags=0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("recv_file_name(a)\n"), std::string::npos) << out;
    reset_flist_state();
}

} // namespace
