// The generator against real temporary destination trees: what it requests
// from the sender (decoded from the stream it writes), the phase markers per
// protocol, redo with its negated options, directory creation and touch-up,
// links, make-way deletion and the skip messages. The receiver's side of the
// pipe is a fake peer that sends markers and redo requests; each run of the
// generator happens in a forked child so a stream error cannot end the test
// binary.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include "filelist/flist.h"
#include "filter/filter.h"
#include "protocol/direct_io.h"
#include "protocol/fake_peer.h"
#include "protocol/io.h"
#include "protocol/messages.h"
#include "protocol/numbers.h"
#include "protocol/protocol_test_util.h"
#include "protocol/wire.h"
#include "runtime/guarded.h"
#include "runtime/paths.h"
#include "runtime/text.h"
#include "settings/option_settings.h"
#include "settings/output_words.h"
#include "settings/protocol_state.h"
#include "settings/roles.h"
#include "support/unit_support.h"
#include "transfer/blocksums.h"
#include "transfer/gen_internal.h"
#include "transfer/generator.h"
#include "transfer/itemflags.h"

namespace {

// One record the generator wrote toward the sender.
struct request {
    // File index as read from the stream, or NDX_PHASE_END for a marker, which carries no flags
    // and no sum header.
    int32_t ndx;
    uint32_t iflags;
    // They stay zero for a marker, for a record without ITEM_XFER, and whenever transfer_data is
    // 0, since no header is read then.
    int32_t count, blength, s2length; // sum header when ITEM_XFER
};

// Each test fills `list` through add(), mostly calls run(), then reads the stream back with
// decode() and looks at the destination tree. The generator works in a forked child, so its
// changes to globals and entries are lost to the test. What a test wants to know about them has to
// be printed or turned into an exit status by the `after` callback.
class GeneratorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_all_protocol_state();
        reset_all_globals();
        reset_flist_state();
        reset_generator_state();
        reset_message_state();
        // mkdtemp writes the chosen name into its argument, so this has to be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/genloop_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // The tests use names relative to the temporary tree, so the old directory is kept for
        // TearDown to return to.
        ASSERT_EQ(getcwd(old_cwd, sizeof old_cwd), old_cwd);
        ASSERT_EQ(chdir(dir.c_str()), 0);
        am_generator = 1;
        setup_entry_layout();
        list = flist_create(0, "test");
    }
    void TearDown() override
    {
        // Leaving the tree comes before deleting it. ADD_FAILURE records the problem without
        // returning, so the removal and the resets below still run.
        if (chdir(old_cwd) != 0)
            ADD_FAILURE() << "chdir back";
        remove_tree(dir);
        reset_flist_state();
        reset_generator_state();
        reset_message_state();
        reset_all_globals();
        reset_all_protocol_state();
    }

    // Appends one entry to `list`. Nothing is sorted here, so the order of the calls decides the
    // indexes the tests look for: in the fixture's own list the first entry is index 0, the second
    // index 1. A null `dname` means the entry lies at the top of the destination.
    file_entry* add(const char* dname, const char* name, mode_t mode, int64_t size, int64_t mtime, int depth,
        const char* target = nullptr)
    {
        // Room for the name and, for a link, the target, each with its terminating NUL: "l"
        // pointing to "ab" needs 2 + 3 = 5 bytes.
        size_t tail = strlen(name) + 1 + (target ? strlen(target) + 1 : 0);
        file_entry* e = alloc_entry((extent_pool*)list->pool, extra_slot_count + 2, tail, "test");
        strcpy(entry_base_name(e), name);
        if (target)
            strcpy(entry_link_target(e), target);
        e->dir_name = dname ? keep_run_text(dname, strlen(dname)) : nullptr;
        // The type and permission bits fit in 16 bits; S_IFREG | 0644 is octal 100644.
        e->mode = (uint16_t)mode;
        // Just the low 32 bits are stored, so a test size has to stay below 4 GiB.
        e->size_low = (uint32_t)size;
        e->modtime = mtime;
        // Callers pass 1 for a name at the top, 2 for one inside a directory such as d/f, and 3
        // for x/y/z.
        set_entry_depth(e, depth);
        append_unsorted_entry(list, e);
        return e;
    }

    // Builds the receiver's `n` phase confirmations, each a payload packet holding NDX_PHASE_END
    // as four little-endian bytes. After them the fake peer shuts down, so a generator that waits
    // for one more meets the end of the stream.
    static std::string markers(int n)
    {
        std::string s;
        for (int i = 0; i < n; i++)
            s += packet(MSG_PAYLOAD, le32_bytes(NDX_PHASE_END));
        return s;
    }

    // Runs generate_files in a child with `receiver` as the receiver's
    // input; `after` runs in the child once it returned. Returns the child's
    // result; the sender's stream is left in `sent`.
    child_result run(const std::string& receiver, const std::function<void()>& after = {})
    {
        capture_pipe out;
        fake_peer p = start_fake_peer({ peer_send(receiver), peer_shutdown() });
        // The fork copies the options, lists and filter rules the test has set up, so they must be
        // in place before run() is called.
        child_result r = run_in_child([&] {
            io_start_multiplex_in(p.fd);
            socket_out_fd = out.wfd;
            generate_files(out.wfd, nullptr);
            if (after)
                after();
            // _exit does not flush stdio buffers, so what `after` printed would be lost without
            // this call.
            fflush(stdout);
            _exit(0);
        });
        // The parent's copy of the write end must be closed first, or the read below would never
        // see the end of the stream.
        out.close_write();
        sent = out.drain();
        finish_fake_peer(&p);
        return r;
    }

    // Decodes the stream toward the sender: requests and -1 markers.
    std::vector<request> decode()
    {
        std::vector<request> got;
        int fd = pipe_with(sent);
        // Decoding has to start from a fresh index state on each call. One test decodes the same
        // `sent` twice and expects the same records both times.
        reset_file_index_state();
        while (payload_read_left(fd)) {
            request r = { read_file_index(fd), 0, 0, 0, 0 };
            // From protocol 29 on a flag word follows the index. For older protocols the index
            // alone stands for a transfer request, so ITEM_XFER is filled in.
            if (r.ndx >= 0 && protocol_version >= 29) {
                r.iflags = read_u16(fd);
                // The optional fields are read just to move past them, in stream order: basis type
                // first, then the alternate name. Skipping one would make its bytes look like the
                // sum header.
                if (r.iflags & ITEM_HAS_BASIS_TYPE)
                    read_u8(fd);
                if (r.iflags & ITEM_HAS_ALT_NAME) {
                    char alt[MAXPATHLEN];
                    receive_vstring(fd, alt, sizeof alt);
                }
            } else if (r.ndx >= 0)
                r.iflags = ITEM_XFER;
            // With transfer_data off no sum header is expected. The dry-run test clears that flag
            // in this process too, so that the decoding agrees with what the child wrote.
            if (r.ndx >= 0 && (r.iflags & ITEM_XFER) && transfer_data) {
                block_sum_header h = {};
                read_block_sum_header(fd, &h);
                r.count = h.count;
                r.blength = h.blength;
                r.s2length = h.s2length;
                // Each block has a 4-byte weak sum and a strong sum of s2length bytes. With 3
                // blocks and s2length 2 that is 3 * 6 = 18 bytes to pass over before the next
                // record.
                std::string skip(size_t(h.count) * size_t(4 + h.s2length), '\0');
                if (!skip.empty())
                    read_bytes(fd, skip.data(), skip.size());
            }
            got.push_back(r);
        }
        close(fd);
        return got;
    }
    // Whether another record follows: bytes are left in the pipe.
    static bool payload_read_left(int fd)
    {
        // The whole stream is already in the pipe, so zero readable bytes means the end. A failing
        // ioctl also counts as the end, which keeps decode() from blocking or looping.
        int n = 0;
        return ioctl(fd, FIONREAD, &n) == 0 && n > 0;
    }

    static int count_markers(const std::vector<request>& got)
    {
        int n = 0;
        for (const request& r : got)
            n += r.ndx == NDX_PHASE_END;
        return n;
    }
    // Returns the first record with that index, or null. The pointer refers into `got`, so the
    // vector has to be a named one that outlives its use, not the temporary returned by decode().
    static const request* find(const std::vector<request>& got, int ndx)
    {
        for (const request& r : got)
            if (r.ndx == ndx)
                return &r;
        return nullptr;
    }

    std::string dir;
    char old_cwd[MAXPATHLEN];
    // The list add() appends to. The incremental tests point it at another list, after which the
    // indexes no longer start at 0.
    file_list* list = nullptr;
    // Replaced by each run(), so decode() describes the latest run.
    std::string sent;
};

