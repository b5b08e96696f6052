/*
 * Sends hand-built entries through send_file_entry() into a temporary stream, then either compares
 * the raw bytes with a written-out sequence or reads them back with recv_file_entry() and compares
 * the fields. Each case starts from reset_flist_world(), because entries are packed against the
 * previous entry and that memory outlives a single list. Options are set after the reset and
 * before anything is sent. The sender also takes hard-link and device numbers from globals, which
 * send_all() fills for each entry. Reading begins after the stream is rewound and stops at the
 * zero flags byte that send_all() writes.
 */
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <sys/stat.h>

#include "flist_test_util.h"
#include "runtime/extent_pool.h"

namespace {

// The rows below are filled by position, so a field added in the middle would shift the values of
// every row. The name is the full path, also for entries inside a directory.
struct spec_entry {
    std::string name;
    uint32_t mode;
    int64_t size;
    int64_t mtime;
    uint32_t nsec;
    uint32_t uid, gid;
    uint32_t major, minor; // devices
    std::string target; // symlinks
    int64_t hl_dev, hl_ino; // -1 dev = not a hard-link candidate
    uint16_t flags; // FLAG_TOP_LEVEL / FLAG_DIR_CONTENTS for directories
};

// Builds a sender-side entry by hand in a temporary list.
file_entry* build_entry(file_list* tmp, const spec_entry& s)
{
    const std::string& full = s.name;
    size_t slash = full.rfind('/');
    // The entry stores just the last part of the path: "dir/a" has its slash at 3 and leaves "a".
    // The full path reaches the sender as a separate argument.
    std::string base = slash == std::string::npos ? full : full.substr(slash + 1);
    bool is_link = (s.mode & 0170000) == 0120000;
    // Nanoseconds and the upper half of a size each take an extra word when they are not 0. For
    // "big" both are present: 5 << 30 is 5368709120, whose upper half is 1, so two words are
    // added.
    int extras = extra_slot_count + (s.nsec ? 1 : 0) + ((uint64_t)s.size >> 32 ? 1 : 0);
    // Base name and link target share one tail, each with its closing NUL: "link" and "target"
    // need 5 + 7 = 12 bytes.
    size_t tail = base.size() + 1 + (is_link ? s.target.size() + 1 : 0);
    file_entry* e = alloc_entry(tmp->pool, extras, tail, "test");
    e->mode = (uint16_t)s.mode;
    e->modtime = s.mtime;
    e->flags = s.flags;
    // Nanoseconds take the first word after the fixed slots.
    if (s.nsec) {
        e->flags |= FLAG_HAS_NSEC;
        *entry_word(e, extra_slot_count + 1) = s.nsec;
    }
    e->size_low = (uint32_t)s.size;
    // The upper half of the size goes behind the nanoseconds if there are any, so its position
    // depends on s.nsec. For "big" it is the second extra word, and size_low holds the remaining
    // 1073741824.
    if ((uint64_t)s.size >> 32) {
        e->flags |= FLAG_SIZE64;
        *entry_word(e, extra_slot_count + (s.nsec ? 1 : 0) + 1) = (uint32_t)((uint64_t)s.size >> 32);
    }
    set_entry_uid(e, s.uid);
    set_entry_gid(e, s.gid);
    memcpy(entry_base_name(e), base.c_str(), base.size() + 1);
    if (is_link)
        memcpy(entry_link_target(e), s.target.c_str(), s.target.size() + 1);
    return e;
}

// Entry indexes count from 0 in each call and ndx_start is added for hard-link references, so a
// caller sending several lists must pass each list's own start.
void send_all(int fd, const std::vector<spec_entry>& specs, int ndx_start)
{
    file_list* tmp = flist_create(FLIST_TEMPORARY, "test");
    int ndx = 0;
    for (const spec_entry& s : specs) {
        file_entry* e = build_entry(tmp, s);
        // These globals have no matching parameter in send_file_entry(). They are set again for
        // each entry so that no value of the previous one carries over.
        made_hlink_dev = s.hl_dev;
        made_hlink_ino = s.hl_ino;
        // Below 28 every regular file is keyed when hard links are kept.
        if (protocol_version < 28 && preserve_hard_links && entry_is_reg(e) && s.hl_dev == -1) {
            // Each such file gets an inode of its own, so none is grouped by accident. The
            // round-trip test computes the same 1000 + index when it checks the groups.
            made_hlink_dev = 9;
            made_hlink_ino = 1000 + ndx;
        }
        made_rdev_major = s.major;
        made_rdev_minor = s.minor;
        send_file_entry(fd, s.name.c_str(), e, s.target.c_str(), (int)s.target.size(), ndx++, ndx_start);
    }
    write_u8(fd, 0);
    flist_destroy(tmp);
}

// The caller must destroy the list. The stream is left just behind the end byte, so a second call
// reads the next list.
file_list* recv_all(int fd)
{
    file_list* fl = flist_create(0, "test");
    for (uint32_t x; (x = read_entry_flags(fd)) != 0;) {
        flist_expand(fl, 1);
        fl->entries[fl->used] = recv_file_entry(fd, fl, x);
        fl->used++;
    }
    return fl;
}

// Covers each file type and the values that are hard to pack: a size above 32 bits, a time after
// 2038, and a minor number above 255. "other" sits between the linked files and its inode differs
// from theirs in the upper 32 bits alone.
std::vector<spec_entry> fixture()
{
    // 300 bytes do not fit a one-byte length, so this name needs the wide form.
    std::string long_name(300, 'n');
    return {
        { ".", 040755, 0, 1600000000, 0, 1000, 100, 0, 0, "", -1, 0, FLAG_TOP_LEVEL | FLAG_DIR_CONTENTS },
        { "a", 0100644, 5, 1600000000, 0, 1000, 100, 0, 0, "", -1, 0, 0 },
        { "big", 0100600, 5LL << 30, 4102444800LL, 123456789, 0, 0, 0, 0, "", -1, 0, 0 },
        { "dir", 040700, 0, 1500000000, 0, 1000, 100, 0, 0, "", -1, 0, FLAG_DIR_CONTENTS },
        { "dir/" + long_name, 0100644, 7, 1500000001, 0, 1001, 100, 0, 0, "", -1, 0, 0 },
        { "dir/hl1", 0100644, 3, 1500000002, 0, 1000, 100, 0, 0, "", 7, 0x100000001LL, 0 },
        { "dir/hl2", 0100644, 3, 1500000002, 0, 1000, 100, 0, 0, "", 7, 0x100000001LL, 0 },
        { "dir/other", 0100644, 3, 1500000002, 0, 1000, 100, 0, 0, "", 7, 0x200000001LL, 0 },
        { "dir/hl3", 0100644, 3, 1500000002, 0, 1000, 100, 0, 0, "", 7, 0x100000001LL, 0 },
        { "dir/link", 0120777, 6, 1500000003, 0, 1000, 100, 0, 0, "target", -1, 0, 0 },
        { "dir/null", 020666, 0, 1500000004, 0, 0, 0, 1, 3, "", -1, 0, 0 },
        { "dir/disk", 060660, 0, 1500000004, 0, 0, 6, 8, 300, "", -1, 0, 0 },
        { "dir/fifo", 010644, 0, 1500000005, 0, 1000, 100, 0, 0, "", -1, 0, 0 },
        { "dir/sock", 0140755, 0, 1500000005, 0, 1000, 100, 0, 0, "", -1, 0, 0 },
    };
}

class WireRoundTrip : public ::testing::TestWithParam<int> { };

TEST_P(WireRoundTrip, EveryTypeHardLinksLongNameAndHugeSize)
{
    int protocol = GetParam();
    reset_flist_world(protocol);
    preserve_owner = preserve_group = 1;
    preserve_devices = preserve_specials = preserve_links = preserve_hard_links = 1;
    // Ids are compared as plain numbers, so they must not be mapped through local user and group
    // names.
    numeric_ids = 1;
    relative_paths = 0;
    recursive = 1;
    setup_entry_layout();
    byte_stream s;
    std::vector<spec_entry> specs = fixture();
    // From 30 a follower refers to its leader by index, so the sender needs tables to find the
    // leader by device and inode. Below 30 the pair itself travels.
    if (protocol >= 30)
        create_hlink_tables();
    send_all(s.fd(), specs, 0);
    // The sender's tables go before reading starts, so the groups found below come from the
    // stream.
    free_dev_ino_tables();
    s.rewind_for_read();
    file_list* fl = recv_all(s.fd());
    ASSERT_EQ(fl->used, (int)specs.size());
    std::map<int64_t, int32_t> group_of_ino;
    for (size_t i = 0; i < specs.size(); i++) {
        const spec_entry& sp = specs[i];
        file_entry* e = fl->entries[i];
        SCOPED_TRACE(sp.name);
        EXPECT_EQ(std::string(entry_full_name(e, nullptr)), sp.name);
        EXPECT_EQ(e->mode, sp.mode);
        bool devlike = entry_is_device(e) || entry_is_special(e);
        EXPECT_EQ(entry_size(e), devlike ? 0 : sp.size);
        // Below 30 the time of "big" is cut to 32 signed bits: 4102444800 - 4294967296 =
        // -192522496.
        EXPECT_EQ(e->modtime, protocol >= 30 ? sp.mtime : (int64_t)(int32_t)sp.mtime);
        EXPECT_EQ(entry_nsec(e), protocol >= 31 ? sp.nsec : 0u);
        EXPECT_EQ(entry_uid(e), sp.uid);
        EXPECT_EQ(entry_gid(e), sp.gid);
        if (entry_is_device(e)) {
            EXPECT_EQ(entry_rdev_major(e), sp.major);
            EXPECT_EQ(entry_rdev_minor(e), sp.minor);
        }
        if (entry_is_link(e)) {
            EXPECT_STREQ(entry_link_target(e), sp.target.c_str());
        }
        if (sp.size == (5LL << 30)) {
            EXPECT_TRUE(e->flags & FLAG_SIZE64);
        }
        if (entry_is_dir(e) && sp.flags & FLAG_DIR_CONTENTS) {
            EXPECT_TRUE(e->flags & FLAG_DIR_CONTENTS);
        }
        // Must match the rule in send_all(): below 28 a regular file without a hard-link key is
        // given one and so comes back flagged as linked.
        bool linked = sp.hl_dev != -1 || (protocol < 28 && entry_is_reg(e));
        EXPECT_EQ((bool)(e->flags & FLAG_HLINKED), linked);
        if (linked) {
            int64_t key = sp.hl_dev != -1 ? sp.hl_ino : 1000 + (int64_t)i;
            // emplace() keeps the number stored by the first member of a group, so each later
            // member is compared with that one.
            auto it = group_of_ino.emplace(key, entry_gnum(e)).first;
            EXPECT_EQ(it->second, entry_gnum(e)) << "members of one inode share a group";
        }
    }
    // Cut to 32 bits both inodes would be 1, and the two groups would merge.
    EXPECT_NE(group_of_ino[0x100000001LL], group_of_ino[0x200000001LL]);
    flist_destroy(fl);
}

// The upper bound is exclusive, so this runs protocols 20 to 31.
INSTANTIATE_TEST_SUITE_P(Protocols, WireRoundTrip, ::testing::Range(20, 32));

// A list may claim sizes up to the largest 63-bit value: the total size of
// the files stops there instead of overflowing, on both sides.
TEST(WireFormat, TotalSizeOfHugeFilesStopsAtTheLargestValue)
{
    reset_flist_world(31);
    setup_entry_layout();
    const int64_t huge = INT64_MAX;
    std::vector<spec_entry> specs = {
        { "a", 0100644, huge, 1500000000, 0, 0, 0, 0, 0, "", -1, 0, 0 },
        { "b", 0100644, huge, 1500000000, 0, 0, 0, 0, 0, "", -1, 0, 0 },
        { "c", 0100644, 7, 1500000000, 0, 0, 0, 0, 0, "", -1, 0, 0 },
    };
    byte_stream s;
    stats.total_size = 0;
    send_all(s.fd(), specs, 0);
    EXPECT_EQ(stats.total_size, huge);
    s.rewind_for_read();
    // Cleared between the two directions: the sender has already brought the total to the limit,
    // so a reader that added nothing would pass unnoticed.
    stats.total_size = 0;
    file_list* fl = recv_all(s.fd());
    ASSERT_EQ(fl->used, 3);
    EXPECT_EQ(entry_size(fl->entries[1]), huge);
    EXPECT_EQ(stats.total_size, huge);
    flist_destroy(fl);
    stats.total_size = 0;
}

TEST(WireFormat, WorkedExampleByteForByte)
{
    reset_flist_world(31);
    setup_entry_layout();
    byte_stream s;
    send_all(s.fd(),
        { { "a", 0100644, 5, 1600000000, 0, 0, 0, 0, 0, "", -1, 0, 0 },
            { "ab", 0100644, 5, 1600000000, 0, 0, 0, 0, 0, "", -1, 0, 0 } },
        0);
    // First entry: flags 18, length 1, 'a', size 00 05 00, time 5F 00 10 5E, mode A4 81 00 00. The
    // time 0x5F5E1000 has its top byte first and the rest low byte first; the mode is 0x81A4.
    // Second entry: flags BA, prefix 1, suffix length 1, 'b', size. Its time and mode repeat and
    // are left out. The last 00 ends the list.
    std::vector<unsigned char> want = { 0x18, 0x01, 0x61, 0x00, 0x05, 0x00, 0x5F, 0x00, 0x10, 0x5E, 0xA4,
        0x81, 0x00, 0x00, 0xBA, 0x01, 0x01, 0x62, 0x00, 0x05, 0x00, 0x00 };
    EXPECT_EQ(s.bytes(), want);
}

// A flags value of 0 would be read as the end of the list, so an entry with no flag to set needs a
// filler bit. Which one depends on the protocol and the file type.
TEST(WireFormat, FlagFillersAndFirstEntryIds)
{
    struct row {
        int protocol;
        spec_entry e;
        std::vector<unsigned char> head; // first bytes of the entry
    };
    const row rows[] = {
        // From 28 a directory whose flags would be 0 is the two bytes 04 00.
        { 29, { "d", 040755, 0, 1, 0, 0, 0, 0, 0, "", -1, 0, 0 }, { 0x04, 0x00, 0x01, 'd' } },
        // Below 28 it takes the wide-name filler: a 4-byte suffix length.
        { 27, { "d", 040755, 0, 1, 0, 0, 0, 0, 0, "", -1, 0, 0 }, { 0x40, 0x01, 0x00, 0x00, 0x00, 'd' } },
        // A regular file whose flags would be 0 carries the top-level filler.
        { 30, { "f", 0100644, 0, 1, 0, 0, 0, 0, 0, "", -1, 0, 0 }, { 0x01, 0x01, 'f' } },
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.protocol);
        // Reset for each row: after an earlier entry, repeated fields would set flags and no
        // filler would be needed.
        reset_flist_world(r.protocol);
        // Owners and groups kept: the first entry sends both, so nothing in
        // its flags is set unless a filler is added.
        preserve_owner = preserve_group = 1;
        numeric_ids = 1;
        setup_entry_layout();
        byte_stream s;
        send_all(s.fd(), { r.e }, 0);
        std::vector<unsigned char> b = s.bytes();
        // Stops the test before the range below could run past the end of a short stream.
        ASSERT_GE(b.size(), r.head.size());
        EXPECT_EQ(std::vector<unsigned char>(b.begin(), b.begin() + (long)r.head.size()), r.head);
    }
}

