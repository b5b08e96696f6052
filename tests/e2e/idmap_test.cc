// Owners and groups mapped by the receiving side: the --usermap, --groupmap
// and --chown rules, and --numeric-ids, on a local copy, a push and a pull, at
// every protocol with and without incremental lists.
#include <grp.h>
#include <gtest/gtest.h>
#include <map>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "harness.h"

namespace {

// Runs the program on a small tree whose entries have known numeric owners, then compares the
// owners found in the destination with an expected table. The table source_owners drives both
// ends: give_owners applies it to the source, owners_of reads the same names back from a
// destination, and with and all derive the expected result from a copy of it. direction_args turns
// one pair of paths into the arguments of a local copy, a push or a pull, so a table of cases can
// run each way. Tests that set owners need root and are skipped otherwise, and each run gets a
// destination of its own.
struct owner {
    uint32_t uid, gid;
    bool operator==(const owner& o) const { return uid == o.uid && gid == o.gid; }
};

// Lets a failed EXPECT_EQ on owners print readable uid:gid pairs instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const owner& o)
{
    return os << o.uid << ":" << o.gid;
}

using owners = std::map<std::string, owner>;

const uint32_t unnamed = 3999999; // an id no user or group has

// The system accounts the fixture is owned by: daemon (1), bin (2), sys (3),
// root (0), nobody and nogroup.
bool have_accounts(uint32_t& nobody, uint32_t& nogroup)
{
    // The rules in the cases use these names while the expected tables use the numbers, so both
    // must agree in the user and the group database. For example, "bin:sys" is expected to turn 2
    // into 3.
    const struct {
        const char* name;
        uint32_t id;
    } want[] = { { "daemon", 1 }, { "bin", 2 }, { "sys", 3 } };
    for (const auto& w : want) {
        struct passwd* pw = getpwnam(w.name);
        struct group* gr = getgrnam(w.name);
        if (!pw || pw->pw_uid != w.id || !gr || gr->gr_gid != w.id)
            return false;
    }
    struct passwd* pw = getpwnam("nobody");
    struct group* gr = getgrnam("nogroup");
    // The unnamed id must really have no name here, or the cases that tell named ids from unnamed
    // ones would prove nothing.
    if (!pw || !gr || getpwuid(unnamed) || getgrgid(unnamed))
        return false;
    // These two numbers differ between systems, so they are handed to the caller, and only on
    // success.
    nobody = pw->pw_uid;
    nogroup = gr->gr_gid;
    return true;
}

const char* const tree
    = "f a one\nf b two\nf sub/c three\nf d four\nl l a\n"
      "m a 0640\nm b 0604\nm sub 0755\n"
      "t a 1600000000\nt b 1600000100\nt sub/c 1600000200\nt d 1600000300\nt sub 1600000400\n";

// Keys are paths below the root of a tree. The link has different user and group ids, 2 and 1, so
// a mix-up of the two shows.
const owners source_owners = {
    { "a", { 1, 1 } },
    { "b", { 2, 2 } },
    { "sub", { 3, 3 } },
    { "sub/c", { 0, 0 } },
    { "d", { unnamed, unnamed } },
    { "l", { 2, 1 } },
};

// Uses lchown because l points to a: a call that followed the link would leave a owned by 2:1 and
// the link unchanged. A failed ASSERT_EQ returns only from this function, not from the test that
// called it.
void give_owners(const std::string& root)
{
    for (const auto& [name, o] : source_owners)
        ASSERT_EQ(lchown((root + "/" + name).c_str(), o.uid, o.gid), 0) << name;
}

// The fixture inside d, owned as source_owners says; returns its path.
std::string owned_source(const scratch_dir& d)
{
    const std::string src = d.path + "/src";
    make_tree(src, tree);
    // Owners come after the tree because the paths must exist by then; changing them leaves the
    // modification times alone.
    give_owners(src);
    return src;
}

owners owners_of(const std::string& root)
{
    owners got;
    for (const auto& [name, o] : source_owners) {
        struct stat st { };
        // An entry that is missing is left out of the result, so the comparison fails on the
        // absent key. lstat reports the link's own owner, not that of its target.
        if (lstat((root + "/" + name).c_str(), &st) == 0)
            got[name] = { st.st_uid, st.st_gid };
    }
    return got;
}

// The fixture's owners with some users and groups changed.
owners with(std::map<uint32_t, uint32_t> uids, std::map<uint32_t, uint32_t> gids)
{
    owners o = source_owners;
    for (auto& [name, ow] : o) {
        // The count check matters, since indexing an absent id would insert 0 and turn the owner
        // into root. Each id is replaced once, from its original value: with 0 to 3 and 3 to
        // nobody, an entry of user 0 ends as 3.
        if (uids.count(ow.uid))
            ow.uid = uids[ow.uid];
        if (gids.count(ow.gid))
            ow.gid = gids[ow.gid];
    }
    return o;
}

owners all(uint32_t uid, uint32_t gid)
{
    owners o = source_owners;
    for (auto& [name, ow] : o)
        ow = { uid, gid };
    return o;
}

// The slash after src copies the contents, so entries land at dst/a and not dst/src/a, where
// owners_of would miss them. The "host:" prefix marks the remote side: the destination in a push,
// the source in a pull.
std::vector<std::string> direction_args(
    const std::string& direction, const std::string& rsh, const std::string& src, const std::string& dst)
{
    const std::string zpath = "--zelbo-path=" + std::string(zelbo_binary());
    if (direction == "local")
        return { src + "/", dst };
    if (direction == "push")
        return { "-e", rsh, zpath, src + "/", "host:" + dst };
    return { "-e", rsh, zpath, "host:" + src + "/", dst };
}

TEST(IdMapping, RulesOnEveryPathAndProtocol)
{
    uint32_t nobody = 0, nogroup = 0;
    if (geteuid() != 0 || !have_accounts(nobody, nogroup))
        GTEST_SKIP() << "needs root and the accounts daemon, bin, sys, nobody and nogroup";
    scratch_dir d;
    const std::string src = owned_source(d);
    const std::string rsh = write_stand_in_rsh(d);

    // Ten cases, six protocol settings and three directions make 180 runs. In "0-1:sys,*:nobody"
    // the earlier item wins, so users 0 and 1 become 3 while 2, 3 and the unnamed id become
    // nobody. In the case without -o, users end as 0 because root creates the files.
    const struct {
        const char* what;
        std::vector<std::string> opts;
        owners want;
        const char* err; // a message expected in the output, or ""
    } cases[] = {
        { "names map to the same local ids", { "-a" }, source_owners, "" },
        // A range first, then a wildcard for every other id, named or not.
        { "usermap range then wildcard", { "-a", "--usermap=0-1:sys,*:nobody" },
            with({ { 0, 3 }, { 1, 3 }, { 2, nobody }, { 3, nobody }, { unnamed, nobody } }, {}), "" },
        { "groupmap name and id", { "-a", "--groupmap=daemon:nogroup,2:sys" },
            with({}, { { 1, nogroup }, { 2, 3 } }), "" },
        { "chown user and group", { "-a", "--chown=bin:nogroup" }, all(2, nogroup), "" },
        { "chown group only", { "-a", "--chown=:daemon" },
            with({}, { { 0, 1 }, { 2, 1 }, { 3, 1 }, { unnamed, 1 } }), "" },
        { "chown by number", { "-a", "--chown=12345:54321" }, all(12345, 54321), "" },
        // Without names on the wire, a rule by name has nothing to match.
        { "numeric ids with a map", { "-a", "--numeric-ids", "--usermap=daemon:sys,2:sys" },
            with({ { 2, 3 } }, {}), "" },
        { "numeric ids", { "-a", "--numeric-ids" }, source_owners, "" },
        // Owners are set only when they are kept.
        { "usermap without -o", { "-rlptgD", "--usermap=*:nobody" },
            with({ { 1, 0 }, { 2, 0 }, { 3, 0 }, { unnamed, 0 } }, {}), "" },
        // An unknown local name drops only its own item.
        { "unknown target", { "-a", "--usermap=daemon:nosuchuser-zz,bin:sys" }, with({ { 2, 3 } }, {}),
            "Unknown --usermap name on receiver: nosuchuser-zz\n" },
    };
    const struct {
        const char* what;
        // Kept as a number beside the options so that the expected exit code can be worked out
        // from it.
        int version;
        std::vector<std::string> opts;
    } protocols[] = {
        { "31", 31, {} },
        { "31 without incremental lists", 31, { "--no-inc-recursive" } },
        { "30", 30, { "--protocol=30" } },
        { "30 without incremental lists", 30, { "--protocol=30", "--no-inc-recursive" } },
        { "29", 29, { "--protocol=29" } },
        { "28", 28, { "--protocol=28" } },
    };
    // Counts across all three loops, so no run finds files or owners left by an earlier one.
    int n = 0;
    for (const auto& c : cases) {
        for (const auto& p : protocols) {
            for (const char* direction : { "local", "push", "pull" }) {
                SCOPED_TRACE(std::string(c.what) + ", protocol " + p.what + ", " + direction);
                const std::string dst = d.path + "/dst" + std::to_string(n++);
                std::vector<std::string> args = c.opts;
                args.insert(args.end(), p.opts.begin(), p.opts.end());
                for (const std::string& w : direction_args(direction, rsh, src, dst))
                    args.push_back(w);
                run_result r = run_zelbo(args);
                // Below protocol 30 an error line of a server reaches the
                // client as an error about a file, which ends the run with 23.
                bool old_server_error = *c.err && p.version < 30 && std::string(direction) != "pull";
                // Only the "unknown target" case has a message, so 23 is expected in four runs:
                // protocols 29 and 28, each as a local copy and a push.
                EXPECT_EQ(r.code, old_server_error ? 23 : 0) << r.err;
                if (*c.err)
                    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
                else
                    EXPECT_EQ(r.err, "");
                // Owners are left out of this comparison because most cases change them on
                // purpose; the next check covers them.
                EXPECT_EQ(compare_trees(src, dst, TREE_CONTENT | TREE_MODE | TREE_MTIME), "");
                EXPECT_EQ(owners_of(dst), c.want);
            }
        }
    }
}

// Bad map text ends the run on the receiving side with its message and code 1,
// before any file is written.
TEST(IdMapping, BadRulesEndTheRun)
{
    // Root is not needed, as the fixture keeps its creator's owners and each run must stop before
    // it sets any.
    uint32_t nobody = 0, nogroup = 0;
    if (!have_accounts(nobody, nogroup))
        GTEST_SKIP() << "needs the accounts daemon, bin, sys, nobody and nogroup";
    scratch_dir d;
    const std::string src = d.path + "/src";
    make_tree(src, tree);
    const std::string rsh = write_stand_in_rsh(d);
    // One bad item is enough to end the run: in "1:2,daemon:" the first item is well formed, and
    // the message quotes only the second. 99999999999 does not fit in a 32-bit id.
    const struct {
        const char* opt;
        const char* message;
    } cases[] = {
        { "--usermap=daemon", "No colon found in --usermap: daemon\n" },
        { "--groupmap=1:2,daemon:", "No name found after colon --groupmap: daemon:\n" },
        { "--usermap=1-2-3:bin", "Invalid number in --usermap: 1-2-3:bin\n" },
        { "--chown=99999999999", "Invalid ID number: 99999999999\n" },
    };
    int n = 0;
    for (const auto& c : cases) {
        for (const char* direction : { "local", "push", "pull" }) {
            SCOPED_TRACE(std::string(c.opt) + ", " + direction);
            const std::string dst = d.path + "/dst" + std::to_string(n++);
            std::vector<std::string> args = { "-a", c.opt };
            for (const std::string& w : direction_args(direction, rsh, src, dst))
                args.push_back(w);
            run_result r = run_zelbo(args);
            EXPECT_EQ(r.code, 1) << r.err;
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
            EXPECT_FALSE(exists(dst + "/a"));
        }
    }
}

// A receiving side that is not the super-user sets no owners, whatever the
// user map says, and gives a file a mapped group only when it belongs to it.
TEST(IdMapping, NonRootReceiver)
{
    uint32_t nobody = 0, nogroup = 0;
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0 || !have_accounts(nobody, nogroup))
        GTEST_SKIP() << "needs root, setpriv and the accounts daemon, bin, sys, nobody and nogroup";
    scratch_dir d;
    // The program runs as nobody below and has to create its destination in this directory, which
    // root owns.
    chmod(d.path.c_str(), 0777);
    const std::string src = owned_source(d);
    const std::string rsh = write_stand_in_rsh(d);
    // In "some of each" only b has group 2, which maps to daemon, a group the process is in. The
    // other entries map to sys, which it is not in, so they keep nogroup, the group of the process
    // that made them.
    const struct {
        const char* what;
        std::vector<std::string> opts;
        owners want;
    } cases[] = {
        { "a group it is in", { "--groupmap=*:daemon", "--usermap=*:bin" }, all(nobody, 1) },
        { "a group it is not in", { "--chown=bin:sys" }, all(nobody, nogroup) },
        // Only the files whose mapped group it belongs to get it.
        { "some of each", { "--groupmap=bin:daemon,*:sys" },
            with({ { 0, nobody }, { 1, nobody }, { 2, nobody }, { 3, nobody }, { unnamed, nobody } },
                { { 0, nogroup }, { 1, nogroup }, { 2, 1 }, { 3, nogroup }, { unnamed, nogroup } }) },
    };
    int n = 0;
    for (const auto& c : cases) {
        for (const char* direction : { "local", "push", "pull" }) {
            SCOPED_TRACE(std::string(c.what) + ", " + direction);
            const std::string dst = d.path + "/dst" + std::to_string(n++);
            // The first word is the time limit in seconds for timeout. The extra group daemon is
            // the one the mappings can reach, and it also lets the sending side read a, which has
            // mode 0640 and group 1.
            std::vector<std::string> words = { "60", "/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup",
                "--groups=daemon", zelbo_binary(), "-a" };
            words.insert(words.end(), c.opts.begin(), c.opts.end());
            for (const std::string& w : direction_args(direction, rsh, src, dst))
                words.push_back(w);
            run_result r = run_program("/usr/bin/timeout", words);
            EXPECT_EQ(r.code, 0) << r.err;
            // Owners and groups that cannot be set are passed over without a message or an error
            // code.
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(compare_trees(src, dst, TREE_CONTENT | TREE_MODE | TREE_MTIME), "");
            EXPECT_EQ(owners_of(dst), c.want);
        }
    }
}