// Gives the path whole-second access and modification times, so a comparison with an entry's
// modtime cannot fail on a fraction. A symlink itself is stamped, not its target.
void set_mtime(const char* path, time_t t)
{
    struct timespec ts[2] = { { t, 0 }, { t, 0 } };
    utimensat(AT_FDCWD, path, ts, AT_SYMLINK_NOFOLLOW);
}

TEST_F(GeneratorTest, RequestsChangedAndNewFilesWithTheirBasisSums)
{
    // The basis has 2000 bytes, which makes blocks of 700, 700 and 600: the count of 3 and block
    // length of 700 expected below.
    write_file("changed", std::string(2000, 'a'));
    write_file("same", "12345");
    // Size and time now both equal the entry added for "same", which is what makes it up to date.
    set_mtime("same", 5000);
    add(nullptr, "changed", S_IFREG | 0644, 3000, 7000, 1);
    add(nullptr, "new", S_IFREG | 0644, 10, 7000, 1);
    add(nullptr, "same", S_IFREG | 0644, 5, 5000, 1);

    child_result r = run(markers(4));
    ASSERT_EQ(r.exit_status, 0) << r.err;
    std::vector<request> got = decode();
    ASSERT_NE(find(got, 0), nullptr);
    EXPECT_TRUE(find(got, 0)->iflags & ITEM_XFER);
    EXPECT_TRUE(find(got, 0)->iflags & ITEM_SIZE);
    EXPECT_EQ(find(got, 0)->count, 3);
    EXPECT_EQ(find(got, 0)->blength, 700);
    EXPECT_EQ(find(got, 0)->s2length, 2);
    ASSERT_NE(find(got, 1), nullptr);
    EXPECT_EQ(find(got, 1)->iflags & (ITEM_XFER | ITEM_NEW), ITEM_XFER | ITEM_NEW);
    // A new file has no basis, so its sum header announces no blocks.
    EXPECT_EQ(find(got, 1)->count, 0);
    EXPECT_EQ(find(got, 2), nullptr) << "an up-to-date file is not requested";
    EXPECT_EQ(count_markers(got), 4);
}

