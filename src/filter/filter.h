// Filter rules: the rule records and lists, the rule syntax that every rule
// source uses, rule files, the CVS-style ignore list, and the decision whether
// a name is included or excluded.
//
// How to use:
//   1. Build a template with template_rule(FR_* bits) and pass it with RP_*
//      options to parse_filter_str (one rule text) or parse_filter_file (a rule
//      file, "-" for standard input outside a server). Syntax errors end the
//      run with EXIT_USAGE (1).
//   2. Decide a name with match_filter_list(list, code, name, is_dir): 1 the
//      first matching rule includes, -1 it excludes, 0 no rule matched.
//   3. Per-directory merge files (":" rules) are read while a tree is walked;
//      see filter/merge.h.
//
// Invariants: a list owns the rules from head through tail; rules after tail
// are inherited and freed by their owner (a saved per-directory state or the
// parent-directory scan). A per-directory merge rule holds its own list in
// u.mergelist instead of a slash count.
#pragma once

#include <cstdint>

struct filter_list;

struct filter_rule {
    filter_rule* next;
    char* pattern; // owned, NUL-terminated, as stored by add_rule
    uint32_t rule_flags; // FR_* bits
    union {
        int32_t slash_count; // "/" in the stored pattern (every other rule)
        filter_list* mergelist; // rules read from the files (FR_DIR_MERGE)
    } u;
};

struct filter_list {
    filter_rule* head; // first rule, null when empty
    filter_rule* tail; // last owned rule, null when none is owned
    filter_rule* parent_dirscan_head; // first rule of the parent-directory scan
    const char* label; // shown in debug lines after the rules
};

// rule_flags bits
enum : uint32_t {
    FR_HAS_WILDCARDS = 0x00001, // stored pattern holds "*", "[" or "?"
    FR_HAS_DOUBLE_STAR = 0x00002, // stored pattern holds "**"
    FR_LEADING_DOUBLE_STAR = 0x00004, // stored pattern starts with "**"
    FR_TRAILING_TRIPLE_STAR = 0x00008, // holds "**" and ends with "***"
    FR_WHOLE_PATH = 0x00010, // match the whole path from the transfer root
    FR_IS_INCLUDE = 0x00020, // include rule (otherwise exclude)
    FR_DIRS_ONLY = 0x00040, // matches directories only
    FR_SPLIT_WORDS = 0x00080, // text is split into words at white space
    FR_LOCAL_ONLY = 0x00100, // per-directory rules are not inherited
    FR_BARE_PATTERNS = 0x00200, // every word or line is a pattern
    FR_MERGE = 0x00400, // the pattern names a rule file
    FR_DIR_MERGE = 0x00800, // the rule file is looked for in every directory
    FR_HIDE_MERGE_FILE = 0x01000, // also exclude the rule file's own name
    FR_SCAN_PENDING = 0x02000, // per-directory set-up not yet done
    FR_INVERTED = 0x04000, // matches when the pattern does not
    FR_CVS_MODE = 0x08000, // CVS-ignore semantics
    FR_SENDING_SIDE = 0x10000, // applies on the sending side
    FR_RECEIVING_SIDE = 0x20000, // applies on the receiving side
    FR_CLEARS_LIST = 0x40000, // empties the list it is added to (never stored)
    FR_IGNORE_FOR_DELETE = 0x80000, // skipped while deletions are decided
    // Own bit, never shown or sent: a per-directory merge rule that came from
    // the peer (or from a file read for one); its files are read as RP_FROM_PEER.
    FR_FROM_PEER = 0x100000,
};
constexpr uint32_t FR_SIDES = FR_SENDING_SIDE | FR_RECEIVING_SIDE;
// Bits a parsed rule takes over from its template.
constexpr uint32_t FR_FROM_TEMPLATE
    = FR_WHOLE_PATH | FR_IS_INCLUDE | FR_DIRS_ONLY | FR_INVERTED | FR_IGNORE_FOR_DELETE;