TEST(WireFormat, FirstEntryAlwaysCarriesUidAndGidEvenWhenZero)
{
    reset_flist_world(31);
    preserve_owner = preserve_group = 1;
    numeric_ids = 1;
    setup_entry_layout();
    byte_stream s;
    send_all(s.fd(), { { "a", 0100644, 0, 0, 0, 0, 0, 0, 0, "", -1, 0, 0 } }, 0);
    std::vector<unsigned char> b = s.bytes();
    // flags without the two repeated-id bits, then name, size, time, mode, uid 0, gid 0, end.
    EXPECT_EQ(b[0] & (WF_UID_REPEATED | WF_GID_REPEATED), 0);
    // Counted from the end: the last byte closes the list, the gid is before it and the uid before
    // that, one byte each.
    EXPECT_EQ(b[b.size() - 3], 0x00);
    EXPECT_EQ(b[b.size() - 2], 0x00);
}

TEST(WireFormat, SocketCarriesMinorZeroAtThirtyAndNothingAtThirtyOne)
{
    for (int protocol : { 30, 31 }) {
        reset_flist_world(protocol);
        preserve_specials = 1;
        byte_stream s;
        send_all(s.fd(), { { "s", 0140755, 0, 1, 0, 0, 0, 0, 0, "", -1, 0, 0 } }, 0);
        std::vector<unsigned char> b = s.bytes();
        // flags l2 name size(3) time(4) mode(4) [minor] end; at 30 the
        // repeated-major bit needs the second flags byte.
        EXPECT_EQ(b.size(), protocol == 30 ? 2u + 1 + 1 + 3 + 4 + 4 + 1 + 1 : 1u + 1 + 1 + 3 + 4 + 4 + 1)
            << protocol;
        if (protocol == 30) {
            EXPECT_TRUE(b[1] & (WF_MAJOR_REPEATED >> 8));
        }
    }
}