TEST_F(GeneratorTest, PhaseMarkersPerProtocol)
{
    const struct {
        int protocol, delay;
        // Must follow the stream's protocol: a wrong count would leave the other side waiting or
        // ending too early.
        int written; // -1 markers toward the sender
        int confirmed; // receiver markers the generator waits for
    } cases[] = {
        { 28, 0, 2, 2 },
        { 30, 0, 3, 3 },
        { 30, 1, 3, 3 },
        { 31, 0, 4, 4 },
        { 31, 1, 4, 4 },
    };
    for (const auto& c : cases) {
        // The trace number packs both values: protocol 30 with delay 1 shows as 301.
        SCOPED_TRACE(c.protocol * 10 + c.delay);
        protocol_version = c.protocol;
        delay_updates = c.delay;
        child_result r = run(markers(c.confirmed));
        ASSERT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(count_markers(decode()), c.written);
        // One confirmation fewer than the generator waits for: the stream
        // ends under it and the run fails instead of returning.
        child_result short_run = run(markers(c.confirmed - 1));
        EXPECT_NE(short_run.exit_status, 0);
    }
}

// The generator looks at the clock every few entries, a step of five
// keep-alive intervals; the largest time-outs must not overflow it.
TEST_F(GeneratorTest, KeepAliveStepOfTheLargestTimeOuts)
{
    // The step is five times half the time-out, with the half rounded up: 4 gives 2 * 5 = 10, and
    // INT32_MAX gives 1073741824 * 5 = 5368709120. The last two results exceed 32 bits, so they
    // would come out wrong in int arithmetic. A time-out of 0 has a fixed step of 200.
    const struct {
        int seconds;
        int64_t step;
    } cases[] = { { 0, 200 }, { 4, 10 }, { 1073741824, 2684354560LL }, { INT32_MAX, 5368709120LL } };
    add(nullptr, "a", S_IFREG | 0644, 10, 7000, 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        apply_io_timeout(c.seconds);
        // The step is set in the child, so the comparison happens there. Status 3 marks a wrong
        // step and sets it apart from a run that failed in another way; `after` does not return
        // here.
        child_result r = run(markers(4), [&] { _exit(keepalive_check_step == c.step ? 0 : 3); });
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(count_markers(decode()), 4);
    }
}

TEST_F(GeneratorTest, RedoNegatesItsOptionsAndRestoresThem)
{
    // Same size, other time: with --size-only the first pass leaves it.
    write_file("f", std::string(1500, 'x'));
    set_mtime("f", 1000);
    add(nullptr, "f", S_IFREG | 0644, 1500, 2000, 1);
    // These options would make the second pass skip the file as well, which is why a redo has to
    // switch them off for its duration.
    size_only = 1;
    update_only = 1;
    ignore_existing = 0;
    append_mode = 0;
    max_size = 100000;
    min_size = 1;

    // The redo request for index 0 goes ahead of the confirmations, so it is waiting when the
    // generator reads the answers to its first phase.
    child_result r = run(packet(MSG_REDO_FILE, le32_bytes(0)) + markers(4), [] {
        printf("size_only=%d update_only=%d max=%lld min=%lld ignore_times=%d s2=%d\n", size_only,
            update_only, (long long)max_size, (long long)min_size, ignore_times, s2length_default);
    });
    ASSERT_EQ(r.exit_status, 0) << r.err;
    // Printed after generate_files returned: the options have their old values again and the
    // strong sum length is back at 2.
    EXPECT_EQ(r.out, "size_only=1 update_only=1 max=100000 min=1 ignore_times=0 s2=2\n");
    std::vector<request> got = decode();
    // Four markers and one request. The first pass sends nothing for "f", so a marker comes first
    // and the request follows in the redo phase.
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0].ndx, NDX_PHASE_END);
    EXPECT_EQ(got[1].ndx, 0) << "the redone file is requested";
    // The 1500-byte basis gives blocks of 700, 700 and 100. The redo uses 16-byte strong sums
    // where a first pass uses 2, so a false block match is far less likely the second time.
    EXPECT_EQ(got[1].count, 3);
    EXPECT_EQ(got[1].s2length, 16);
}

