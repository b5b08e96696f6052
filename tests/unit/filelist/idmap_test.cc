// Mapping of a sender's user and group ids to local ones: the map rules, the
// look-up of names, and the handling of what a peer sends.
#include <cstring>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <string>
#include <vector>

#include "flist_test_util.h"
#include "settings/output_words.h"
#include "support/unit_support.h"

namespace {

// System accounts every test machine has (ids 1, 2, 3 and 65534).
bool have_system_accounts()
{
    for (const char* n : { "daemon", "bin", "sys", "nobody" }) {
        struct passwd* pw = getpwnam(n);
        if (!pw || pw->pw_uid != (n[0] == 'n' ? 65534u : n[0] == 'd' ? 1u : n[0] == 'b' ? 2u : 3u))
            return false;
    }
    for (const char* n : { "daemon", "bin", "sys", "nogroup" }) {
        if (!getgrnam(n))
            return false;
    }
    return getpwnam("nosuchuser-zz") == nullptr && getgrnam("nosuchgroup-zz") == nullptr;
}

struct lookup {
    uint32_t id;
    const char* name; // as received, or NULL
    uint32_t mapped;
};

TEST(IdMap, RulesAreTriedInTheOrderWritten)
{
    if (!have_system_accounts())
        GTEST_SKIP() << "needs the users daemon, bin, sys and nobody";
    const uint32_t nogroup = getgrnam("nogroup")->gr_gid;
    const struct {
        const char* map;
        bool users;
        std::vector<lookup> lookups;
    } cases[] = {
        // A range first, then a wildcard for everything else, named or not.
        { "0-99:daemon,*:bin", true,
            { { 0, nullptr, 1 }, { 99, "anyone", 1 }, { 100, "anyone", 2 }, { 5000, nullptr, 2 } } },
        // The same two the other way round: the wildcard takes all.
        { "*:bin,0-99:daemon", true, { { 5, nullptr, 2 }, { 4000000000u, "x", 2 } } },
        // A name rule matches the sender's name, whatever its id; other
        // names map to the local id of the same name, unknown ones keep it.
        { "daemon:sys", true,
            { { 5000, "daemon", 3 }, { 5001, "bin", 2 }, { 5002, "nosuchuser-zz", 5002 },
                { 1, nullptr, 1 } } },
        // An id rule matches the id, whatever its name.
        { "1:sys", true, { { 1, "daemon", 3 }, { 1, nullptr, 3 }, { 2, "bin", 2 } } },
        // Wildcards with "?" and "[...]"; a numeric target.
        { "b?n:sys,[ds]*:123456", true,
            { { 7001, "bin", 3 }, { 7002, "daemon", 123456 }, { 7003, "sys", 123456 },
                { 7004, "nobody", 65534 } } },
        // The widest range and the largest id.
        { "1-4294967295:daemon", true, { { 4294967295u, nullptr, 1 }, { 0, nullptr, 0 } } },
        // A range of one id; a range written backwards matches nothing.
        { "7-7:bin,9-8:sys", true, { { 7, nullptr, 2 }, { 8, nullptr, 8 }, { 9, nullptr, 9 } } },
        // Id 0 gets its entry under the local name of id 0.
        { "root:sys", true, { { 0, nullptr, 3 } } },
        // Groups: names, ranges and numeric targets the same way.
        { "daemon:nogroup,10-20:sys,*:2", false,
            { { 1, "daemon", nogroup }, { 15, nullptr, 3 }, { 21, "x", 2 }, { 0, nullptr, 2 } } },
        // An unknown target drops only its own item.
        { "bin:nosuchuser-zz,bin:sys", true, { { 2, "bin", 3 } } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.map);
        reset_flist_world(31);
        am_root = 1;
        parse_id_map_option(c.map, c.users);
        for (const lookup& l : c.lookups) {
            SCOPED_TRACE(std::to_string(l.id) + " " + (l.name ? l.name : "(no name)"));
            if (l.name) {
                const id_name_entry* e = map_received_id(c.users, l.id, l.name);
                EXPECT_EQ(e->mapped_id, l.mapped);
                EXPECT_STREQ(e->name, l.name);
            }
            // An id that arrives without a name, or was named before, maps the same.
            EXPECT_EQ(c.users ? map_uid(l.id) : map_gid(l.id, nullptr), l.mapped);
        }
    }
    reset_id_lists();
}

TEST(IdMap, BadRulesEndTheRunWithTheirMessage)
{
    const struct {
        const char* map;
        bool users;
        int code;
        const char* message;
    } cases[] = {
        { "daemon", true, 1, "No colon found in --usermap: daemon\n" },
        { "nocolon,1:2", false, 1, "No colon found in --groupmap: nocolon\n" },
        { "daemon:", true, 1, "No name found after colon --usermap: daemon:\n" },
        { "1:2,", true, 1, "No colon found in --usermap: \n" },
        { "1-:2", true, 1, "Invalid number in --usermap: 1-:2\n" },
        { "1-2-3:2", false, 1, "Invalid number in --groupmap: 1-2-3:2\n" },
        { "12a:2", true, 1, "Invalid number in --usermap: 12a:2\n" },
        { "1--2:2", true, 1, "Invalid number in --usermap: 1--2:2\n" },
        { "4294967296:2", true, 1, "Invalid ID number: 4294967296\n" },
        { "1-99999999999:2", true, 1, "Invalid ID number: 99999999999\n" },
        { "1:4294967296", false, 1, "Invalid ID number: 4294967296\n" },
        // Only the item is dropped: the run goes on.
        { "1:nosuchuser-zz", true, 0, "Unknown --usermap name on receiver: nosuchuser-zz\n" },
        { "*:nosuchgroup-zz", false, 0, "Unknown --groupmap name on receiver: nosuchgroup-zz\n" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.map);
        child_result r = run_in_child([&] {
            end_child_without_leak_report();
            reset_flist_world(31);
            parse_id_map_option(c.map, c.users);
        });
        EXPECT_EQ(r.exit_status, c.code);
        // The message, then for an ending run the final error line.
        EXPECT_EQ(r.err.substr(0, strlen(c.message)), c.message) << r.err;
        EXPECT_EQ(r.err.find("syntax or usage error (code 1)") != std::string::npos, c.code == 1) << r.err;
    }
}

TEST(IdMap, IdNumbers)
{
    const struct {
        const char* text;
        bool ok;
        uint32_t id;
    } cases[] = {
        { "0", true, 0 },
        { "007", true, 7 },
        { "4294967295", true, 4294967295u },
        { "4294967296", false, 0 },
        { "18446744073709551617", false, 0 }, // 2^64 + 1 must not wrap to 1
        { "", false, 0 },
        { "-1", false, 0 },
        { "+5", false, 0 },
        { "12a", false, 0 },
        { " 1", false, 0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        child_result r = run_in_child([&] {
            end_child_without_leak_report();
            printf("%u", parse_id_number(c.text));
        });
        if (c.ok) {
            EXPECT_EQ(r.exit_status, 0);
            EXPECT_EQ(r.out, std::to_string(c.id));
        } else {
            EXPECT_EQ(r.exit_status, 1);
            EXPECT_EQ(r.err.rfind("Invalid ID number: " + std::string(c.text) + "\n", 0), 0u) << r.err;
        }
    }
}

// Names through the system database, and numbers where they are allowed.
TEST(IdMap, NamesAndIds)
{
    if (!have_system_accounts())
        GTEST_SKIP() << "needs the users daemon, bin, sys and nobody";
    uint32_t id = 77;
    EXPECT_EQ(user_name_to_uid("daemon", &id, false), 1);
    EXPECT_EQ(id, 1u);
    EXPECT_EQ(user_name_to_uid("1234", &id, true), 1);
    EXPECT_EQ(id, 1234u);
    id = 77;
    EXPECT_EQ(user_name_to_uid("1234", &id, false), 0) << "no user is called 1234";
    EXPECT_EQ(user_name_to_uid("", &id, true), 0);
    EXPECT_EQ(user_name_to_uid(nullptr, &id, true), 0);
    EXPECT_EQ(user_name_to_uid("nosuchuser-zz", &id, true), 0);
    EXPECT_EQ(id, 77u);
    EXPECT_EQ(group_name_to_gid("nogroup", &id, false), 1);
    EXPECT_EQ(id, (uint32_t)getgrnam("nogroup")->gr_gid);
    EXPECT_EQ(group_name_to_gid("nosuchgroup-zz", &id, false), 0);

    char* n = user_name_of_uid(2);
    EXPECT_STREQ(n, "bin");
    free(n);
    n = group_name_of_gid(3);
    EXPECT_STREQ(n, "sys");
    free(n);
    EXPECT_EQ(user_name_of_uid(3999999), nullptr);
    EXPECT_EQ(group_name_of_gid(3999999), nullptr);
}

// What a peer sends as a name is taken as a name only when it is printable
// text; anything else is a name this side cannot know, so the id is kept.
TEST(IdMap, ReceivedNamesWithControlBytesAreUnknown)
{
    if (!have_system_accounts())
        GTEST_SKIP() << "needs the users daemon, bin, sys and nobody";
    const struct {
        std::string name;
        uint32_t mapped;
    } cases[] = {
        { "daemon", 1 }, { std::string("daemon\0xx", 9), 5000 }, // would read as "daemon"
        { "daemon\n", 5000 }, { "\x1b[31mbin", 5000 }, { "bin\x7f", 5000 }, { "", 5000 },
        { std::string(255, 'u'), 5000 }, // the longest a length byte allows
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.name));
        for (bool users : { true, false }) {
            reset_flist_world(30);
            am_root = 1;
            byte_stream s;
            std::string wire = std::string(1, (char)c.name.size()) + c.name;
            std::vector<unsigned char> bytes(wire.begin(), wire.end());
            s.put(bytes);
            uint32_t got = users ? recv_user_name(s.fd(), 5000) : recv_group_name(s.fd(), 5000, nullptr);
            EXPECT_EQ(got, c.mapped) << (users ? "user" : "group");
        }
    }
    reset_id_lists();
}

