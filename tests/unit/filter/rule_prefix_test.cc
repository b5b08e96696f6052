// Rule prefixes rebuilt from rule bits, for local display and for peers of
// older protocols.
#include <string>

#include <gtest/gtest.h>

#include "filter/filter.h"
#include "filter_test_util.h"
#include "settings/option_settings.h"
#include "settings/protocol_state.h"
#include "settings/roles.h"

using namespace filter_test;

namespace {

struct prefix_case {
    const char* rule;
    int protocol;
    int sender;
    const char* sent; // prefix and pattern as sent, or null when it cannot be
};

// Each rule is parsed, formatted for a peer and joined with its pattern again. Below protocol 29 a
// plain exclude travels bare, as "foo", but "- - x" keeps its prefix: its pattern "- x" sent alone
// would be read as an exclude of "x".
TEST(RulePrefix, ForPeers)
{
    const prefix_case cases[] = {
        { "- foo/", 31, 1, "- foo/" },
        { "+ *.c", 31, 1, "+ *.c" },
        { ":n- .ex", 31, 1, ":n- .ex" },
        { ":C", 31, 1, ":C .cvsignore" },
        { "-/!p x", 31, 1, "-/!p x" },
        { "- foo", 28, 1, "foo" },
        { "- - x", 28, 1, "- - x" },
        { "+ foo", 28, 1, "+ foo" },
        { ": .rules", 28, 1, nullptr },
        { "-s foo", 28, 0, "foo" },
        { "-p foo", 29, 1, nullptr },
        { "-p foo", 29, 0, "- foo" },
        { "-p foo", 30, 1, "-p foo" },
        { "-r foo", 28, 0, "foo" },
    };
    for (const prefix_case& c : cases) {
        // The reset comes first, as it also sets the protocol and role that the next two lines
        // choose for this case.
        fresh_filter_state();
        protocol_version = c.protocol;
        am_sender = c.sender;
        filter_list list = { nullptr, nullptr, nullptr, "" };
        parse_filter_str(&list, c.rule, template_rule(0), 0);
        ASSERT_NE(list.head, nullptr) << c.rule;
        // None of the prefixes is 999 bytes long, so the length check fails if the call leaves
        // this variable alone.
        unsigned int len = 999;
        const char* prefix = format_rule_prefix(list.head, list.head->pattern, 1, &len);
        // A null prefix means that the rule cannot be expressed for this peer. "-p foo" at 29
        // shows that the role matters too: a sender gets null, a receiver sends "- foo" without
        // the "p".
        if (!c.sent) {
            EXPECT_EQ(prefix, nullptr) << c.rule;
        } else {
            ASSERT_NE(prefix, nullptr) << c.rule;
            EXPECT_EQ(len, std::string(prefix).size());
            std::string sent = std::string(prefix) + list.head->pattern
                + (list.head->rule_flags & FR_DIRS_ONLY ? "/" : "");
            EXPECT_EQ(sent, c.sent) << c.rule << " at protocol " << c.protocol;
        }
        clear_rule_list(&list);
    }
    fresh_filter_state();
}

TEST(RulePrefix, DeleteExcludedMakesReceivingSideUnsendableToOldPeers)
{
    fresh_filter_state();
    protocol_version = 28;
    am_sender = 1;
    filter_list list = { nullptr, nullptr, nullptr, "" };
    parse_filter_str(&list, "-r foo", template_rule(0), 0);
    // An empty prefix is not the same as null: the rule can be sent, as the bare pattern "foo".
    EXPECT_STREQ(format_rule_prefix(list.head, list.head->pattern, 1, nullptr), "");
    // The same parsed rule now gives null, so the prefix is worked out from the settings at the
    // time of the call and not fixed when the rule is parsed. Options must be final before rules
    // are formatted for sending.
    delete_excluded = 1;
    EXPECT_EQ(format_rule_prefix(list.head, list.head->pattern, 1, nullptr), nullptr);
    // Local display has no protocol limits.
    EXPECT_STREQ(format_rule_prefix(list.head, list.head->pattern, 0, nullptr), "-r ");
    clear_rule_list(&list);
    fresh_filter_state();
}

} // namespace