TEST_F(GeneratorTest, DirectoryPermissionsAndTimesAreRestoredAtTheEnd)
{
    preserve_perms = 1;
    preserve_times = PRESERVE_FILE_TIMES | PRESERVE_DIR_TIMES;
    // Mode 0500 lacks the owner's write bit, so the directory cannot keep its final mode while its
    // contents are being handled.
    add(nullptr, "d", S_IFDIR | 0500, 0, 1000, 1);
    add("d", "f", S_IFREG | 0644, 4, 1000, 2);

    child_result r = run(markers(4), [] {
        struct stat st;
        // During the run the directory was owner-writable for its contents.
        printf("tweaked=%d\n", dir_perms_need_restore);
        (void)st;
    });
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "tweaked=1\n");
    struct stat st;
    // Checked once the child has ended, because mode and time are put right at the end of the run
    // and not when the directory is made.
    ASSERT_EQ(stat("d", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0500u);
    EXPECT_EQ(st.st_mtime, 1000);
    std::vector<request> got = decode();
    ASSERT_NE(find(got, 1), nullptr);
    EXPECT_EQ(find(got, 1)->iflags & (ITEM_XFER | ITEM_NEW), ITEM_XFER | ITEM_NEW);
}

TEST_F(GeneratorTest, FailedDirectorySkipsItsContentsWithOneMessage)
{
    // "x" is a plain file while the entries expect a directory there, so mkdir of x/y fails with
    // ENOTDIR. The list has no entry for "x" itself.
    write_file("x", "plain file");
    add("x", "y", S_IFDIR | 0755, 0, 1000, 2);
    add("x/y", "z", S_IFREG | 0644, 4, 1000, 3);

    child_result r = run(markers(4));
    ASSERT_EQ(r.exit_status, 0) << r.err;
    // The display name depends on the recorded current directory.
    std::string shown = full_fname("x/y");
    EXPECT_EQ(r.err,
        "zelbo: recv_generator: mkdir " + shown
            + " failed: Not a directory (20)\n"
              "*** Skipping any contents from this failed directory ***\n");
    // The skipped file is index 1. A failed directory does not end the run: the exit status is 0
    // and the four markers still go out.
    std::vector<request> got = decode();
    EXPECT_EQ(find(got, 1), nullptr);
    EXPECT_EQ(count_markers(got), 4);
}

TEST_F(GeneratorTest, ExistingOnlyDoesNotCreateANewDirectory)
{
    ignore_non_existing = 1;
    info_levels[INFO_SKIP] = 1;
    add(nullptr, "nd", S_IFDIR | 0755, 0, 1000, 1);
    add("nd", "f", S_IFREG | 0644, 4, 1000, 2);

    child_result r = run(markers(4));
    ASSERT_EQ(r.exit_status, 0) << r.err;
    // One message for the directory and none for d's file "nd/f", although skip messages are on.
    // Joining both streams leaves open which one carries the text.
    EXPECT_EQ(r.out + r.err, "not creating new directory \"nd\"\n");
    EXPECT_FALSE(exists("nd"));
    // Equal numbers mean that the stream holds markers and nothing else: neither the directory nor
    // its file is reported.
    EXPECT_EQ(count_markers(decode()), (int)decode().size());
}

TEST_F(GeneratorTest, SymlinksAreKeptOnlyWhenTheTargetMatchesExactly)
{
    preserve_links = 1;
    // The existing target "abc" begins with the wanted "ab". A comparison limited to the wanted
    // length would take this link as correct and leave it.
    ASSERT_EQ(symlink("abc", "longer"), 0);
    ASSERT_EQ(symlink("ab", "exact"), 0);
    add(nullptr, "exact", S_IFLNK | 0777, 2, 1000, 1, "ab");
    add(nullptr, "longer", S_IFLNK | 0777, 2, 1000, 1, "ab");

    child_result r = run(markers(4));
    ASSERT_EQ(r.exit_status, 0) << r.err;
    char buf[64];
    // readlink does not add a NUL, so the string is built from the returned length. A failure
    // gives -1 and thus an empty string, which fails the check below.
    ssize_t n = readlink("longer", buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n > 0 ? (size_t)n : 0), "ab");
    n = readlink("exact", buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n > 0 ? (size_t)n : 0), "ab");
    std::vector<request> got = decode();
    const request* changed = find(got, 1);
    ASSERT_NE(changed, nullptr) << "a replaced link is reported";
    EXPECT_EQ(changed->iflags & (ITEM_LOCAL | ITEM_CHANGED), ITEM_LOCAL | ITEM_CHANGED);
}

TEST_F(GeneratorTest, SymlinkWithoutLinksIsSkippedAtEveryVerbosity)
{
    // preserve_links and the info levels keep their reset values here, so the message does not
    // depend on asking for skip output.
    add(nullptr, "l", S_IFLNK | 0777, 2, 1000, 1, "ab");
    child_result r = run(markers(4));
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "skipping non-regular file \"l\"\n");
    EXPECT_FALSE(exists("l"));
}