TEST(WireFormat, FollowerInTheSameListIsOnlyFlagsNameAndIndex)
{
    reset_flist_world(31);
    preserve_hard_links = 1;
    // Needed before sending, so that the second file finds the first by device 3 and inode 5.
    create_hlink_tables();
    byte_stream s;
    send_all(s.fd(),
        { { "x", 0100644, 9, 77, 0, 0, 0, 0, 0, "", 3, 5, 0 },
            { "y", 0100644, 9, 77, 0, 0, 0, 0, 0, "", 3, 5, 0 } },
        1);
    std::vector<unsigned char> b = s.bytes();
    // Second entry: u16 flags, l2, 'y', varint index 1, then the end byte.
    std::vector<unsigned char> tail(b.end() - 6, b.end());
    // 9E 02 is the flags value 0x029E, low byte first. The list starts at 1, so the leader "x" has
    // index 1. Size, time and mode are missing because the leader in the same list already gave
    // them.
    EXPECT_EQ(tail, (std::vector<unsigned char> { 0x9E, 0x02, 0x01, 'y', 0x01, 0x00 }));
}

TEST(WireFormat, DenseDeviceInodeNumbersBelowTwentySix)
{
    // Two files whose inodes share their low 32 bits must stay two groups.
    reset_flist_world(25);
    preserve_hard_links = 1;
    byte_stream s;
    // Cut to 32 bits all three inodes would be 5 on the same device, so "q" would wrongly join the
    // other two.
    send_all(s.fd(),
        { { "p", 0100644, 1, 1, 0, 0, 0, 0, 0, "", 1, 0x100000005LL, 0 },
            { "q", 0100644, 1, 1, 0, 0, 0, 0, 0, "", 1, 0x200000005LL, 0 },
            { "r", 0100644, 1, 1, 0, 0, 0, 0, 0, "", 1, 0x100000005LL, 0 } },
        0);
    s.rewind_for_read();
    file_list* fl = recv_all(s.fd());
    ASSERT_EQ(fl->used, 3);
    EXPECT_NE(entry_gnum(fl->entries[0]), entry_gnum(fl->entries[1]));
    EXPECT_EQ(entry_gnum(fl->entries[0]), entry_gnum(fl->entries[2]));
    flist_destroy(fl);
}

