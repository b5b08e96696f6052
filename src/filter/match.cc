// Deciding a name against a rule list: the first matching rule decides.
#include <cstring>

#include "filter/filter.h"
#include "filter/wildcard.h"
#include "runtime/log.h"
#include "runtime/paths.h"
#include "runtime/role.h"
#include "settings/module_state.h"
#include "settings/output_words.h"

int skip_perishable_rules = 0;

// Each result passes through on_match, so an inverted rule applies exactly where its pattern
// fails. The one exception is an empty name (or "/" alone), to which no rule applies.
bool rule_matches_name(const char* fname, const filter_rule* rule, int is_dir)
{
    bool on_match = !(rule->rule_flags & FR_INVERTED);
    const char* name = fname + (*fname == '/');
    if (!*name)
        return false;

    // The path is matched in pieces, never joined: current directory below
    // the module root, "/", the name, and a trailing "/".
    const char* pieces[5];
    // At most four pieces are used, which leaves the fifth slot for the closing null.
    int n = 0;
    uint32_t flags = rule->rule_flags;
    // A pattern without "/" or "**" is compared with the last element only: "*.o" sees "x.o" for
    // the name "a/b/x.o".
    if (!rule->u.slash_count && !(flags & FR_HAS_DOUBLE_STAR)) {
        const char* base = strrchr(name, '/');
        if (base)
            name = base + 1;
    } else if (flags & FR_WHOLE_PATH && *fname != '/' && current_dir_len > module_dir_len + 1) {
        // Skips the module directory and its slash: with module_dir "/m" and current_dir "/m/sub"
        // this piece is "sub".
        pieces[n++] = current_dir + module_dir_len + 1;
        pieces[n++] = "/";
    } else if (flags & FR_LEADING_DOUBLE_STAR && *fname != '/') {
        pieces[n++] = "/"; // lets a leading "**/" match at the start
    }
    pieces[n++] = name;
    if (is_dir) {
        if (flags & FR_TRAILING_TRIPLE_STAR)
            pieces[n++] = "/"; // lets "dir/***" match "dir" itself
    } else if (flags & FR_DIRS_ONLY)
        return !on_match;
    pieces[n] = nullptr;

    const char* pattern = rule->pattern;
    bool anchored = *pattern == '/';
    if (anchored)
        pattern++;

    // An unanchored "a/b" has one slash and gives 2, its number of elements. An unanchored "a**b"
    // gives -1. Anchored patterns, those starting with "**" and those without a slash give 0.
    int where;
    if (!anchored && rule->u.slash_count && !(flags & FR_HAS_DOUBLE_STAR))
        where = rule->u.slash_count + 1;
    else if (!anchored && flags & FR_HAS_DOUBLE_STAR && !(flags & FR_LEADING_DOUBLE_STAR))
        where = -1;
    else
        where = 0;

    bool matched;
    if (flags & FR_HAS_WILDCARDS)
        matched = wildcard_match_path(pattern, pieces, where);
    else if (n > 1)
        matched = literal_match_path(pattern, pieces, where);
    else if (anchored)
        matched = strcmp(name, pattern) == 0;
    else {
        // The pattern must be a tail that starts at an element boundary: "b/c" matches "a/b/c",
        // but not "ab/c".
        size_t nl = strlen(name), pl = strlen(pattern);
        matched
            = pl <= nl && strcmp(name + (nl - pl), pattern) == 0 && (nl == pl || name[nl - pl - 1] == '/');
    }
    return matched ? on_match : !on_match;
}

void log_rule_decision(int code, const char* name, const filter_rule* rule, int is_dir, const char* label)
{
    if (!DEBUG_GTE(FILTER, 1))
        return;
    const char* who = role_name();
    bool include = rule->rule_flags & FR_IS_INCLUDE;
    // These are stems for the "ing" in the message: "showing" or "hiding" when the role name
    // starts with "s", otherwise "risking" or "protecting".
    const char* stem = *who == 's' ? (include ? "show" : "hid") : (include ? "risk" : "protect");
    log_printf(code, "[%s] %sing %s %s because of pattern %s%s%s\n", who, stem, is_dir ? "directory" : "file",
        name, rule->pattern, rule->rule_flags & FR_DIRS_ONLY ? "/" : "", label);
}

int match_filter_list(filter_list* list, int code, const char* name, int is_dir)
{
    for (const filter_rule* rule = list->head; rule; rule = rule->next) {
        // On a per-directory merge rule this bit passes over its whole list.
        if (skip_perishable_rules && rule->rule_flags & FR_IGNORE_FOR_DELETE)
            continue;
        if (rule->rule_flags & FR_DIR_MERGE) {
            // The nested list is asked at the merge rule's own place in the order, so its decision
            // beats later rules; 0 lets the search go on.
            int r = match_filter_list(rule->u.mergelist, code, name, is_dir);
            if (r)
                return r;
            continue;
        }
        // The rule only marks where the shared CVS list is consulted. A rule that also has
        // FR_DIR_MERGE was handled above with its own list.
        if (rule->rule_flags & FR_CVS_MODE) {
            int r = match_filter_list(&cvs_filter_rules, code, name, is_dir);
            if (r)
                return r;
            continue;
        }
        if (rule_matches_name(name, rule, is_dir)) {
            log_rule_decision(code, name, rule, is_dir, list->label);
            return rule->rule_flags & FR_IS_INCLUDE ? 1 : -1;
        }
    }
    return 0;
}