TEST_F(GeneratorTest, DirectoryInTheWayOfAFile)
{
    // Neither directory may simply be overwritten by a file: "empty" can be removed, while "full"
    // has contents that would be lost.
    ASSERT_EQ(mkdir("empty", 0755), 0);
    ASSERT_EQ(mkdir("full", 0755), 0);
    write_file("full/inner", "x");
    add(nullptr, "empty", S_IFREG | 0644, 4, 1000, 1);
    add(nullptr, "full", S_IFREG | 0644, 4, 1000, 1);

    child_result r = run(markers(4));
    ASSERT_EQ(r.exit_status, 0) << r.err;
    std::vector<request> got = decode();
    ASSERT_NE(find(got, 0), nullptr) << "the empty directory made way";
    // The name stays absent after the run, since the generator clears the way and requests the
    // data but the fake receiver writes no file.
    EXPECT_FALSE(exists("empty"));
    EXPECT_EQ(find(got, 1), nullptr) << "a non-empty directory stays without --delete or --force";
    EXPECT_TRUE(exists("full/inner"));
}

TEST_F(GeneratorTest, SizeLimitsAndRequestedIndexes)
{
    // The limit is inclusive: 10 bytes pass and 11 do not.
    max_size = 10;
    add(nullptr, "at", S_IFREG | 0644, 10, 1000, 1);
    add(nullptr, "over", S_IFREG | 0644, 11, 1000, 1);
    info_levels[INFO_SKIP] = 1;
    // The record of requested indexes lives in the child, so it is queried there. The output "10"
    // reads as index 0 requested, index 1 not.
    child_result r
        = run(markers(4), [] { printf("%d%d\n", index_was_requested(0), index_was_requested(1)); });
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "over is over max-size\n10\n");
    std::vector<request> got = decode();
    EXPECT_NE(find(got, 0), nullptr);
    EXPECT_EQ(find(got, 1), nullptr);
}

TEST_F(GeneratorTest, PartialFileIsTheBasisOfAMissingFileAndGoesWhenTheFileIsCurrent)
{
    partial_dir = (char*)".~tmp~";
    ASSERT_EQ(mkdir(".~tmp~", 0700), 0);
    // 900 bytes make blocks of 700 and 200, which gives the count of 2 at the end. No "missing"
    // file exists in the destination itself.
    write_file(".~tmp~/missing", std::string(900, 'p'));
    write_file(".~tmp~/current", "old partial");
    write_file("current", "1234");
    set_mtime("current", 3000);
    add(nullptr, "current", S_IFREG | 0644, 4, 3000, 1);
    add(nullptr, "missing", S_IFREG | 0644, 2000, 3000, 1);

    child_result r = run(markers(4));
    ASSERT_EQ(r.exit_status, 0) << r.err;
    std::vector<request> got = decode();
    EXPECT_EQ(find(got, 0), nullptr);
    EXPECT_FALSE(exists(".~tmp~/current")) << "a current file's partial copy is removed";
    const request* missing = find(got, 1);
    ASSERT_NE(missing, nullptr);
    // The mask includes ITEM_HAS_ALT_NAME but the expected value does not, so this also checks
    // that no alternate name is sent with the partial basis.
    EXPECT_EQ(missing->iflags & (ITEM_XFER | ITEM_NEW | ITEM_HAS_BASIS_TYPE | ITEM_HAS_ALT_NAME),
        ITEM_XFER | ITEM_NEW | ITEM_HAS_BASIS_TYPE);
    EXPECT_EQ(missing->count, 2) << "sums of the 900-byte partial file";
}

TEST_F(GeneratorTest, ListOnlyLines)
{
    list_only = 1;
    preserve_links = 1;
    human_readable = 0;
    add(nullptr, "f", S_IFREG | 0644, 1234, 0, 1);
    add(nullptr, "l", S_IFLNK | 0777, 2, 0, 1, "ab");
    child_result r = run(markers(4));
    ASSERT_EQ(r.exit_status, 0) << r.err;
    // Both sides format time 0 with the same function, so the expected lines hold in whatever time
    // zone the test runs.
    std::string stamp = format_timestamp(0);
    EXPECT_EQ(
        r.out, "-rw-r--r--        1234 " + stamp + " f\n" + "lrwxrwxrwx           2 " + stamp + " l -> ab\n");
    EXPECT_FALSE(exists("f"));
}

TEST_F(GeneratorTest, DryRunTreatsTheContentsOfANewDirectoryAsNew)
{
    dry_run = 1;
    // Cleared together with dry_run so that a request carries no sum header; decode() reads the
    // same flag.
    transfer_data = 0;
    add(nullptr, "nd", S_IFDIR | 0755, 0, 1000, 1);
    add("nd", "f", S_IFREG | 0644, 4, 1000, 2);
    child_result r = run(markers(4));
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_FALSE(exists("nd"));
    std::vector<request> got = decode();
    ASSERT_NE(find(got, 1), nullptr);
    // The file counts as new because its directory was never made, and the would-be transfer is
    // still reported.
    EXPECT_EQ(find(got, 1)->iflags & (ITEM_XFER | ITEM_NEW), ITEM_XFER | ITEM_NEW);
}