// From protocol 30 a time travels as its whole 64-bit value, also from 2^31
// on (where a sender with 32-bit times would send it wrapped negative); below
// 30 only its low 32 bits travel, read back as a signed number.
TEST(WireFormat, TimesAfter2038StayWholeFromThirty)
{
    const struct {
        int protocol;
        int64_t sent, received;
    } cases[] = {
        { 31, 4102444800LL, 4102444800LL },
        { 30, 2147483648LL, 2147483648LL },
        { 30, 2147483647LL, 2147483647LL },
        { 30, -1LL, -1LL },
        { 29, 2147483647LL, 2147483647LL },
        { 29, 2147483648LL, -2147483648LL },
        { 29, 4102444800LL, 4102444800LL - 4294967296LL },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.protocol) + " " + std::to_string(c.sent));
        // A fresh state for each case, so a time is not packed against the one sent before it.
        reset_flist_world(c.protocol);
        byte_stream s;
        send_all(s.fd(), { { "t", 0100644, 1, c.sent, 0, 0, 0, 0, 0, "", -1, 0, 0 } }, 0);
        s.rewind_for_read();
        file_list* fl = recv_all(s.fd());
        EXPECT_EQ(fl->entries[0]->modtime, c.received);
        flist_destroy(fl);
    }
}

