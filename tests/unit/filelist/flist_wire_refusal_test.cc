// One crafted input per refusal of the list reader; each must end the process
// with its exit code and message.
#include <functional>
#include <gtest/gtest.h>

#include "flist_test_util.h"
#include "runtime/exit.h"

namespace {

// Writes a crafted stream with fn, then reads entries until the end byte.
void read_crafted(int protocol, const std::function<void(int)>& setup, const std::function<void(int)>& fn,
    int ndx_start = -1)
{
    // Runs in the death-test child and comes first, so the handler is in place before any later
    // step can exit.
    end_child_without_leak_report();
    reset_flist_world(protocol);
    // The row's options are set after the reset, which puts options back, and before
    // setup_entry_layout(), so the entries are laid out with those options in force.
    setup(protocol);
    setup_entry_layout();
    byte_stream s;
    fn(s.fd());
    s.rewind_for_read();
    file_list* fl = flist_create(0, "test");
    // A negative value keeps the start index flist_create() chose. A row can raise it so that a
    // reference points below this list.
    if (ndx_start >= 0)
        fl->ndx_start = ndx_start;
    // A flags value of 0 ends the list. The count goes up after recv_file_entry() returns, so the
    // entry being read is not yet counted as part of the list.
    for (uint32_t x; (x = read_entry_flags(s.fd())) != 0;) {
        flist_expand(fl, 1);
        fl->entries[fl->used] = recv_file_entry(s.fd(), fl, x);
        fl->used++;
    }
    // Reached when nothing was refused: the child then ends with code 0 and without the message,
    // so EXPECT_EXIT fails.
    exit(0);
}

// Fills the setup field of rows that need no options. read_crafted() calls that field without a
// check, and calling an empty std::function throws.
void no_setup(int)
{
}

// A plain regular file entry at protocol 31 with owners and groups off.
void plain_file(int f, const char* name)
{
    // The order is flags, name length, name, size, time, mode. 0x18 announces neither a prefix nor
    // a wide length, so a single length byte follows and the name must be shorter than 256 bytes.
    // No end byte is written, so a row can append another entry.
    write_u8(f, 0x18);
    write_u8(f, (uint8_t)strlen(name));
    write_bytes(f, name, strlen(name));
    write_varlong(f, 1, 3);
    write_varlong(f, 1, 4);
    write_int32(f, 0100644);
}

// One row of the table. The message is a regular expression searched for in the child's stderr, so
// brackets, parentheses and dots are escaped and a row may give just the start of a line.
struct refusal {
    const char* what;
    int protocol;
    std::function<void(int)> setup;
    std::function<void(int)> craft;
    int code;
    const char* message;
    int ndx_start;
};

class ReaderRefuses : public ::testing::TestWithParam<refusal> { };

TEST_P(ReaderRefuses, WithItsMessage)
{
    const refusal& r = GetParam();
    EXPECT_EXIT(read_crafted(r.protocol, r.setup, r.craft, r.ndx_start), ::testing::ExitedWithCode(r.code),
        r.message);
}

const refusal refusals[] = {
    { "empty name", 31, no_setup,
        [](int f) {
            write_u8(f, 0x18);
            write_u8(f, 0);
        },
        EXIT_PROTOCOL, "ABORTING due to empty name from sender: \"\" \\[client\\]\n", -1 },
    { "empty base name", 31, [](int) { relative_paths = 1; },
        [](int f) {
            // The name has one byte, so it is not empty, but nothing follows its last slash.
            // relative_paths is on because without it an absolute path is refused as unsafe, as
            // the /etc/x row shows.
            write_u8(f, 0x18);
            write_u8(f, 1);
            write_bytes(f, "/", 1);
        },
        EXIT_PROTOCOL, "ABORTING due to empty base name from sender: / \\[client\\]\n", -1 },
    { "NUL in a name", 31, no_setup,
        [](int f) {
            write_u8(f, 0x18);
            write_u8(f, 3);
            // The length is given by hand because strlen() would stop at the NUL and send one
            // byte. The message shows the name up to the NUL, hence the single "a".
            write_bytes(f, "a\0b", 3);
        },
        EXIT_PROTOCOL, "ABORTING due to NUL byte in name from sender: a \\[client\\]\n", -1 },
    { "NUL in a link target", 31, [](int) { preserve_links = 1; },
        [](int f) {
            write_u8(f, 0x18);
            write_u8(f, 1);
            write_bytes(f, "l", 1);
            write_varlong(f, 3, 3);
            write_varlong(f, 1, 4);
            write_int32(f, 0120777);
            // With preserve_links on, a symlink's mode is followed by the target length and then
            // the target bytes.
            write_varint(f, 3);
            write_bytes(f, "x\0y", 3);
        },
        EXIT_PROTOCOL, "ABORTING due to NUL byte in symlink target from sender: l \\[client\\]\n", -1 },
    { "prefix longer than the previous name", 31, no_setup,
        [](int f) {
            // A valid entry first, so that the previous name is "a" with length 1. The next entry
            // claims to reuse 5 bytes of it.
            plain_file(f, "a");
            write_u8(f, 0x18 | WF_NAME_PREFIX);
            write_u8(f, 5);
            write_u8(f, 1);
            write_bytes(f, "b", 1);
        },
        EXIT_PROTOCOL, "ABORTING due to name prefix 5 longer than the previous name \\(1\\) \\[client\\]\n",
        -1 },
    { "unsafe path", 31, no_setup, [](int f) { plain_file(f, "../x"); }, EXIT_PROTOCOL,
        "ABORTING due to unsafe pathname from sender: \\.\\./x\n", -1 },
    { "absolute path without relative names", 31, no_setup, [](int f) { plain_file(f, "/etc/x"); },
        EXIT_PROTOCOL, "ABORTING due to unsafe pathname from sender: /etc/x\n", -1 },
    { "name length overflow", 31, no_setup,
        [](int f) {
            // The wide flag turns 0x18 into the 0x58 of the message and makes the length a varint.
            // No name bytes follow, since the length alone must cause the refusal.
            write_u8(f, 0x18 | WF_NAME_LEN_WIDE);
            write_varint(f, 4096);
        },
        EXIT_NO_MEMORY, "overflow: xflags=0x58 l1=0 l2=4096 lastname= \\[client\\]\n", -1 },
    { "negative name length", 31, no_setup,
        [](int f) {
            write_u8(f, 0x18 | WF_NAME_LEN_WIDE);
            write_varint(f, -5);
        },
        EXIT_NO_MEMORY, "overflow: xflags=0x58 l1=0 l2=-5", -1 },
    { "link length overflow", 31, [](int) { preserve_links = 1; },
        [](int f) {
            write_u8(f, 0x18);
            write_u8(f, 1);
            write_bytes(f, "l", 1);
            write_varlong(f, 3, 3);
            write_varlong(f, 1, 4);
            write_int32(f, 0120777);
            write_varint(f, 4096);
        },
        EXIT_NO_MEMORY, "overflow: linkname_len=4096\n", -1 },
    { "negative size", 31, no_setup,
        [](int f) {
            write_u8(f, 0x18);
            write_u8(f, 1);
            write_bytes(f, "a", 1);
            write_varlong(f, -1, 3);
            write_varlong(f, 1, 4);
            write_int32(f, 0100644);
        },
        EXIT_UNSUPPORTED, "Offset underflow: file-length is negative\n", -1 },
    { "linked directory", 31, [](int) { preserve_hard_links = 1; },
        [](int f) {
            // The link flags do not fit in the first flags byte, so WF_TWO_BYTES is set and 16
            // bits are written. A leader carries no reference, so size, time and mode follow its
            // name directly.
            write_u16(f, (uint16_t)(0x18 | WF_TWO_BYTES | WF_LINKED | WF_LINK_LEADER));
            write_u8(f, 1);
            write_bytes(f, "d", 1);
            write_varlong(f, 0, 3);
            write_varlong(f, 1, 4);
            write_int32(f, 040755);
        },
        EXIT_PROTOCOL, "ABORTING due to hard-link flag on a directory from sender: d \\[client\\]\n", -1 },
    { "reference out of range", 31, [](int) { preserve_hard_links = 1; },
        [](int f) {
            // WF_LINKED without WF_LINK_LEADER marks a follower: the index of its leader comes
            // right after the name. Nothing has been received yet, so index 5 cannot exist.
            write_u16(f, (uint16_t)(0x18 | WF_TWO_BYTES | WF_LINKED));
            write_u8(f, 1);
            write_bytes(f, "x", 1);
            write_varint(f, 5);
        },
        EXIT_PROTOCOL, "hard-link reference out of range: 5 \\(0\\)\n", -1 },
    { "reference to a file that is no hard link", 31, [](int) { preserve_hard_links = 1; },
        [](int f) {
            // This entry gets index 0 but is sent without WF_LINKED, so the reference below is in
            // range and still names no hard-linked file.
            plain_file(f, "a");
            write_u16(f, (uint16_t)(0x18 | WF_TWO_BYTES | WF_LINKED));
            write_u8(f, 1);
            write_bytes(f, "b", 1);
            write_varint(f, 0);
        },
        EXIT_PROTOCOL, "hard-link reference 0 does not name a hard-linked file \\[client\\]\n", -1 },
    { "reference below the list into nothing announced", 31, [](int) { preserve_hard_links = 1; },
        [](int f) {
            write_u16(f, (uint16_t)(0x18 | WF_TWO_BYTES | WF_LINKED));
            write_u8(f, 1);
            write_bytes(f, "b", 1);
            // The list is made to start at 10, so index 3 would belong to an earlier list, and
            // none has announced a leader.
            write_varint(f, 3);
        },
        EXIT_PROTOCOL, "hard-link reference 3 does not name a hard-linked file \\[client\\]\n", 10 },
    { "hard-link inode 0", 29, [](int) { preserve_hard_links = 1; },
        [](int f) {
            write_u16(f, (uint16_t)(0x18 | WF_TWO_BYTES | WF_LINKED));
            write_u8(f, 1);
            write_bytes(f, "a", 1);
            write_int32(f, 1);
            write_int32(f, 1);
            write_int32(f, 0100644);
            // At 29 a linked file carries a device and inode pair instead of an index. Device 2 is
            // acceptable here, so the inode 0 alone causes the refusal.
            write_int64_compat(f, 2);
            write_int64_compat(f, 0);
        },
        EXIT_PROTOCOL, "ABORTING due to invalid hard-link key 2:0 from sender \\[client\\]\n", -1 },
    { "hard-link device key 0", 27, [](int) { preserve_hard_links = 1; },
        [](int f) {
            // One flags byte without WF_LINKED is enough here: below 28 every regular file carries
            // the pair when hard links are kept.
            write_u8(f, 0x18);
            write_u8(f, 1);
            write_bytes(f, "a", 1);
            write_int32(f, 1);
            write_int32(f, 1);
            write_int32(f, 0100644);
            write_int64_compat(f, -1);
            write_int64_compat(f, 7);
        },
        EXIT_PROTOCOL, "ABORTING due to invalid hard-link key -1:7 from sender \\[client\\]\n", -1 },
};

INSTANTIATE_TEST_SUITE_P(
    Crafted, ReaderRefuses, ::testing::ValuesIn(refusals), [](const ::testing::TestParamInfo<refusal>& info) {
        std::string n;
        // Test names may hold just letters, digits and underscores, so "NUL in a name" becomes
        // NUL_in_a_name. Two rows must not become equal this way, since the names have to be
        // unique.
        for (const char* p = info.param.what; *p; p++)
            n += isalnum((unsigned char)*p) ? *p : '_';
        return n;
    });

TEST(ReaderAccepts, AReferenceToAnEarlierListsLeader)
{
    reset_flist_world(31);
    preserve_hard_links = 1;
    inc_recursive = 1;
    setup_entry_layout();
    byte_stream s;
    // List 1 (start 1): a leader at index 1; list 2 (start 3): a follower.
    write_u16(s.fd(), (uint16_t)(0x18 | WF_TWO_BYTES | WF_LINKED | WF_LINK_LEADER));
    write_u8(s.fd(), 1);
    write_bytes(s.fd(), "a", 1);
    write_varlong(s.fd(), 4, 3);
    write_varlong(s.fd(), 9, 4);
    write_int32(s.fd(), 0100644);
    write_u16(s.fd(), (uint16_t)(0x18 | WF_TWO_BYTES | WF_LINKED));
    write_u8(s.fd(), 1);
    write_bytes(s.fd(), "b", 1);
    // Index 1 lies below the start of list 2, so the leader is in another list and the follower
    // still carries size, time and mode. A follower in its leader's own list ends after the index.
    write_varint(s.fd(), 1);
    write_varlong(s.fd(), 4, 3);
    write_varlong(s.fd(), 9, 4);
    write_int32(s.fd(), 0100644);
    s.rewind_for_read();
    file_list* l1 = flist_create(0, "test");
    flist_expand(l1, 1);
    l1->entries[l1->used++] = recv_file_entry(s.fd(), l1, read_entry_flags(s.fd()));
    // Created after the first list has its entry, because the start index continues from there: 1,
    // plus one entry, plus a gap of one, gives 3.
    file_list* l2 = flist_create(0, "test");
    ASSERT_EQ(l2->ndx_start, 3);
    flist_expand(l2, 1);
    file_entry* e = recv_file_entry(s.fd(), l2, read_entry_flags(s.fd()));
    l2->entries[l2->used++] = e;
    EXPECT_TRUE(e->flags & FLAG_HLINKED);
    // The follower takes the leader's index as its group number, although the two entries sit in
    // different lists.
    EXPECT_EQ(entry_gnum(e), 1);
    EXPECT_EQ(entry_size(e), 4);
    EXPECT_EQ(entry_gnum(l1->entries[0]), 1);
}

} // namespace