// Parse options
enum : int {
    RP_OPEN_FAILURE_FATAL = 0x01, // a rule file that cannot be opened ends the run
    RP_LEGACY_PREFIXES = 0x02, // only "- ", "+ " and "!" are prefixes
    RP_ANCHOR_AT_MERGE_DIR = 0x04, // "/pattern" is anchored at the merge file's directory
    RP_SLASH_ANCHORS = 0x08, // like 0x04, and any "/" makes a whole-path rule
    RP_DIR_MATCHES_CONTENTS = 0x10, // exclude "dir/" becomes "dir/***"
    // The text came from the peer: it may not make this side read a file the
    // peer names. A merge rule ("." / "merge") and a dir-merge name with a
    // ".." element end the run; an absolute dir-merge name keeps only its last
    // element (its files are read inside the transfer only); rule files are
    // opened without following a final symbolic link and must be regular.
    RP_FROM_PEER = 0x100,
    // A per-directory rule file, which the transfer itself may have put in
    // place (a received file or link): it and the files its merge rules
    // name are read only when they are regular files, as a FIFO or device
    // there could block or feed without end.
    RP_REGULAR_FILES = 0x200,
};

// Merge files named by "." rules nest at most this deep (a file that merges
// itself would otherwise recurse without end).
constexpr int MAX_MERGE_NESTING = 64;

// The shared lists.
extern filter_list filter_rules; // main list (empty label)
extern filter_list cvs_filter_rules; // " [global CVS]"
extern filter_list daemon_filter_rules; // " [daemon]", the module's rules

// Active per-directory merge rules; a rule's index is its number in debug
// lines ("#%d"). A slot is null once its rule is gone; mergelist_cnt never
// ends on a null slot.
extern filter_rule** mergelist_parents;
extern int mergelist_capacity;
extern int mergelist_cnt;

// Set by the deletion code: rules with FR_IGNORE_FOR_DELETE are passed over.
extern int skip_perishable_rules;

// The static template rule with these flags (only rule_flags is read).
filter_rule* template_rule(uint32_t flags);

// Parses a rule text into the list; a null text does nothing.
void parse_filter_str(filter_list* list, const char* text, const filter_rule* tmpl, int options);
// 0 when parse_filter_str would end the run with a syntax error, 2 when every
// rule parses and one of them is a merge rule that reads its file at once,
// else 1; nothing is added. *flags_seen (may be null) gets the bits of the
// rules read.
int check_filter_str(const char* text, const filter_rule* tmpl, int options, uint32_t* flags_seen);
// Reads a rule file, passing every line (or word) to parse_filter_str.
void parse_filter_file(filter_list* list, const char* fname, const filter_rule* tmpl, int options);
// Fills cvs_filter_rules once per process (built-in list, ~/.cvsignore,
// CVSIGNORE) with the flags of the "C" rule that asked for them.
void load_cvs_ignore_rules(uint32_t flags);

// Frees the rules the list owns (head through tail) and empties it.
void clear_rule_list(filter_list* list);
void free_rule(filter_rule* rule);
// Frees a chain from its last rule to its first; merge lists of per-directory
// rules are torn down first (newest first).
void free_rule_chain(filter_rule* first);

// 1 include, -1 exclude, 0 no rule matched; the debug line uses `code`.
int match_filter_list(filter_list* list, int code, const char* name, int is_dir);
// True when the rule applies to the name (negation included).
bool rule_matches_name(const char* name, const filter_rule* rule, int is_dir);
void log_rule_decision(int code, const char* name, const filter_rule* rule, int is_dir, const char* label);

// The rule's prefix text ("- ", "+/ ", ":n- " ...), valid until the next call;
// null when the rule cannot be expressed for the peer. *len_out gets its length.
const char* format_rule_prefix(
    const filter_rule* rule, const char* pattern, int for_peer, unsigned int* len_out);

// Tests: frees every list and puts all filter state back to its start.
void reset_filter_state();