TEST(WireFormat, CompressionStateContinuesAcrossLists)
{
    reset_flist_world(31);
    byte_stream s;
    send_all(s.fd(), { { "dir/a", 0100644, 1, 5, 0, 0, 0, 0, 0, "", -1, 0, 0 } }, 1);
    send_all(s.fd(), { { "dir/b", 0100644, 1, 5, 0, 0, 0, 0, 0, "", -1, 0, 0 } }, 3);
    std::vector<unsigned char> b = s.bytes();
    // The second list's entry shares "dir/" with the first list's entry.
    std::vector<unsigned char> second(b.end() - 8, b.end());
    // Flags BA, prefix length 4 for "dir/", suffix length 1, 'b', size 1 in three bytes, end byte.
    // Time and mode equal those of the first list's entry and are left out.
    EXPECT_EQ(second, (std::vector<unsigned char> { 0xBA, 0x04, 0x01, 'b', 0x00, 0x01, 0x00, 0x00 }));
    s.rewind_for_read();
    // The lists must be read in the order they were sent: the second holds just "b" and takes
    // "dir/" from the last name of the first.
    file_list* l1 = recv_all(s.fd());
    file_list* l2 = recv_all(s.fd());
    EXPECT_STREQ(entry_full_name(l2->entries[0], nullptr), "dir/b");
    flist_destroy(l2);
    flist_destroy(l1);
}

} // namespace