// Many distinct owners: each is mapped once and found again by its id; a
// name received later for an id replaces what the id maps to.
TEST(IdMap, ManyDistinctIdsEachFoundByItsId)
{
    reset_flist_world(31);
    am_root = 1;
    parse_id_map_option("100000-149999:7", true);
    const uint32_t n = 200000;
    for (uint32_t id = 1; id <= n; id++)
        map_uid(id);
    for (uint32_t id = n; id >= 1; id--)
        ASSERT_EQ(map_uid(id), id >= 100000 && id <= 149999 ? 7u : id) << id;
    if (have_system_accounts()) {
        byte_stream s;
        s.put({ 3, 'b', 'i', 'n' });
        s.rewind_for_read();
        EXPECT_EQ(recv_user_name(s.fd(), 42), 2u);
        EXPECT_EQ(map_uid(43), 43u);
        EXPECT_EQ(map_uid(42), 2u) << "the newest entry of the id";
    }
    reset_id_lists();
}

TEST(IdMap, DebugLinesShowEachMapping)
{
    if (!have_system_accounts())
        GTEST_SKIP() << "needs the users daemon, bin, sys and nobody";
    child_result r = run_in_child([] {
        end_child_without_leak_report();
        reset_flist_world(31);
        am_root = 1;
        debug_levels[DEBUG_OWN] = 2;
        parse_id_map_option("daemon:sys", true);
        map_received_id(true, 5000, "daemon");
        map_uid(6000);
        parse_id_map_option("1:2", false);
        numeric_ids = 1;
        parse_id_map_option("1:2", false);
    });
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out,
        "uid 0(root) maps to 0\n"
        "uid 5000(daemon) maps to 3\n"
        "uid 6000((NULL)) maps to 6000\n"
        "gid 0(root) maps to 0\n"
        "gid 0((NULL)) maps to 0\n");
}

TEST(IdMap, ListUserGroups)
{
    if (!have_system_accounts())
        GTEST_SKIP() << "needs the users daemon, bin, sys and nobody";
    gid_t gids[64];
    int count = 64;
    EXPECT_EQ(list_user_groups(0, gids, &count), nullptr);
    ASSERT_GE(count, 1);
    EXPECT_EQ(gids[0], 0u) << "the primary group first";
    struct passwd* nobody = getpwnam("nobody");
    count = 64;
    gid_t primary = nobody->pw_gid;
    EXPECT_EQ(list_user_groups(nobody->pw_uid, gids, &count), nullptr);
    ASSERT_GE(count, 1);
    EXPECT_EQ(gids[0], primary);
    count = 0;
    EXPECT_STREQ(list_user_groups(0, gids, &count), "getgrouplist failed");
    count = 64;
    EXPECT_STREQ(list_user_groups(3999999, gids, &count), "getpwuid failed");
}

} // namespace
