/*
 * Checks how index records with their item flags, basis kind and alternate name are written and
 * read back, and which ones the reader refuses. Bytes are produced either by send_ndx_and_attrs()
 * or by encode(), which can also form records a proper sender would not, and are then fed through
 * a pipe to read_ndx_and_attrs(). Refusals end the process, so refused() performs the read in a
 * child and hands back its message. Index coding keeps state between calls, so it is reset between
 * writing a stream and reading it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/stats.h"
#include "filelist/flist.h"
#include "runtime/exit.h"
#include "runtime/paths.h"
#include "settings/option_settings.h"
#include "settings/protocol_state.h"
#include "settings/roles.h"
#include "support/unit_support.h"
#include "transfer/exchange.h"
#include "transfer/itemflags.h"
#include "xfer_test_util.h"

namespace {

// One index record as the peer writes it.
struct record {
    int32_t ndx;
    int flags = -1; // -1: none written
    // The sentinel has to be negative because 0 is a real basis value, namely alternate directory
    // 0.
    int basis = -1;
    // Null writes no name at all, whereas an empty string is still sent, with length 0;
    // BasisRefusals relies on that difference.
    const char* alt = nullptr;
};

class ExchangeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_all_globals();
        reset_xfer_stream_state();
        reset_flist_state();
        // Set after the general reset, which would otherwise overwrite the role; the expected
        // messages end in "[receiver]" because of it.
        parsing_options = 0;
        am_receiver = 1;
        setup_entry_layout();
        // Entries 0 "dir" (directory), 1 "dir/file" (regular), 2 "dir/link".
        flist = flist_create(0, "test");
        add("dir", S_IFDIR | 0755);
        add("file", S_IFREG | 0644);
        add("link", S_IFLNK | 0777);
    }
    void TearDown() override
    {
        reset_flist_state();
        reset_xfer_stream_state();
        reset_all_globals();
    }
    // Appends one entry, so its index is the value of used before the call. The order of the calls
    // in SetUp() therefore fixes which index is a directory, a regular file or a symlink.
    void add(const char* name, mode_t mode)
    {
        flist_expand(flist, 1);
        file_entry* e = alloc_entry(flist->pool, extra_slot_count, strlen(name) + 2, "test");
        strcpy(entry_base_name(e), name);
        e->mode = (uint16_t)mode;
        flist->entries[flist->used++] = e;
    }
    // The bytes of the records as written at the current protocol.
    std::string encode(const std::vector<record>& recs)
    {
        xfer_pipe cp;
        // Starts the coding from a known state, so equal records give equal bytes whatever was
        // encoded earlier.
        reset_file_index_state();
        for (const record& r : recs) {
            write_file_index(cp.wfd, r.ndx);
            // Flags, basis and name are written only when set, and nothing checks that the flags
            // announce them. A test must keep them consistent, or the reader takes the following
            // bytes for something else.
            if (r.flags >= 0)
                write_u16(cp.wfd, (uint16_t)r.flags);
            if (r.basis >= 0)
                write_u8(cp.wfd, (uint8_t)r.basis);
            if (r.alt)
                send_vstring(cp.wfd, r.alt, (int)strlen(r.alt));
        }
        std::string s = cp.drain();
        // The reader in this process must also start from the initial state, not from where the
        // writer stopped.
        reset_file_index_state();
        return s;
    }
    struct result {
        int32_t ndx;
        uint32_t iflags;
        uint8_t basis;
        std::string alt;
        int alt_len;
    };
    result read_one(int fd, int out_fd = -1)
    {
        result r;
        char name[MAXPATHLEN];
        // Callers that don't care about forwarded records get the fixture's pipe, which
        // ListsEndIsPassedOnUnderIncrementalRecursion drains.
        if (out_fd < 0)
            out_fd = out.wfd;
        r.ndx = read_ndx_and_attrs(fd, out_fd, &r.iflags, &r.basis, name, &r.alt_len);
        // Copied out because name is a local buffer that ends with this call.
        r.alt = name;
        return r;
    }
    // Runs one read in a child that is expected to end with code 2.
    std::string refused(const std::vector<record>& recs)
    {
        std::string bytes = encode(recs);
        child_result c = run_in_child([&] {
            int fd = xfer_pipe_with(bytes);
            read_one(fd);
        });
        EXPECT_EQ(c.exit_status, EXIT_PROTOCOL) << c.err;
        // Keeps just the first line with its newline. Without a newline find() gives npos, npos +
        // 1 wraps to 0, and an empty string is returned.
        return c.err.substr(0, c.err.find('\n') + 1);
    }
    file_list* flist = nullptr;
    xfer_pipe out;
};

TEST_F(ExchangeTest, RecordsRoundTrip)
{
    static char alt_dir[] = "/alt";
    // The reader accepts basis 0 only when an alternate directory is configured, and BASIS_FUZZY
    // only with fuzzy_basis on. The array is static because the global keeps pointing to it until
    // TearDown() resets it.
    basis_dir[0] = alt_dir;
    basis_dir_cnt = 1;
    fuzzy_basis = 1;
    std::string bytes;
    {
        xfer_pipe cp;
        // Sent without ITEM_HAS_BASIS_TYPE, so the reader has to fall back to BASIS_DEST by
        // itself, and it reports an alternate name length of -1.
        send_ndx_and_attrs(cp.wfd, 1, ITEM_XFER, nullptr, nullptr, BASIS_DEST, nullptr, 0);
        send_ndx_and_attrs(cp.wfd, 1, ITEM_XFER | ITEM_HAS_BASIS_TYPE, nullptr, nullptr, 0, nullptr, 0);
        send_ndx_and_attrs(cp.wfd, 1, ITEM_XFER | ITEM_HAS_BASIS_TYPE | ITEM_HAS_ALT_NAME, nullptr, nullptr,
            BASIS_FUZZY, "file.old", 8);
        send_ndx_and_attrs(cp.wfd, 2, ITEM_LOCAL | ITEM_HAS_ALT_NAME, nullptr, nullptr, 0, "../x/y", 6);
        send_ndx_and_attrs(cp.wfd, NDX_PHASE_END, 0, nullptr, nullptr, 0, nullptr, 0);
        bytes = cp.drain();
    }
    reset_file_index_state();
    int fd = xfer_pipe_with(bytes);
    result r = read_one(fd);
    EXPECT_EQ(r.ndx, 1);
    EXPECT_EQ(r.iflags, (uint32_t)ITEM_XFER);
    EXPECT_EQ(r.basis, BASIS_DEST);
    EXPECT_EQ(r.alt_len, -1);
    EXPECT_EQ(r.alt, "");
    r = read_one(fd);
    EXPECT_EQ(r.basis, 0); // alternate directory 0
    r = read_one(fd);
    EXPECT_EQ(r.basis, BASIS_FUZZY);
    EXPECT_EQ(r.alt, "file.old");
    EXPECT_EQ(r.alt_len, 8);
    r = read_one(fd); // a hard-link target is only displayed: any path
    EXPECT_EQ(r.ndx, 2);
    EXPECT_EQ(r.alt, "../x/y");
    EXPECT_EQ(read_one(fd).ndx, NDX_PHASE_END);
    close(fd);
}

// Protocol 28 records carry nothing but the index, so the flags are filled in by the reader: a
// transfer with ITEM_NO_DETAIL.
TEST_F(ExchangeTest, OldProtocolsMeanTransfer)
{
    protocol_version = 28;
    int fd = xfer_pipe_with(encode({ { 1 } }));
    result r = read_one(fd);
    EXPECT_EQ(r.ndx, 1);
    EXPECT_EQ(r.iflags, (uint32_t)(ITEM_XFER | ITEM_NO_DETAIL));
    EXPECT_EQ(r.basis, BASIS_DEST);
    EXPECT_EQ(r.alt_len, -1);
    close(fd);
}

TEST_F(ExchangeTest, OldProtocolKeepAliveIsSkipped)
{
    protocol_version = 29;
    cur_flist = flist;
    // The list has 3 entries, 0 to 2, so index 3 is one past the end. Together with ITEM_NEW alone
    // this is a keep-alive, and the read goes on to the next record.
    int fd = xfer_pipe_with(encode({ { 3, ITEM_NEW }, { 1, ITEM_XFER } }));
    EXPECT_EQ(read_one(fd).ndx, 1);
    close(fd);
}

TEST_F(ExchangeTest, DeletionStatsAreStored)
{
    std::string bytes = encode({ { NDX_DELETION_STATS } });
    xfer_pipe cp;
    // The five counts follow the index directly. Their sum, 4 + 3 + 2 + 1 + 0 = 10, becomes the
    // total, and the second, third and fourth are dirs, symlinks and devices.
    for (int v : { 4, 3, 2, 1, 0 })
        write_varint(cp.wfd, v);
    bytes += cp.drain() + encode({ { NDX_PHASE_END } });
    int fd = xfer_pipe_with(bytes);
    EXPECT_EQ(read_one(fd).ndx, NDX_PHASE_END);
    EXPECT_EQ(stats.deleted.total, 10);
    EXPECT_EQ(stats.deleted.dirs, 3);
    EXPECT_EQ(stats.deleted.symlinks, 2);
    EXPECT_EQ(stats.deleted.devices, 1);
    close(fd);
}

TEST_F(ExchangeTest, ListsEndIsPassedOnUnderIncrementalRecursion)
{
    inc_recursive = 1;
    int fd = xfer_pipe_with(encode({ { NDX_LISTS_END }, { 1, ITEM_XFER } }));
    EXPECT_EQ(read_one(fd).ndx, 1);
    EXPECT_EQ(flist_eof, 1);
    // NDX_LISTS_END is -2, which as a 32-bit little-endian integer is fe ff ff ff. The marker is
    // passed on and the same call then returns the record after it.
    EXPECT_EQ(xfer_hex(out.drain()), "fe ff ff ff");
    close(fd);
}

TEST_F(ExchangeTest, Refusals)
{
    // Index 0 is the directory and index 2 the symlink; both are in range, so it is the file type
    // that gets them refused.
    EXPECT_EQ(refused({ { 0, ITEM_XFER } }), "received request to transfer non-regular file: 0 [receiver]\n");
    EXPECT_EQ(refused({ { 2, ITEM_XFER } }), "received request to transfer non-regular file: 2 [receiver]\n");
    EXPECT_EQ(
        refused({ { 7, ITEM_XFER } }), "File-list index 7 not in -1 - 2 (read_ndx_and_attrs) [receiver]\n");
    // The marker that the receiver accepts under incremental recursion is an invalid index without
    // it, and stays invalid for a sender even with it, as checked below.
    EXPECT_EQ(refused({ { NDX_LISTS_END } }), "Invalid file index: -2 (-1 - 2) [receiver]\n");
    EXPECT_EQ(refused({ { -7 } }), "Invalid file index: -7 (-1 - 2) [receiver]\n");
    am_receiver = 0;
    am_sender = 1;
    inc_recursive = 1;
    EXPECT_EQ(refused({ { NDX_LISTS_END } }), "Invalid file index: -2 (-1 - 2) [sender]\n");
    am_sender = 0;
    am_receiver = 1;
    // With three entries in dir_flist, directory indexes run from -101 down to -103, so base - 3 =
    // -104 is the first one outside.
    dir_flist = flist;
    EXPECT_EQ(refused({ { NDX_DIR_LIST_BASE - 3 } }), "Invalid dir index: -104 (-101 - -103) [receiver]\n");
}

// The receiver opens the basis the record names: only kinds it enabled, and
// a fuzzy name only as one element of the file's own directory.
TEST_F(ExchangeTest, BasisRefusals)
{
    const uint32_t XB = ITEM_XFER | ITEM_HAS_BASIS_TYPE;
    const uint32_t XBA = XB | ITEM_HAS_ALT_NAME;
    const char* const invalid = "invalid basis from sender: ";
    EXPECT_EQ(refused({ { 1, (int)XB, BASIS_PARTIAL_DIR } }), std::string(invalid) + "129 [receiver]\n");
    EXPECT_EQ(refused({ { 1, (int)XB, BASIS_BACKUP } }), std::string(invalid) + "130 [receiver]\n");
    // No alternate directory is configured yet, so even number 0 is out of range.
    EXPECT_EQ(refused({ { 1, (int)XB, 0 } }), std::string(invalid) + "0 [receiver]\n");
    // The name "f" is harmless in itself; this is refused because fuzzy_basis is still off.
    EXPECT_EQ(refused({ { 1, (int)XBA, BASIS_FUZZY, "f" } }), std::string(invalid) + "131 [receiver]\n");
    fuzzy_basis = 1;
    // With the option on, the name decides: empty, dot names and anything containing a slash are
    // refused.
    for (const char* bad : { "", ".", "..", "../f", "sub/f", "/etc/passwd" })
        EXPECT_EQ(refused({ { 1, (int)XBA, BASIS_FUZZY, bad } }), std::string(invalid) + "131 [receiver]\n")
            << bad;
    // The kind is enabled by now, but a fuzzy basis without a name does not identify a file.
    EXPECT_EQ(refused({ { 1, (int)XB, BASIS_FUZZY } }), std::string(invalid) + "131 [receiver]\n");
    EXPECT_EQ(
        refused({ { 1, (int)XBA, BASIS_FUZZY_ALT_DIR, "f" } }), std::string(invalid) + "132 [receiver]\n");

    // Enabled kinds pass.
    static char pdir[] = ".~tmp~";
    static char adir[] = "/alt";
    partial_dir = pdir;
    basis_dir[0] = adir;
    basis_dir_cnt = 1;
    make_backups = 1;
    inplace = 1;
    int fd = xfer_pipe_with(
        encode({ { 1, (int)XB, BASIS_PARTIAL_DIR }, { 1, (int)XB, BASIS_BACKUP }, { 1, (int)XB, 0 },
            { 1, (int)XBA, BASIS_FUZZY, "f.old" }, { 1, (int)XBA, BASIS_FUZZY_ALT_DIR, "f" } }));
    EXPECT_EQ(read_one(fd).basis, BASIS_PARTIAL_DIR);
    EXPECT_EQ(read_one(fd).basis, BASIS_BACKUP);
    EXPECT_EQ(read_one(fd).basis, 0);
    EXPECT_EQ(read_one(fd).alt, "f.old");
    EXPECT_EQ(read_one(fd).basis, BASIS_FUZZY_ALT_DIR);
    close(fd);
}

TEST_F(ExchangeTest, AnOverlongAlternateNameIsAProtocolError)
{
    // MAXPATHLEN characters leave no room for the terminating null in a MAXPATHLEN buffer, so this
    // is the shortest name that is too long. ITEM_LOCAL without a basis keeps the basis checks out
    // of the way.
    std::string name(MAXPATHLEN, 'a');
    std::string bytes = encode({ { 1, (int)(ITEM_LOCAL | ITEM_HAS_ALT_NAME), -1, name.c_str() } });
    child_result c = run_in_child([&] {
        int fd = xfer_pipe_with(bytes);
        read_one(fd);
    });
    EXPECT_EQ(c.exit_status, EXIT_PROTOCOL) << c.err;
}

} // namespace
