// The rule exchange between client and server, and the side split of the
// rule lists.
#include "filter/rule_wire.h"

#include <cstdlib>
#include <cstring>

#include "filter/filter.h"
#include "protocol/io.h"
#include "protocol/numbers.h"
#include "runtime/exit.h"
#include "runtime/log.h"
#include "runtime/role.h"
#include "settings/option_settings.h"
#include "settings/protocol_state.h"
#include "settings/roles.h"

namespace {

// Rules unlinked from a list by the side split, kept alive (and owned) here:
// a receiving client still checks received names against its sending-side
// rules.
filter_rule* unlinked_rules = nullptr;
filter_rule** saved_rules = nullptr;
size_t saved_count = 0;

enum rule_side { BOTH_SIDES, THIS_SIDE_ONLY, PEER_ONLY };

rule_side side_of(const filter_rule* rule)
{
    uint32_t f = rule->rule_flags;
    bool sending;
    switch (f & FR_SIDES) {
    case FR_SIDES:
        return BOTH_SIDES;
    case FR_SENDING_SIDE:
        sending = true;
        break;
    case FR_RECEIVING_SIDE:
        sending = false;
        break;
    default:
        // Rules added before --delete-excluded was seen have no side yet; a
        // dir-merge rule whose files hold prefixed rules decides per rule.
        if (!delete_excluded || ((f & FR_DIR_MERGE) && !(f & FR_BARE_PATTERNS)))
            return BOTH_SIDES;
        sending = true;
        break;
    }
    return sending == (am_sender != 0) ? THIS_SIDE_ONLY : PEER_ONLY;
}

// An unlinked rule: a per-directory merge rule is freed (its list is torn
// down, so its files are never read here); any other is kept.
void retire_rule(filter_rule* rule)
{
    if (rule->rule_flags & FR_DIR_MERGE) {
        rule->next = nullptr;
        free_rule_chain(rule);
        return;
    }
    rule->next = unlinked_rules;
    unlinked_rules = rule;
}

void write_rule(int f_out, const filter_rule* rule, const char* prefix, unsigned int plen)
{
    size_t pat_len = strlen(rule->pattern);
    size_t dirs = rule->rule_flags & FR_DIRS_ONLY ? 1 : 0;
    size_t len = plen + pat_len + dirs;
    if (len == 0)
        return;
    // Patterns are below MAXPATHLEN and prefixes at most 16 bytes, so every
    // record fits what the peer accepts.
    if (len > (size_t)MAX_RULE_RECORD)
        exit_buffer_overflow("send_rule_list");
    write_int32(f_out, (int32_t)len);
    write_bytes(f_out, prefix, plen);
    write_bytes(f_out, rule->pattern, pat_len);
    if (dirs)
        write_bytes(f_out, "/", 1);
}

// Both sides compute whether the rules travel; the receiving side wants them
// only for pruning empty directories and for deletions.
bool rules_travel(bool client_sends)
{
    bool receiver_wants = prune_empty_dirs || (delete_mode && (!delete_excluded || protocol_version >= 29));
    return !local_server && (!client_sends || receiver_wants);
}

void add_own_rule(const char* text)
{
    parse_filter_str(&filter_rules, text, template_rule(0), 0);
}

void save_rules_before_exchange()
{
    size_t n = 0;
    for (const filter_rule* r = filter_rules.head; r; r = r->next)
        n++;
    saved_rules = (filter_rule**)calloc(n + 1, sizeof *saved_rules);
    if (!saved_rules)
        exit_out_of_memory("send_filter_rules");
    saved_count = 0;
    for (filter_rule* r = filter_rules.head; r; r = r->next)
        if (!(r->rule_flags & FR_DIR_MERGE))
            saved_rules[saved_count++] = r;
}

} // namespace

void send_rule_list(int f_out, filter_list* list)
{
    filter_rule* kept = nullptr; // last rule left in the list
    filter_rule* next;
    for (filter_rule* rule = list->head; rule; rule = next) {
        next = rule->next;
        rule_side side = side_of(rule);
        if (side == PEER_ONLY) {
            if (kept)
                kept->next = next;
            else
                list->head = next;
        } else
            kept = rule;
        if (side == THIS_SIDE_ONLY)
            continue;

        uint32_t f = rule->rule_flags;
        if ((f & FR_CVS_MODE) && !(f & FR_MERGE)) {
            // The "-C" placeholder: a sender (or an old peer, which knows no
            // placeholder) gets the CVS list itself; a newer receiving peer
            // expands the placeholder with its own lists.
            bool expand = am_sender || protocol_version < 29;
            send_rule_list(expand ? f_out : -1, &cvs_filter_rules);
            if (expand) {
                if (side == PEER_ONLY)
                    retire_rule(rule);
                continue;
            }
        }

        unsigned int plen = 0;
        const char* prefix = format_rule_prefix(rule, rule->pattern, 1, &plen);
        if (!prefix) {
            log_printf(LOGCODE_ERROR, "filter rules are too modern for remote zelbo.\n");
            exit_cleanup(EXIT_PROTOCOL);
        }
        if (f_out >= 0)
            write_rule(f_out, rule, prefix, plen);
        if (side == PEER_ONLY)
            retire_rule(rule);
    }
    list->tail = kept;
}

void send_filter_rules(int f_out)
{
    if (!rules_travel(am_sender))
        f_out = -1;
    // A sending client's CVS rules travel so that the receiver protects the
    // same names; ":C" cannot be expressed below protocol 29.
    if (cvs_exclude && am_sender) {
        if (protocol_version >= 29)
            add_own_rule(":C");
        add_own_rule("-C");
    }
    if (!am_sender)
        save_rules_before_exchange();
    send_rule_list(f_out, &filter_rules);
    if (f_out >= 0)
        write_int32(f_out, 0);
    if (cvs_exclude) {
        if (!am_sender || protocol_version < 29)
            add_own_rule(":C");
        if (!am_sender)
            add_own_rule("-C");
    }
}

void recv_rules(int f_in)
{
    if (rules_travel(!am_sender)) {
        int options = (protocol_version < 29 ? RP_LEGACY_PREFIXES : 0) | RP_FROM_PEER;
        char text[MAX_RULE_RECORD + 1];
        long long total = 0;
        for (;;) {
            int32_t len = read_int32(f_in);
            if (len == 0)
                break;
            if (len < 0 || len > MAX_RULE_RECORD)
                exit_buffer_overflow("recv_rules");
            total += len + RULE_COST_OVERHEAD;
            if (total > MAX_RECEIVED_RULE_BYTES) {
                log_printf(LOGCODE_ERROR, "ERROR: the filter rules from the peer exceed %lld bytes [%s]\n",
                    MAX_RECEIVED_RULE_BYTES, role_name());
                exit_cleanup(EXIT_NO_MEMORY);
            }
            read_bytes(f_in, text, (size_t)len);
            text[len] = '\0';
            parse_filter_str(&filter_rules, text, template_rule(0), options);
        }
    }
    if (cvs_exclude) {
        if (local_server || am_sender || protocol_version < 29)
            add_own_rule(":C");
        if (local_server || am_sender)
            add_own_rule("-C");
    }
    // A local server inherited the client's whole list.
    if (local_server)
        send_rule_list(-1, &filter_rules);
}

filter_rule* const* rules_before_exchange(size_t* count)
{
    *count = saved_count;
    return saved_rules;
}

void reset_rule_wire_state()
{
    free(saved_rules);
    saved_rules = nullptr;
    saved_count = 0;
    free_rule_chain(unlinked_rules);
    unlinked_rules = nullptr;
}