TEST(IdMapping, PullOverOpenSsh)
{
    uint32_t nobody = 0, nogroup = 0;
    if (geteuid() != 0 || !have_accounts(nobody, nogroup))
        GTEST_SKIP() << "needs root and the accounts daemon, bin, sys, nobody and nogroup";
    ssh_server sshd;
    if (!sshd.start())
        GTEST_SKIP() << "sshd not available";
    scratch_dir d;
    const std::string src = owned_source(d), dst = d.path + "/dst";
    // User and group maps work together here: a goes from 1:1 to 3:nogroup, l from 2:1 to
    // nobody:nogroup, and sub/c from 0:0 to 3:0, as no group rule matches 0.
    run_result r = run_zelbo({ "-a", "--usermap=0-1:sys,*:nobody", "--groupmap=daemon:nogroup", "-e",
        sshd.rsh(), "--zelbo-path=" + std::string(zelbo_binary()), "127.0.0.1:" + src + "/", dst });
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(compare_trees(src, dst, TREE_CONTENT | TREE_MODE | TREE_MTIME), "");
    EXPECT_EQ(owners_of(dst),
        with({ { 0, 3 }, { 1, 3 }, { 2, nobody }, { 3, nobody }, { unnamed, nobody } }, { { 1, nogroup } }));
}

} // namespace