// Under incremental recursion the oldest list is released (and its -1
// written) only once none of its entries is pending or waiting for a redo.
TEST_F(GeneratorTest, ListReleasedOnlyWhenNothingIsOutstanding)
{
    // Drops the fixture's list so that `first` becomes the head of the chain, as the assertion
    // below confirms. `list` is not used in this test.
    reset_flist_state();
    inc_recursive = 1;
    file_list* first = flist_create(0, "first");
    file_list* second = flist_create(0, "second");
    ASSERT_EQ(first_flist, first);
    // The generator has moved on to the second list, which leaves the first one as the candidate
    // for release.
    cur_flist = second;
    flist_eof = 1; // no idle flush: this process has no stream
    capture_pipe out;
    generator_out_fd = out.wfd;
    // The two counters are tried one at a time, because either of them alone has to hold the list
    // back. The calls run in this process, so first_flist can be checked directly.
    first->pending = 1;
    check_for_finished_files(1, 0, 0);
    EXPECT_EQ(first_flist, first);
    first->pending = 0;
    first->redo_count = 1;
    check_for_finished_files(1, 0, 0);
    EXPECT_EQ(first_flist, first);
    first->redo_count = 0;
    check_for_finished_files(1, 0, 0);
    EXPECT_EQ(first_flist, second);
    out.close_write();
    // The marker takes a single zero byte in this index coding, so one pair of hex digits also
    // proves that the two earlier calls wrote nothing.
    EXPECT_EQ(hex_of(out.drain()), "00") << "one -1, for the released list";
    // The descriptor was closed through `out`, so the global must not go on naming it.
    generator_out_fd = -1;
}

TEST_F(GeneratorTest, DaemonRefusesExcludedNamesAndTheContentsOfRefusedDirectories)
{
    // The rule is added before the fork and so reaches the child. Indexes are 0 for "plain", 1 for
    // "secret" and 2 for the file inside it.
    parse_filter_str(&daemon_filter_rules, "- secret", template_rule(0), 0);
    add(nullptr, "plain", S_IFREG | 0644, 4, 1000, 1);
    add(nullptr, "secret", S_IFDIR | 0755, 0, 1000, 1);
    add("secret", "inner", S_IFREG | 0644, 4, 1000, 2);
    child_result r = run(markers(4));
    ASSERT_EQ(r.exit_status, 0) << r.err;
    // The exact text shows one refusal for the directory and no further line for "inner", which is
    // dropped silently.
    EXPECT_EQ(r.err,
        "ERROR: daemon refused to receive directory \"secret\"\n"
        "*** Skipping any contents from this failed directory ***\n");
    EXPECT_FALSE(exists("secret"));
    std::vector<request> got = decode();
    EXPECT_NE(find(got, 0), nullptr);
    EXPECT_EQ(find(got, 2), nullptr);
    clear_rule_list(&daemon_filter_rules);
}

TEST_F(GeneratorTest, SpecialFilesAreMadeAndReplaceWhatIsInTheWay)
{
    preserve_specials = 1;
    write_file("was_file", "data");
    // This one already has the right type; the other two cover a missing name and a regular file
    // that has to go first.
    ASSERT_EQ(mkfifo("same_fifo", 0644), 0);
    add(nullptr, "new_fifo", S_IFIFO | 0644, 0, 1000, 1);
    add(nullptr, "same_fifo", S_IFIFO | 0644, 0, 1000, 1);
    add(nullptr, "was_file", S_IFIFO | 0644, 0, 1000, 1);
    child_result r = run(markers(4));
    ASSERT_EQ(r.exit_status, 0) << r.err;
    struct stat st;
    for (const char* name : { "new_fifo", "same_fifo", "was_file" }) {
        ASSERT_EQ(lstat(name, &st), 0) << name;
        EXPECT_TRUE(S_ISFIFO(st.st_mode)) << name;
    }
    std::vector<request> got = decode();
    ASSERT_NE(find(got, 0), nullptr);
    EXPECT_EQ(find(got, 0)->iflags & (ITEM_LOCAL | ITEM_NEW), ITEM_LOCAL | ITEM_NEW);
    ASSERT_NE(find(got, 2), nullptr);
    EXPECT_EQ(find(got, 2)->iflags & (ITEM_LOCAL | ITEM_CHANGED), ITEM_LOCAL | ITEM_CHANGED);
    // A special file has no data to fetch, so replacing a regular file by a fifo must not ask the
    // sender for a transfer.
    EXPECT_EQ(find(got, 2)->iflags & ITEM_XFER, 0u);
}

