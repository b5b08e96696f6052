// The rule exchange: which rules each side sends and keeps, their bytes at
// each protocol, the refusals, and what a server accepts from the peer.
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "filter/filter.h"
#include "filter/merge.h"
#include "filter/rule_wire.h"
#include "filter_test_util.h"
#include "protocol/protocol_test_util.h"
#include "runtime/log.h"
#include "runtime/paths.h"
#include "settings/option_settings.h"
#include "settings/protocol_state.h"
#include "settings/roles.h"

using namespace filter_test;

namespace {

// The records of a rule stream as "text|text|END"; "" for no bytes at all.
std::string decode_records(const std::string& bytes)
{
    std::string s;
    size_t at = 0;
    while (at + 4 <= bytes.size()) {
        uint32_t len = (uint8_t)bytes[at] | (uint8_t)bytes[at + 1] << 8 | (uint8_t)bytes[at + 2] << 16
            | (uint32_t)(uint8_t)bytes[at + 3] << 24;
        at += 4;
        if (!s.empty())
            s += "|";
        if (len == 0) {
            s += "END";
            continue;
        }
        s += bytes.substr(at, len);
        at += len;
    }
    if (at != bytes.size())
        s += "|(trailing bytes)";
    return s;
}

std::string record(const std::string& text)
{
    std::string b;
    uint32_t n = (uint32_t)text.size();
    for (int i = 0; i < 4; i++)
        b += (char)(n >> (8 * i) & 0xff);
    return b + text;
}

std::string end_record()
{
    return std::string(4, '\0');
}

enum { PULL = 0, PUSH = 1 };

struct send_case {
    std::vector<const char*> rules; // --filter texts, in order
    int protocol;
    int client_sends;
    int deletion; // 0 none, 1 --delete, 2 --delete-excluded
    int cvs;
    const char* sent; // decode_records of what went out
    const char* kept; // the client's main list afterwards
};

// Runs the client's side in a child (the too-modern refusal ends it) with an
// empty HOME and no CVSIGNORE; the child prints what it sent and kept.
child_result run_client_side(const send_case& c)
{
    return run_in_child([&] {
        fresh_filter_state();
        setenv("HOME", "/nonexistent", 1);
        unsetenv("CVSIGNORE");
        protocol_version = c.protocol;
        am_sender = c.client_sends;
        delete_mode = c.deletion > 0;
        delete_excluded = c.deletion > 1;
        cvs_exclude = c.cvs;
        for (const char* text : c.rules)
            parse_filter_str(&filter_rules, text, template_rule(0), 0);
        capture_pipe out;
        send_filter_rules(out.wfd);
        out.close_write();
        printf("%s\n%s\n", decode_records(out.drain()).c_str(), describe(&filter_rules).c_str());
    });
}

TEST(RuleWire, WhatTheClientSendsAndKeeps)
{
    const send_case cases[] = {
        // Plain rules travel as written; a pull always sends its rules.
        { { "- foo/", "+ *.c", ":n- .ex" }, 31, PULL, 0, 0, "- foo/|+ *.c|:n- .ex|END",
            "- foo/|+ *.c|:n- .ex" },
        // Old peers: bare excludes, no side letters.
        { { "- foo", "- - x", "+ foo", "-s foo" }, 28, PULL, 0, 0, "foo|- - x|+ foo|foo|END",
            "- foo|- - x|+ foo" },
        { { "- foo", "-r bar" }, 28, PULL, 0, 0, "foo|END", "- foo|-r bar" },
        // Perishable rules: dropped "p" when the receiver sends them to an
        // older peer, kept from protocol 30.
        { { "-p foo" }, 29, PULL, 0, 0, "- foo|END", "-p foo" },
        { { "-p foo" }, 30, PUSH, 1, 0, "-p foo|END", "-p foo" },
        // The side split: each side keeps its own rules and sends the peer's.
        { { "hide foo", "protect bar", "- both" }, 31, PULL, 0, 0, "-s foo|- both|END", "-r bar|- both" },
        { { "hide foo", "protect bar", "- both" }, 31, PUSH, 1, 0, "-r bar|- both|END", "-s foo|- both" },
        { { "show a", "risk b", "-sr c" }, 30, PUSH, 1, 0, "+r b|-sr c|END", "+s a|-sr c" },
        // A push without deletion or pruning sends nothing, not even the end.
        { { "hide foo", "protect bar", "- both" }, 31, PUSH, 0, 0, "", "-s foo|- both" },
        // --delete-excluded makes plain rules sending-side; a dir-merge rule
        // with prefixed rules in its files stays on both sides.
        { { "- foo", ": .rules", ":- .ex", "P keep" }, 30, PULL, 2, 0, "-s foo|: .rules|:- .ex|END",
            ": .rules|-r keep" },
        { { "- foo", ": .rules", ":- .ex", "P keep" }, 30, PUSH, 2, 0, ": .rules|-r keep|END",
            "-s foo|: .rules|:- .ex" },
        // The "-C" placeholder goes as it is to a newer sending peer.
        { { "-C" }, 31, PULL, 0, 0, "-C |END", "-C " },
        // --cvs-exclude on a receiving client: nothing of it travels, both
        // rules are added locally after the exchange.
        { {}, 31, PULL, 1, 1, "END", ":C .cvsignore|-C " },
        { {}, 28, PULL, 0, 1, "END", ":C .cvsignore|-C " },
    };
    for (const send_case& c : cases) {
        child_result r = run_client_side(c);
        std::string where = std::string(c.rules.empty() ? "(no rules)" : c.rules[0]) + " at protocol "
            + std::to_string(c.protocol) + (c.client_sends ? " push" : " pull");
        ASSERT_EQ(r.exit_code, 200) << where << "\n" << r.err;
        EXPECT_EQ(r.out, std::string(c.sent) + "\n" + c.kept + "\n") << where;
    }
}

TEST(RuleWire, SendingClientSendsTheCvsRules)
{
    // At 31 ":C" travels and "-C" is expanded into the built-in list (each
    // perishable) and CVSIGNORE's words; at 28 ":C" cannot travel and is
    // added locally, and the list goes in the bare form.
    struct cvs_case {
        int protocol;
        const char* first;
        const char* second;
        const char* last;
        const char* kept;
    };
    const cvs_case cases[] = {
        { 31, ":C .cvsignore", "-p RCS", "- *.tmp", ":C .cvsignore|-C " },
        { 29, ":C .cvsignore", "- RCS", "- *.tmp", ":C .cvsignore|-C " },
        { 28, "RCS", "SCCS", "*.tmp", "-C |:C .cvsignore" },
    };
    for (const cvs_case& c : cases) {
        child_result r = run_in_child([&] {
            fresh_filter_state();
            setenv("HOME", "/nonexistent", 1);
            setenv("CVSIGNORE", "*.tmp", 1);
            protocol_version = c.protocol;
            am_sender = 1;
            delete_mode = 1;
            cvs_exclude = 1;
            capture_pipe out;
            send_filter_rules(out.wfd);
            out.close_write();
            printf("%s\n%s\n", decode_records(out.drain()).c_str(), describe(&filter_rules).c_str());
        });
        ASSERT_EQ(r.exit_code, 200) << r.err;
        std::string sent = r.out.substr(0, r.out.find('\n'));
        std::vector<std::string> recs;
        for (size_t at = 0, bar; at <= sent.size(); at = bar + 1) {
            bar = sent.find('|', at);
            if (bar == std::string::npos)
                bar = sent.size();
            recs.push_back(sent.substr(at, bar - at));
        }
        ASSERT_GE(recs.size(), 4u) << sent;
        EXPECT_EQ(recs[0], c.first) << c.protocol;
        EXPECT_EQ(recs[1], c.second) << c.protocol;
        EXPECT_EQ(recs[recs.size() - 2], c.last) << c.protocol;
        EXPECT_EQ(recs.back(), "END");
        // ":C" (only from 29), 36 built-in words, one CVSIGNORE word, the end.
        EXPECT_EQ(recs.size(), (c.protocol >= 29 ? 1u : 0u) + 36u + 1u + 1u) << sent;
        EXPECT_EQ(r.out.substr(r.out.find('\n') + 1), std::string(c.kept) + "\n") << c.protocol;
    }
}

TEST(RuleWire, RulesThePeerCannotReadEndTheRun)
{
    const send_case cases[] = {
        { { ": .rules" }, 28, PULL, 0, 0, nullptr, nullptr },
        { { "-p foo" }, 29, PUSH, 1, 0, nullptr, nullptr },
        // Checked even when nothing is written: an old peer cannot take a
        // receiving-side rule from a sender under --delete-excluded.
        { { "P foo" }, 28, PUSH, 2, 0, nullptr, nullptr },
    };
    for (const send_case& c : cases) {
        child_result r = run_client_side(c);
        EXPECT_EQ(r.exit_code, 2) << c.rules[0] << " at " << c.protocol << "\n" << r.out;
        EXPECT_NE(r.err.find("filter rules are too modern for remote zelbo.\n"), std::string::npos) << r.err;
    }
}

TEST(RuleWire, LocalCopyPrunesEachSide)
{
    // No bytes travel; the sender drops the receiver's rules and the
    // receiving server (which inherited the list) the sender's.
    for (int sender = 0; sender < 2; sender++) {
        child_result r = run_in_child([&] {
            fresh_filter_state();
            setenv("HOME", "/nonexistent", 1);
            unsetenv("CVSIGNORE");
            local_server = 1;
            am_server = !sender;
            am_sender = sender;
            delete_mode = 1;
            cvs_exclude = 1;
            for (const char* text : { "hide a", "protect b", "- c", ":r .rr" })
                parse_filter_str(&filter_rules, text, template_rule(0), 0);
            capture_pipe out;
            if (sender)
                send_filter_rules(out.wfd);
            else
                recv_rules(-1);
            out.close_write();
            int active = 0;
            for (int i = 0; i < mergelist_cnt; i++)
                active += mergelist_parents[i] != nullptr;
            printf("[%s] %s active=%d\n", out.drain().c_str(), describe(&filter_rules).c_str(), active);
        });
        ASSERT_EQ(r.exit_code, 200) << r.err;
        // The receiver's dir-merge rule is torn down in the sender.
        EXPECT_EQ(r.out,
            sender ? "[] -s a|- c|:C .cvsignore|-C  active=1\n"
                   : "[] -r b|- c|:r .rr|:C .cvsignore|-C  active=2\n");
    }
}

struct recv_case {
    std::string bytes;
    int protocol;
    int exit_code; // 200: read to the end
    const char* kept_or_message;
};

TEST(RuleWire, WhatTheServerAccepts)
{
    const std::string long_rule = "- " + std::string(5117, 'a');
    const recv_case cases[] = {
        { record("- foo/") + record("+ *.c") + record(":n- .ex") + end_record(), 31, 200,
            "- foo/|+ *.c|:n- .ex" },
        // Legacy prefixes below 29: a bare pattern excludes.
        { record("foo") + record("+ bar") + record("- - x") + end_record(), 28, 200, "- foo|+ bar|- - x" },
        { record("-C ") + end_record(), 31, 200, "-C " },
        // 5119 bytes is the largest record (its pattern is then discarded as
        // over-long); 5120 or a negative length ends the run.
        { record(long_rule) + end_record(), 31, 200, "" },
        { record(long_rule + "a") + end_record(), 31, 22, "ERROR: buffer overflow in recv_rules" },
        { std::string("\xff\xff\xff\xff", 4) + end_record(), 31, 22, "ERROR: buffer overflow in recv_rules" },
        // A rule from the peer never names a file for this side to read.
        { record(". /etc/passwd") + end_record(), 31, 1, "refusing a filter rule from the peer" },
        { record("merge rules") + end_record(), 30, 1, "refusing a filter rule from the peer" },
        { record(": ../up/.rules") + end_record(), 31, 1, "refusing a filter rule from the peer" },
        { record(":n a/../.rules") + end_record(), 31, 1, "refusing a filter rule from the peer" },
        { record(": /") + end_record(), 31, 1, "refusing a filter rule from the peer" },
        // An absolute dir-merge name keeps its last element.
        { record(": /.zelbo-filter") + record(":C") + end_record(), 31, 200,
            ": .zelbo-filter|:C .cvsignore" },
        // Syntax errors end the run as for any rule.
        { record("-x foo") + end_record(), 31, 1, "invalid modifier 'x'" },
        // The stream ends inside a record.
        { record("- abc").substr(0, 6), 31, 12, "" },
    };
    for (const recv_case& c : cases) {
        child_result r = run_in_child([&] {
            fresh_filter_state();
            am_server = 1;
            am_sender = 1;
            protocol_version = c.protocol;
            int fd = pipe_with(c.bytes);
            recv_rules(fd);
            printf("%s\n", describe(&filter_rules).c_str());
        });
        std::string where = decode_records(c.bytes).substr(0, 40);
        ASSERT_EQ(r.exit_code, c.exit_code) << where << "\n" << r.err;
        if (c.exit_code == 200)
            EXPECT_EQ(r.out, std::string(c.kept_or_message) + "\n") << where;
        else
            EXPECT_NE(r.err.find(c.kept_or_message), std::string::npos) << where << "\n" << r.err;
    }
}

TEST(RuleWire, ReceivingServerReadsRulesOnlyWhenItWantsThem)
{
    // A receiving server without deletion or pruning reads nothing: the
    // bytes stay for the file list.
    for (int prune = 0; prune < 2; prune++) {
        child_result r = run_in_child([&] {
            fresh_filter_state();
            am_server = 1;
            am_sender = 0;
            prune_empty_dirs = prune;
            protocol_version = 31;
            int fd = pipe_with(record("P keep") + end_record());
            recv_rules(fd);
            printf("%s\n", describe(&filter_rules).c_str());
        });
        ASSERT_EQ(r.exit_code, 200) << r.err;
        EXPECT_EQ(r.out, prune ? "-r keep\n" : "\n");
    }
}

// A peer cannot make a server hold an unbounded list of rules, even of
// short ones.
TEST(RuleWire, AnEndlessListFromThePeerEndsTheRun)
{
    std::string dir = make_temp_dir();
    std::string bytes;
    long long records = MAX_RECEIVED_RULE_BYTES / (3 + RULE_COST_OVERHEAD) + 1;
    for (long long i = 0; i < records; i++)
        bytes += record("- a");
    write_file(dir + "/rules", bytes + end_record());
    child_result r = run_in_child([&] {
        fresh_filter_state();
        am_server = 1;
        am_sender = 1;
        protocol_version = 31;
        recv_rules(open((dir + "/rules").c_str(), O_RDONLY));
    });
    EXPECT_EQ(r.exit_code, 22);
    EXPECT_NE(r.err.find("ERROR: the filter rules from the peer exceed 67108864 bytes"), std::string::npos)
        << r.err;
    std::filesystem::remove_all(dir);
}

// A dir-merge rule from the peer reads its files inside the transfer only:
// a merge line in such a file is refused, and a file that is a symbolic link
// (to a file outside) or not a regular file is not read.
TEST(RuleWire, FilesOfAPeerDirMergeRule)
{
    std::string root = std::filesystem::canonical(make_temp_dir()).string();
    make_dir(root + "/tree");
    make_dir(root + "/tree/linked");
    make_dir(root + "/tree/merging");
    make_dir(root + "/tree/fifo");
    make_dir(root + "/tree/plain");
    write_file(root + "/outside", "- secret\n");
    write_file(root + "/tree/plain/.rules", "- local\n");
    write_file(root + "/tree/merging/.rules", ". " + root + "/outside\n");
    ASSERT_EQ(symlink((root + "/outside").c_str(), (root + "/tree/linked/.rules").c_str()), 0);
    ASSERT_EQ(mkfifo((root + "/tree/fifo/.rules").c_str(), 0644), 0);

    struct dir_case {
        const char* dir;
        int exit_code;
        const char* result; // the decisions for "secret" and "local", or the message
    };
    const dir_case cases[] = {
        { "plain", 200, "0 -1" },
        { "linked", 200, "0 0" },
        { "fifo", 200, "0 0" },
        { "merging", 1, "refusing a filter rule from the peer that names a file to read" },
    };
    for (const dir_case& c : cases) {
        child_result r = run_in_child([&] {
            fresh_filter_state();
            am_server = 1;
            am_sender = 1;
            protocol_version = 31;
            recv_rules(pipe_with(record(": .rules") + end_record()));
            std::string dir = root + "/tree/" + c.dir;
            push_local_filters(dir.c_str(), (unsigned int)dir.size());
            printf("%d %d\n", match_filter_list(&filter_rules, LOGCODE_INFO, "secret", 0),
                match_filter_list(&filter_rules, LOGCODE_INFO, "local", 0));
        });
        ASSERT_EQ(r.exit_code, c.exit_code) << c.dir << "\n" << r.err;
        if (c.exit_code == 200)
            EXPECT_EQ(r.out, std::string(c.result) + "\n") << c.dir;
        else
            EXPECT_NE(r.err.find(c.result), std::string::npos) << c.dir << "\n" << r.err;
    }

    // The same rule given by the user follows the link.
    child_result own = run_in_child([&] {
        fresh_filter_state();
        parse_filter_str(&filter_rules, ": .rules", template_rule(0), 0);
        std::string dir = root + "/tree/linked";
        push_local_filters(dir.c_str(), (unsigned int)dir.size());
        printf("%d\n", match_filter_list(&filter_rules, LOGCODE_INFO, "secret", 0));
    });
    EXPECT_EQ(own.out, "-1\n") << own.err;
    std::filesystem::remove_all(root);
}

// A pulling client hands its sending-side rules to the sender, but still
// checks received names against them, in their order.
TEST(RuleWire, PullingClientKeepsItsSendingSideRulesForTheNameCheck)
{
    child_result r = run_in_child([&] {
        fresh_filter_state();
        setenv("HOME", "/nonexistent", 1);
        protocol_version = 31;
        am_sender = 0;
        for (const char* text : { "S keep.o", "H *.o", "P prot", ": .rules" })
            parse_filter_str(&filter_rules, text, template_rule(0), 0);
        capture_pipe out;
        send_filter_rules(out.wfd);
        size_t n;
        filter_rule* const* saved = rules_before_exchange(&n);
        std::string s;
        for (size_t i = 0; i < n; i++)
            s += std::string(format_rule_prefix(saved[i], saved[i]->pattern, 0, nullptr)) + saved[i]->pattern
                + "|";
        printf("%s %s\n", s.c_str(), describe(&filter_rules).c_str());
    });
    ASSERT_EQ(r.exit_code, 200) << r.err;
    EXPECT_EQ(r.out, "+s keep.o|-s *.o|-r prot| -r prot|: .rules\n");
}

} // namespace
