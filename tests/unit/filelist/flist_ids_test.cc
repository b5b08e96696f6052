#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>

#include "filelist/flist_xfer.h"
#include "flist_test_util.h"
#include "runtime/exit.h"
#include "runtime/paths.h"

namespace {

TEST(IdNames, NamesLongerThanTheLengthByteTravelAsUnknown)
{
    std::string n255(255, 'u'), n256(256, 'u');
    EXPECT_EQ(wire_name_or_null(n255.c_str()), n255.c_str());
    EXPECT_EQ(wire_name_or_null(n256.c_str()), nullptr);
    EXPECT_EQ(wire_name_or_null(""), nullptr);
    EXPECT_EQ(wire_name_or_null(nullptr), nullptr);
}

TEST(IdNames, EmptyListsAreEachEndedByIdZero)
{
    for (int protocol : { 29, 30 }) {
        reset_flist_world(protocol);
        preserve_owner = preserve_group = 1;
        // Id 0 is never named, so only the two end markers travel.
        EXPECT_EQ(remember_uid_name(0), nullptr);
        EXPECT_EQ(remember_gid_name(0), nullptr);
        byte_stream s;
        send_id_name_lists(s.fd());
        std::vector<unsigned char> want(protocol >= 30 ? 2 : 8, 0);
        EXPECT_EQ(s.bytes(), want) << protocol;
    }
}

TEST(IdNames, KnownNameTravelsOnceAndMapsBack)
{
    reset_flist_world(31);
    preserve_owner = 1;
    struct passwd* pw = getpwnam("nobody");
    if (!pw)
        GTEST_SKIP() << "no user nobody";
    const char* name = remember_uid_name(pw->pw_uid);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "nobody");
    EXPECT_EQ(remember_uid_name(pw->pw_uid), nullptr) << "sent only the first time";
    byte_stream s;
    send_id_name_lists(s.fd());
    s.rewind_for_read();
    reset_id_lists();
    recv_id_name_lists(s.fd(), nullptr);
    EXPECT_EQ(map_uid(pw->pw_uid), pw->pw_uid);
}

// A crafted sender names ids more than once, or more of them than it listed
// files: a repeated name replaces the id's mapping in its one entry (the
// list does not grow with it), and a list longer than the file list ends the
// run.
TEST(IdNames, RepeatedAndSurplusNamesFromTheSender)
{
    struct passwd* pw = getpwnam("nobody");
    if (!pw || pw->pw_uid == 77)
        GTEST_SKIP() << "no user nobody";
    const uid_t nobody = pw->pw_uid;
    reset_flist_world(30);
    preserve_owner = 1;
    byte_stream s;
    // id 77 "root", id 77 "nobody", end; then the group list's end.
    s.put({ 77, 4, 'r', 'o', 'o', 't', 77, 6, 'n', 'o', 'b', 'o', 'd', 'y', 0 });
    // The lists' entries themselves do not matter here (none is active).
    file_entry* none[3] = {};
    file_list two {};
    two.entries = none;
    two.used = 2;
    recv_id_name_lists(s.fd(), &two);
    EXPECT_EQ(map_uid(77), nobody);
    // One entry holds the id: listed again, it goes out once.
    byte_stream out;
    send_id_name_lists(out.fd());
    std::vector<unsigned char> once = { 77, 6, 'n', 'o', 'b', 'o', 'd', 'y', 0 };
    EXPECT_EQ(out.bytes(), once);
    reset_id_lists();

    const struct {
        int files;
        bool refused;
    } cases[] = { { 3, false }, { 2, true }, { 0, true } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.files);
        byte_stream three;
        three.put({ 71, 1, 'a', 72, 1, 'b', 73, 1, 'c', 0 });
        file_list fl {};
        fl.entries = none;
        fl.used = c.files;
        if (c.refused) {
            EXPECT_EXIT(recv_id_name_lists(three.fd(), &fl), ::testing::ExitedWithCode(EXIT_PROTOCOL_STREAM),
                "more user names than files from sender");
        } else {
            recv_id_name_lists(three.fd(), &fl);
            EXPECT_EQ(map_uid(73), 73u);
        }
        reset_id_lists();
    }
}