// Incremental recursion: a directory's list starts with the directory
// itself (index ndx_start - 1), every list gets its own -1 once nothing in it
// is outstanding, and the last list is released as well.
TEST_F(GeneratorTest, IncrementalListsEachEndWithTheirOwnMarker)
{
    reset_flist_state();
    inc_recursive = 1;
    list = flist_create(0, "top");
    file_entry* d = add(nullptr, "d", S_IFDIR | 0755, 0, 1000, 1);
    dir_flist = flist_create(FLIST_TEMPORARY, "dirs");
    flist_expand(dir_flist, 1);
    // The same entry stands in the top list and in the directory list. flist_expand has to make
    // room before the slot is written.
    dir_flist->entries[dir_flist->used++] = d;
    dir_flist->sorted = dir_flist->entries;
    file_list* sub = flist_create(0, "d");
    // Position of "d" in dir_flist, which ties the list of its contents to the directory heading
    // it.
    sub->dir_ndx = 0;
    list = sub;
    add("d", "f", S_IFREG | 0644, 4, 1000, 2);
    flist_entries_total = 2;
    // Says that no further lists will come, so the run can finish after these two.
    flist_eof = 1;
    // Fixes the indexes used below: "d/f" is 3 and the directory heading its list is 3 - 1 = 2.
    ASSERT_EQ(sub->ndx_start, 3);

    // The receiver reports index 3 as done, so the requested file no longer counts as outstanding
    // in its list.
    child_result r = run(packet(MSG_FILE_DONE, le32_bytes(3)) + markers(4),
        [] { printf("lists left %d\n", first_flist ? 1 : 0); });
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "lists left 0\n");
    struct stat st;
    EXPECT_EQ(stat("d", &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    std::vector<request> got = decode();
    ASSERT_NE(find(got, 2), nullptr) << "the directory heading its own list";
    EXPECT_EQ(find(got, 2)->iflags & (ITEM_LOCAL | ITEM_NEW), ITEM_LOCAL | ITEM_NEW);
    ASSERT_NE(find(got, 3), nullptr);
    EXPECT_TRUE(find(got, 3)->iflags & ITEM_XFER);
    // One marker for each of the two released lists, and three more after them.
    EXPECT_EQ(count_markers(got), 2 + 3);
}

// Under incremental recursion with --one-file-system the directory heading
// its own list carries the device of the destination directory in its
// dir_dev words.
TEST_F(GeneratorTest, IncrementalDirectoryKeepsItsDeviceInItsEntry)
{
    reset_flist_state();
    inc_recursive = 1;
    one_file_system = 1;
    file_list* top = flist_create(0, "top");
    // Received directories live in the directory list's pool, which outlasts
    // the released file lists.
    list = dir_flist = flist_create(FLIST_TEMPORARY, "dirs");
    // Allocated from the directory list's pool and appended there as entry 0, the position
    // sub->dir_ndx names below.
    file_entry* d = add(nullptr, "d", S_IFDIR | 0755, 0, 1000, 1);
    // The entry is put into the top list by hand, since add() would allocate a second one. With
    // one entry, both ends of the used range are 0.
    flist_expand(top, 1);
    top->entries[top->used++] = d;
    top->sorted = top->entries;
    top->low = top->high = 0;
    file_list* sub = flist_create(0, "d");
    sub->dir_ndx = 0;
    flist_entries_total = 1;
    flist_eof = 1;

    // The entry is filled in by the child, so its device is read there. The captured pointer stays
    // valid across the fork because the child has a copy of the same memory.
    child_result r = run(markers(4), [d] {
        dev_t dev = entry_dir_dev(d);
        printf("%u,%u\n", (unsigned)major(dev), (unsigned)minor(dev));
    });
    ASSERT_EQ(r.exit_status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(stat("d", &st), 0);
    EXPECT_EQ(r.out, std::to_string(major(st.st_dev)) + "," + std::to_string(minor(st.st_dev)) + "\n");
}

// A destination that is an identical copy (not a link) of the file in the
// link-dest directory is replaced by a link. When that replacement fails
// after the old file was removed, the file is requested whole as a new one;
// it is never taken as up to date by the stat of the file that is gone.
TEST_F(GeneratorTest, LinkDestReplacementThatFailsAfterTheUnlinkRequestsTheWholeFile)
{
    // An errno of 0 injects no failure. The third row is the critical one: the old file is already
    // unlinked, the link is refused with EMLINK and the copy with ENOSPC, so nothing is left and
    // the data must come from the sender. In the fourth row the unlink itself fails and the old
    // file survives.
    const struct {
        const char* what;
        int link_errno, open_errno, unlink_errno;
        bool dest_is_link; // the destination already is a link to the basis
        bool requested, linked, present;
    } cases[] = {
        { "replaced by a link", 0, 0, 0, false, false, true, true },
        { "link fails, copied instead", EMLINK, 0, 0, false, false, false, true },
        { "link and copy fail", EMLINK, ENOSPC, 0, false, true, false, false },
        { "unlink fails: kept and up to date", 0, 0, EACCES, false, false, false, true },
        { "already the link: untouched", 0, 0, 0, true, false, true, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(mkdir("alt", 0755), 0);
        write_file("alt/f", "12345");
        set_mtime("alt/f", 5000);
        if (c.dest_is_link)
            ASSERT_EQ(link("alt/f", "f"), 0);
        else {
            write_file("f", "12345");
            set_mtime("f", 5000);
        }
        struct stat alt_st, st;
        ASSERT_EQ(stat("alt/f", &alt_st), 0);
        basis_dir[0] = (char*)"alt";
        basis_dir_cnt = 1;
        link_dest = 1;
        alt_dest_opt = "--link-dest";
        // The list outlives the loop, so the entry is added once and is index 0 in each case. Its
        // permissions come from the basis file, so a difference in mode cannot spoil the match.
        if (list->used == 0)
            add(nullptr, "f", S_IFREG | (alt_st.st_mode & 07777), 5, 5000, 1);
        // Failures are set in the parent, inherited by the child, and cleared after the run so
        // that they cannot hit the checks and the cleanup here.
        reset_guarded_state();
        if (c.link_errno)
            guarded_inject(GUARD_OP_LINK, c.link_errno, 1);
        if (c.open_errno)
            guarded_inject(GUARD_OP_OPEN, c.open_errno, 1);
        if (c.unlink_errno)
            guarded_inject(GUARD_OP_UNLINK, c.unlink_errno, 1);

        child_result r = run(markers(4));
        reset_guarded_state();
        ASSERT_EQ(r.exit_status, 0) << r.err;
        std::vector<request> got = decode();
        const request* req = find(got, 0);
        if (req && !(req->iflags & ITEM_XFER))
            req = nullptr; // an item line for the local copy, not a request
        EXPECT_EQ(req != nullptr, c.requested);
        if (req) {
            EXPECT_EQ(req->iflags & (ITEM_XFER | ITEM_NEW), ITEM_XFER | ITEM_NEW);
            EXPECT_EQ(req->count, 0) << "no sums of a file that is gone";
        }
        EXPECT_EQ(exists("f"), c.present);
        if (c.present) {
            EXPECT_EQ(read_file("f"), "12345");
            ASSERT_EQ(stat("f", &st), 0);
            // Equal inode numbers mean a hard link to the basis; a copy with the same content has
            // its own inode.
            EXPECT_EQ(st.st_ino == alt_st.st_ino, c.linked);
        }
        // The next case begins with mkdir("alt") and its own "f", so both must be gone. The file
        // may already be missing, which is why the result of unlink is ignored.
        remove_tree(dir + "/alt");
        unlink("f");
    }
}

// The alternate directories are tried in order: the first identical file
// wins, a same-named file of another size is only a basis, and a missing
// file with no identical candidate takes the first candidate as its basis.
TEST_F(GeneratorTest, AlternateDirectoriesAreTriedInOrder)
{
    ASSERT_EQ(mkdir("a1", 0755), 0);
    ASSERT_EQ(mkdir("a2", 0755), 0);
    ASSERT_EQ(mkdir("a3", 0755), 0);
    // 11 bytes against the entry's 5, so the first directory has the name but not an identical
    // file.
    write_file("a1/same", "other size!");
    write_file("a2/same", "12345");
    write_file("a3/same", "12345");
    // 1500 bytes give 3 blocks and 3000 bytes give 5, so the block count tells which of the two
    // files was chosen. Neither has the entry's 2000 bytes.
    write_file("a2/basis", std::string(1500, 'b'));
    write_file("a3/basis", std::string(3000, 'c'));
    for (const char* p : { "a1/same", "a2/same", "a3/same" })
        set_mtime(p, 5000);
    basis_dir[0] = (char*)"a1";
    basis_dir[1] = (char*)"a2";
    basis_dir[2] = (char*)"a3";
    basis_dir_cnt = 3;
    link_dest = 1;
    alt_dest_opt = "--link-dest";
    struct stat a2_st;
    ASSERT_EQ(stat("a2/same", &a2_st), 0);
    add(nullptr, "basis", S_IFREG | 0644, 2000, 7000, 1);
    add(nullptr, "same", S_IFREG | (a2_st.st_mode & 07777), 5, 5000, 1);

    child_result r = run(markers(4));
    ASSERT_EQ(r.exit_status, 0) << r.err;
    std::vector<request> got = decode();
    struct stat st;
    ASSERT_EQ(stat("same", &st), 0);
    // Both a2 and a3 hold an identical "same"; the inode shows that the link was made to the
    // earlier one.
    EXPECT_EQ(st.st_ino, a2_st.st_ino);
    EXPECT_EQ(find(got, 1), nullptr);
    const request* basis = find(got, 0);
    ASSERT_NE(basis, nullptr);
    EXPECT_EQ(basis->iflags & (ITEM_XFER | ITEM_HAS_BASIS_TYPE), ITEM_XFER | ITEM_HAS_BASIS_TYPE);
    EXPECT_EQ(basis->count, 3) << "sums of the 1500-byte file of the first directory that has one";
}

} // namespace