// A receiver that is not the super-user cannot give a file a group it is not
// in: such groups are marked and their entries keep the group a new file gets.
TEST(IdNames, GroupsTheProcessIsNotInAreMarked)
{
    const gid_t saved_gid = my_gid;
    const gid_t own = 4000001, foreign = 4000002;
    const struct {
        int root;
        gid_t gid;
        bool marked;
    } cases[] = {
        { 0, own, false }, // the process's own group counts even when getgroups omits it
        { 0, foreign, true },
        { 1, foreign, false }, // the super-user may set any group
    };
    for (const auto& c : cases) {
        for (bool by_name : { false, true }) {
            SCOPED_TRACE(std::to_string(c.gid) + (by_name ? " named" : " unnamed"));
            reset_flist_world(31);
            my_gid = own;
            am_root = c.root;
            EXPECT_EQ(is_in_group(c.gid), c.gid == own ? 1 : 0);
            uint16_t flags = 0;
            if (by_name) {
                // A name unknown here keeps the id.
                byte_stream s;
                s.put({ 5, 'n', 'o', 'n', 'e', 'x' });
                s.rewind_for_read();
                EXPECT_EQ(recv_group_name(s.fd(), c.gid, &flags), c.gid);
            } else {
                EXPECT_EQ(map_gid(c.gid, &flags), c.gid);
            }
            EXPECT_EQ((flags & FLAG_NO_GROUP) != 0, c.marked);
            // The entry that was added answers the same the next time.
            flags = 0;
            map_gid(c.gid, &flags);
            EXPECT_EQ((flags & FLAG_NO_GROUP) != 0, c.marked);
        }
    }
    my_gid = saved_gid;
    reset_id_lists();
}

// The lists carry the ids newest first, each with its name, then id 0; an
// id without a name is left out.
TEST(IdNames, ListsGoOutNewestFirst)
{
    // The lookups share one result buffer: each id is taken at once.
    uint32_t uids[2] = {}, gids[2] = {};
    const char* names[2] = { "daemon", "bin" };
    for (int i = 0; i < 2; i++) {
        if (struct passwd* pw = getpwnam(names[i]))
            uids[i] = pw->pw_uid;
        if (struct group* gr = getgrnam(names[i]))
            gids[i] = gr->gr_gid;
    }
    if (!uids[0] || !uids[1] || !gids[0] || !gids[1])
        GTEST_SKIP() << "no users and groups daemon and bin";
    // An id that no user or group has.
    uint32_t unnamed = 3999999;
    ASSERT_EQ(getpwuid(unnamed), nullptr);
    ASSERT_EQ(getgrgid(unnamed), nullptr);
    auto record = [](int protocol, uint32_t id, const char* name) {
        std::vector<unsigned char> v;
        if (protocol >= 30) {
            byte_stream s;
            write_varint(s.fd(), (int32_t)id);
            v = s.bytes();
        } else {
            for (int k = 0; k < 4; k++)
                v.push_back((unsigned char)(id >> (8 * k)));
        }
        v.push_back((unsigned char)strlen(name));
        v.insert(v.end(), name, name + strlen(name));
        return v;
    };
    for (int protocol : { 29, 31 }) {
        SCOPED_TRACE(protocol);
        reset_flist_world(protocol);
        preserve_owner = preserve_group = 1;
        remember_uid_name(uids[0]);
        remember_uid_name(unnamed);
        remember_uid_name(uids[1]);
        remember_gid_name(gids[0]);
        remember_gid_name(unnamed);
        remember_gid_name(gids[1]);
        std::vector<unsigned char> want, end(protocol >= 30 ? 1 : 4, 0);
        for (auto part : { record(protocol, uids[1], "bin"), record(protocol, uids[0], "daemon"), end,
                 record(protocol, gids[1], "bin"), record(protocol, gids[0], "daemon"), end })
            want.insert(want.end(), part.begin(), part.end());
        byte_stream s;
        send_id_name_lists(s.fd());
        EXPECT_EQ(s.bytes(), want);
    }
}

TEST(FilesFrom, LocalNameListWithCommentsAndADirectoryArgument)
{
    char tmpl[] = "/tmp/flist_ffXXXXXX";
    std::string root = mkdtemp(tmpl);
    mkdir((root + "/base").c_str(), 0755);
    mkdir((root + "/base/d").c_str(), 0755);
    close(open((root + "/base/d/f").c_str(), O_CREAT | O_WRONLY, 0644));
    close(open((root + "/base/g").c_str(), O_CREAT | O_WRONLY, 0644));
    std::string list = root + "/names";
    FILE* fp = fopen(list.c_str(), "w");
    fputs("# a comment\nd/f\n\ng\n", fp);
    fclose(fp);
    byte_stream wire;
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        reset_flist_world(31);
        reset_flist_xfer_state();
        reset_current_dir();
        am_sender = 1;
        relative_paths = 1;
        files_from = strdup(list.c_str());
        files_from_fd = open(list.c_str(), O_RDONLY);
        std::string base = root + "/base";
        char* argv[] = { strdup(base.c_str()) };
        send_file_list(wire.fd(), 1, argv);
        _exit(0);
    }
    int status;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    reset_flist_world(31);
    relative_paths = 1;
    wire.rewind_for_read();
    file_list* fl = recv_file_list(wire.fd(), -1);
    std::vector<std::string> names;
    for (int i = fl->low; i <= fl->high; i++)
        names.push_back(entry_full_name(fl->sorted[i], nullptr));
    // The implied directory d comes with d/f; comments and empty lines are
    // skipped.
    EXPECT_EQ(names, (std::vector<std::string> { "g", "d", "d/f" }));
    reset_flist_state();
    (void)!system(("rm -rf " + root).c_str());
}

} // namespace
