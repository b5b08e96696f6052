// Rule syntax, rule lists, rule files and the CVS-style ignore list.
#include "filter/filter.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "filter/merge.h"
#include "filter/rule_wire.h"
#include "protocol/callbacks.h"
#include "runtime/containers.h"
#include "runtime/exit.h"
#include "runtime/format.h"
#include "runtime/log.h"
#include "runtime/paths.h"
#include "runtime/role.h"
#include "runtime/text.h"
#include "settings/module_state.h"
#include "settings/option_settings.h"
#include "settings/output_words.h"
#include "settings/params.h"
#include "settings/protocol_state.h"
#include "settings/roles.h"

// Turns rule text into linked filter rules and keeps the process-wide lists they go into.
// parse_filter_str cuts one rule at a time with parse_rule_tok, which only reads syntax, and hands
// it to add_rule, which anchors the pattern, sets its wildcard flags and links it. A plain merge
// rule instead goes through parse_filter_file, which feeds the named file's items back into
// parse_filter_str for the same list. Per-directory merge rules are also registered in
// mergelist_parents. template_rule returns one shared static buffer, so the parsers copy their
// template before anything nested can refill it.
filter_list filter_rules = { nullptr, nullptr, nullptr, "" };
filter_list cvs_filter_rules = { nullptr, nullptr, nullptr, " [global CVS]" };
filter_list daemon_filter_rules = { nullptr, nullptr, nullptr, " [daemon]" };

// The per-directory merge rules now active, in the order they were added. The rules are linked
// into filter lists as well, so this array only points at them. A slot may be null, and code that
// walks the array has to skip it.
filter_rule** mergelist_parents = nullptr;
int mergelist_capacity = 0;
int mergelist_cnt = 0;

namespace {

// The single buffer behind template_rule: its contents last only until the next call.
filter_rule template_buf;
int cvs_rules_loaded = 0;
// How many plain merge files are open inside one another. parse_filter_str raises it around each
// nested file and stops the run at MAX_MERGE_NESTING, which also ends a file that merges itself.
int merge_nesting = 0;

constexpr int RULE_FILE_ITEM_MAX = 5119; // characters kept of one rule-file item

// Separated by blanks, so it has to be parsed with FR_SPLIT_WORDS set. Entries that end in "/"
// such as ".git/" become directory-only rules in add_rule.
const char default_cvsignore[]
    = "RCS SCCS CVS CVS.adm RCSLOG cvslog.* tags TAGS .make.state .nse_depinfo *~ #* .#* ,* _$* *$ *.old "
      "*.bak "
      "*.BAK *.orig *.rej .del-* *.a *.olb *.o *.obj *.so *.exe *.Z *.elc *.ln core .svn/ .git/ .hg/ .bzr/";

// White space as the C locale defines it.
bool is_white(unsigned char c)
{
    // The range '\t' to '\r' covers tab, newline, vertical tab, form feed and carriage return. A
    // fixed test keeps rule splitting the same whatever locale the process runs in.
    return c == ' ' || (c >= '\t' && c <= '\r');
}

enum rule_error_kind { RULE_OK, RULE_UNKNOWN, RULE_BAD_MODIFIER, RULE_SIDES, RULE_TRAILING, RULE_NO_PATTERN };

// Filled by parse_rule_tok and left to its caller to act on: parse_filter_str ends the run with a
// message, while check_filter_str merely returns 0.
struct rule_error {
    rule_error_kind kind;
    const char* text; // the rule text from its start
    unsigned char ch; // the invalid modifier
    // Counted from the start of the rule: in "exclude,x foo" the modifier x is at position 8.
    int pos; // its offset in the rule text
};

[[noreturn]] void report_rule_error(const rule_error& e)
{
    switch (e.kind) {
    case RULE_UNKNOWN:
        log_printf(LOGCODE_ERROR, "Unknown filter rule: `%s'\n", e.text);
        break;
    case RULE_BAD_MODIFIER:
        log_printf(
            LOGCODE_ERROR, "invalid modifier '%c' at position %d in filter rule: %s\n", e.ch, e.pos, e.text);
        break;
    case RULE_SIDES:
        log_printf(LOGCODE_ERROR, "specified-side merge file contains specified-side filter: %s\n", e.text);
        break;
    case RULE_TRAILING:
        log_printf(LOGCODE_ERROR, "'!' rule has trailing characters: %s\n", e.text);
        break;
    case RULE_OK:
    case RULE_NO_PATTERN:
        log_printf(LOGCODE_ERROR, "unexpected end of filter rule: %s\n", e.text);
        break;
    }
    exit_cleanup(EXIT_USAGE);
}

// The position after a keyword when the text starts with it: on the keyword's
// last character, or on a "," right behind it (its modifiers follow). Null
// when the keyword is not followed by white space, "_", "," or the end.
const unsigned char* match_rule_keyword(const unsigned char* s, const char* keyword, size_t keyword_len)
{
    // strncmp stops at the end of a shorter text, so s[keyword_len] below is read only when the
    // whole keyword is there.
    if (strncmp((const char*)s, keyword, keyword_len) != 0)
        return nullptr;
    unsigned char after = s[keyword_len];
    // Stopping on the last letter makes a keyword look like a one-character rule: the modifier
    // loop in parse_rule_tok steps forward before it looks, so both "- foo" and "exclude foo"
    // reach the blank with the same code.
    if (is_white(after) || after == '_' || after == '\0')
        return s + keyword_len - 1;
    if (after == ',')
        return s + keyword_len;
    return nullptr;
}

// Cuts one rule from the text at *cursor. Returns null at the end of the text
// or on a syntax error (err->kind is set); otherwise a new rule, with its
// pattern's start and length (not terminated).
filter_rule* parse_rule_tok(const char** cursor, const filter_rule* tmpl, int options, const char** pat_out,
    unsigned int* pat_len_out, rule_error* err)
{
    // A null return with RULE_OK still in place means the end of the text, so callers have to test
    // kind before the returned pointer.
    err->kind = RULE_OK;
    const unsigned char* s = (const unsigned char*)*cursor;
    uint32_t tflags = tmpl->rule_flags;

    // Only word-split text skips leading white space. Otherwise the whole text is one rule and
    // leading blanks count as part of it.
    if (tflags & FR_SPLIT_WORDS) {
        while (is_white(*s))
            s++;
        *cursor = (const char*)s;
    }
    if (!*s)
        return nullptr;

    filter_rule* rule = (filter_rule*)calloc(1, sizeof(filter_rule));
    if (!rule)
        exit_out_of_memory("parse_rule_tok");
    // Only the bits in FR_FROM_TEMPLATE pass to the new rule. The other template flags steer the
    // parsing here and are looked up in tflags.
    rule->rule_flags = tflags & FR_FROM_TEMPLATE;

    bool named_rule = false;
    if (tflags & FR_BARE_PATTERNS) {
        if (*s == '!' && tflags & FR_CVS_MODE)
            rule->rule_flags |= FR_CLEARS_LIST; // tentative: "!x" is a pattern
    } else if (options & RP_LEGACY_PREFIXES) {
        // In this mode only "- " and "+ " are prefixes. Any other text, "-foo" included, is a
        // pattern as a whole and keeps the include or exclude sense taken from the template.
        if (s[0] == '-' && s[1] == ' ') {
            rule->rule_flags &= ~FR_IS_INCLUDE;
            s += 2;
        } else if (s[0] == '+' && s[1] == ' ') {
            rule->rule_flags |= FR_IS_INCLUDE;
            s += 2;
        } else if (*s == '!')
            rule->rule_flags |= FR_CLEARS_LIST; // tentative
    } else {
        named_rule = true;
        unsigned char ch = 0;
        const unsigned char* k = nullptr;
        switch (*s) {
        case 'c':
            k = match_rule_keyword(s, "clear", 5);
            ch = '!';
            break;
        case 'd':
            k = match_rule_keyword(s, "dir-merge", 9);
            ch = ':';
            break;
        case 'e':
            k = match_rule_keyword(s, "exclude", 7);
            ch = '-';
            break;
        case 'h':
            k = match_rule_keyword(s, "hide", 4);
            ch = 'H';
            break;
        case 'i':
            k = match_rule_keyword(s, "include", 7);
            ch = '+';
            break;
        case 'm':
            k = match_rule_keyword(s, "merge", 5);
            ch = '.';
            break;
        case 'p':
            k = match_rule_keyword(s, "protect", 7);
            ch = 'P';
            break;
        case 'r':
            k = match_rule_keyword(s, "risk", 4);
            ch = 'R';
            break;
        case 's':
            k = match_rule_keyword(s, "show", 4);
            ch = 'S';
            break;
        default:
            // A one-character rule name. What follows it directly is read as modifiers, with or
            // without a comma, so "-foo" fails on the modifier 'f' at position 1 while "-s foo"
            // and "-,s foo" mean the same.
            k = s;
            ch = *s;
            if (s[1] == ',')
                k++;
            break;
        }
        // A first letter that matches a keyword's but not the whole word, as in "excluded x",
        // leaves k null. Setting ch to 0 then sends it to the unknown-rule case.
        if (!k)
            ch = 0;
        else
            s = k;

        // Set for hide, show, protect and risk, whose names already choose a side. The modifiers
        // s, r and C are then refused.
        bool side_fixed = false;
        switch (ch) {
        case ':':
            // Falls through on purpose: a per-directory merge carries FR_MERGE too, so a plain
            // merge is recognised by FR_MERGE without FR_DIR_MERGE.
            rule->rule_flags |= FR_DIR_MERGE | FR_SCAN_PENDING;
            [[fallthrough]];
        case '.':
            rule->rule_flags |= FR_MERGE;
            break;
        case '+':
            rule->rule_flags |= FR_IS_INCLUDE;
            break;
        case '-':
            break;
        case 'S':
            rule->rule_flags |= FR_IS_INCLUDE;
            [[fallthrough]];
        case 'H':
            rule->rule_flags |= FR_SENDING_SIDE;
            side_fixed = true;
            break;
        case 'R':
            rule->rule_flags |= FR_IS_INCLUDE;
            [[fallthrough]];
        case 'P':
            rule->rule_flags |= FR_RECEIVING_SIDE;
            side_fixed = true;
            break;
        case '!':
            rule->rule_flags |= FR_CLEARS_LIST;
            break;
        default:
            *err = { RULE_UNKNOWN, *cursor, 0, 0 };
            free(rule);
            return nullptr;
        }

        // Reads modifiers up to a space, an underscore or the end. A clear rule takes none, so the
        // loop is skipped for it and any text behind it is caught by the length check further
        // down.
        while (ch != '!' && *++s && *s != ' ' && *s != '_') {
            if (tflags & FR_SPLIT_WORDS && is_white(*s)) {
                s--; // the white space ends the word: the pattern is empty
                break;
            }
            uint32_t f = rule->rule_flags;
            bool ok = true;
            switch (*s) {
            case '-':
                // The merged file's items become bare patterns, all excludes for '-' or all
                // includes for '+'. A second such modifier, or one after C, is refused because
                // FR_BARE_PATTERNS is already set.
                ok = (f & FR_MERGE) && !(f & FR_BARE_PATTERNS);
                f |= FR_BARE_PATTERNS;
                break;
            case '+':
                ok = (f & FR_MERGE) && !(f & FR_BARE_PATTERNS);
                f |= FR_BARE_PATTERNS | FR_IS_INCLUDE;
                break;
            case '/':
                f |= FR_WHOLE_PATH;
                break;
            case '!':
                // Negation belongs to a pattern, never to a merge file's rules.
                ok = !(f & FR_MERGE);
                f |= FR_INVERTED;
                break;
            case 'C':
                ok = !(f & FR_BARE_PATTERNS) && !side_fixed;
                // C stands for a whole group of settings: bare patterns, split at white space,
                // kept local. It is also the one modifier that lets a rule have no pattern.
                f |= FR_CVS_MODE | FR_BARE_PATTERNS | FR_SPLIT_WORDS | FR_LOCAL_ONLY;
                break;
            case 'e':
                ok = f & FR_MERGE;
                f |= FR_HIDE_MERGE_FILE;
                break;
            case 'n':
                ok = f & FR_MERGE;
                f |= FR_LOCAL_ONLY;
                break;
            case 'w':
                ok = f & FR_MERGE;
                f |= FR_SPLIT_WORDS;
                break;
            case 'p':
                f |= FR_IGNORE_FOR_DELETE;
                break;
            case 's':
                ok = !side_fixed;
                f |= FR_SENDING_SIDE;
                break;
            case 'r':
                ok = !side_fixed;
                f |= FR_RECEIVING_SIDE;
                break;
            default:
                ok = false;
                break;
            }
            if (!ok) {
                *err = { RULE_BAD_MODIFIER, *cursor, *s, (int)(s - (const unsigned char*)*cursor) };
                free(rule);
                return nullptr;
            }
            rule->rule_flags = f;
        }
        // Steps over the one separator character. Further blanks belong to the pattern, so "-  x"
        // yields a pattern that starts with a space.
        if (*s)
            s++;
    }

    // A merge file read for one side gives that side to each of its rules, so a rule that names a
    // side itself is an error even when both agree.
    if (tflags & FR_SIDES) {
        if (rule->rule_flags & FR_SIDES) {
            *err = { RULE_SIDES, *cursor, 0, 0 };
            free(rule);
            return nullptr;
        }
        rule->rule_flags |= tflags & FR_SIDES;
    }

    unsigned int len;
    if (tflags & FR_SPLIT_WORDS) {
        const unsigned char* e = s;
        while (*e && !is_white(*e))
            e++;
        len = (unsigned int)(e - s);
    } else
        len = (unsigned int)strlen((const char*)s);

    // A named clear rule has already moved past its name and must have nothing left. In the other
    // two modes s still points at the "!", so a lone "!" has length 1 and clears, while "!x" has
    // length 2 and turns back into a pattern.
    if (rule->rule_flags & FR_CLEARS_LIST) {
        if (named_rule && len) {
            *err = { RULE_TRAILING, *cursor, 0, 0 };
            free(rule);
            return nullptr;
        }
        if (len > 1)
            rule->rule_flags &= ~FR_CLEARS_LIST;
    } else if (!len && !(rule->rule_flags & FR_CVS_MODE)) {
        *err = { RULE_NO_PATTERN, *cursor, 0, 0 };
        free(rule);
        return nullptr;
    }

    // When excluded files are to be deleted, a rule without a side applies to the sender alone. It
    // still hides files from the transfer but no longer protects them from deletion on the
    // receiver.
    if (delete_excluded && !(rule->rule_flags & (FR_SIDES | FR_MERGE | FR_DIR_MERGE)))
        rule->rule_flags |= FR_SENDING_SIDE;

    *pat_out = (const char*)s;
    *pat_len_out = len;
    *cursor = (const char*)s + len;
    return rule;
}

bool is_other_side_only(uint32_t flags)
{
    // A rule marked for both sides, or for neither, gives false.
    uint32_t side = flags & FR_SIDES;
    return am_sender ? side == FR_RECEIVING_SIDE : side == FR_SENDING_SIDE;
}

// Completes a parsed rule and links it into the list (after the owned rules,
// ahead of the inherited ones).
void add_rule(filter_list* list, const char* pat, unsigned int pat_len, filter_rule* rule, int options)
{
    if (DEBUG_GTE(FILTER, 2)) {
        log_printf(LOGCODE_INFO, "[%s] add_rule(%s%.*s%s)%s\n", role_name(),
            format_rule_prefix(rule, pat, 0, nullptr), (int)pat_len, pat,
            rule->rule_flags & FR_DIRS_ONLY ? "/" : "", list->label);
    }

    // With an anchoring option set, a rule that only the other side would use is dropped here.
    // Without one it is linked like the rest.
    if (options & (RP_ANCHOR_AT_MERGE_DIR | RP_SLASH_ANCHORS) && is_other_side_only(rule->rule_flags)) {
        free_rule(rule);
        return;
    }

    // The length test keeps a pattern of just "/" intact. The slash cut off here is not counted
    // below: "a/b/" gives a count of 1.
    if (pat_len > 1 && pat[pat_len - 1] == '/') {
        pat_len--;
        rule->rule_flags |= FR_DIRS_ONLY;
    }

    int32_t slash_count = 0;
    for (unsigned int i = 0; i < pat_len; i++) {
        if (pat[i] == '/')
            slash_count++;
    }

    size_t pre_len = 0;
    // Two ways to become a whole-path rule: a leading "/" under either option, or a slash anywhere
    // when RP_SLASH_ANCHORS is set. Only the leading "/" also receives the directory prefix. Merge
    // rules are left alone because their pattern is a file name.
    if (!(rule->rule_flags & (FR_WHOLE_PATH | FR_MERGE))
        && ((options & (RP_ANCHOR_AT_MERGE_DIR | RP_SLASH_ANCHORS) && pat_len && *pat == '/')
            || (options & RP_SLASH_ANCHORS && slash_count))) {
        rule->rule_flags |= FR_WHOLE_PATH;
        // The anchor directory below the module root, without its trailing
        // "/" (the pattern brings its own). A base directory that does not
        // reach past the module root contributes nothing.
        if (pat_len && *pat == '/' && filter_dir_len > module_dir_len + 1)
            pre_len = filter_dir_len - module_dir_len - 1;
    }

    size_t suf_len = 0;
    if (options & RP_DIR_MATCHES_CONTENTS && rule->rule_flags & FR_DIRS_ONLY
        && !(rule->rule_flags & FR_IS_INCLUDE)) {
        rule->rule_flags &= ~FR_DIRS_ONLY;
        suf_len = 4;
    }

    size_t total = pre_len + pat_len + suf_len;
    rule->pattern = (char*)alloc_array_checked(total + 1, 1, 0);
    if (!rule->pattern)
        exit_out_of_memory("add_rule");
    // With module_dir_len 4 and filter_dir "/mod/a/" of length 7, pre_len is 2. The prefix "/a"
    // then turns "/x" into "/a/x", and the slash count rises from 1 to 2.
    if (pre_len) {
        memcpy(rule->pattern, filter_dir + module_dir_len, pre_len);
        for (size_t i = 0; i < pre_len; i++) {
            if (rule->pattern[i] == '/')
                slash_count++;
        }
    }
    memcpy(rule->pattern + pre_len, pat, pat_len);
    if (suf_len) {
        memcpy(rule->pattern + pre_len + pat_len, "/***", 4);
        slash_count++;
    }
    rule->pattern[total] = '\0';

    if (strpbrk(rule->pattern, "*[?")) {
        rule->rule_flags |= FR_HAS_WILDCARDS;
        const char* ds = strstr(rule->pattern, "**");
        if (ds) {
            rule->rule_flags |= FR_HAS_DOUBLE_STAR;
            if (ds == rule->pattern)
                rule->rule_flags |= FR_LEADING_DOUBLE_STAR;
            if (total > 2 && strcmp(rule->pattern + total - 3, "***") == 0)
                rule->rule_flags |= FR_TRAILING_TRIPLE_STAR;
        }
    }

    // Per-directory merge rules are told apart by the last path element only. With ".rules"
    // already registered, a later "sub/.rules" is freed without a message and the first one stays.
    if (rule->rule_flags & FR_DIR_MERGE) {
        const char* base = strrchr(rule->pattern, '/');
        base = base ? base + 1 : rule->pattern;
        size_t base_len = strlen(base);
        for (int i = 0; i < mergelist_cnt; i++) {
            filter_rule* ex = mergelist_parents[i];
            if (!ex)
                continue;
            const char* eb = strrchr(ex->pattern, '/');
            eb = eb ? eb + 1 : ex->pattern;
            if (strlen(eb) == base_len && memcmp(eb, base, base_len) == 0) {
                free_rule(rule);
                return;
            }
        }
        filter_list* lp = (filter_list*)calloc(1, sizeof(filter_list));
        if (!lp)
            exit_out_of_memory("add_rule");
        // sizeof counts the terminating null, so the label fits exactly.
        size_t label_size = base_len + sizeof " [per-dir ]";
        char* label = (char*)alloc_array_checked(label_size, 1, 0);
        if (!label)
            exit_out_of_memory("add_rule");
        bounded_snprintf(label, label_size, " [per-dir %s]", base);
        lp->label = label;
        rule->u.mergelist = lp;
        if (mergelist_cnt == mergelist_capacity) {
            void* grown
                = realloc_array_checked(mergelist_parents, sizeof(filter_rule*), mergelist_capacity + 5);
            if (!grown)
                exit_out_of_memory("add_rule");
            mergelist_parents = (filter_rule**)grown;
            mergelist_capacity += 5;
        }
        if (DEBUG_GTE(FILTER, 2))
            log_printf(
                LOGCODE_INFO, "[%s] activating mergelist #%d%s\n", role_name(), mergelist_cnt, lp->label);
        mergelist_parents[mergelist_cnt++] = rule;
    } else
        rule->u.slash_count = slash_count;

    // Without a tail the list owns nothing yet, and head may already point at inherited rules. The
    // new rule goes in front of those and becomes both head and tail, so owned rules come before
    // inherited ones.
    if (!list->tail) {
        rule->next = list->head;
        list->head = list->tail = rule;
    } else {
        rule->next = list->tail->next;
        list->tail->next = rule;
        list->tail = rule;
    }
}

// A merge rule from the peer may only name per-directory files inside the
// transfer: a plain merge (read at once, from anywhere) and a name with a
// ".." element are refused; an absolute name keeps its last element, so the
// scan of the directories above the transfer is left out.
void confine_peer_merge_name(uint32_t flags, const char** pat, unsigned int* pat_len)
{
    const char* p = *pat;
    unsigned int n = *pat_len;
    bool dotdot = false;
    for (unsigned int i = 0; i < n;) {
        unsigned int j = i;
        while (j < n && p[j] != '/')
            j++;
        if (j - i == 2 && p[i] == '.' && p[i + 1] == '.')
            dotdot = true;
        i = j + 1;
    }
    const char* base = p + n;
    while (base > p && base[-1] != '/')
        base--;
    // The last test refuses an empty name or one that ends in "/", since neither leaves a file
    // name. Both kinds of refusal end the run instead of skipping the rule.
    if (!(flags & FR_DIR_MERGE) || dotdot || base == p + n) {
        log_printf(LOGCODE_ERROR, "refusing a filter rule from the peer that names a file to read: %.*s\n",
            (int)n, p);
        exit_cleanup(EXIT_USAGE);
    }
    // "/etc/.rules" becomes ".rules". The result points into the caller's text and is not
    // terminated, so it must be used with its length.
    if (p[0] == '/') {
        *pat_len = (unsigned int)(p + n - base);
        *pat = base;
    }
}

// Opens a rule file that only a regular file may be (a FIFO or device there
// could block or feed without end); a final symbolic link is followed only
// when follow is set (never for a name from the peer).
FILE* open_regular_rule_file(const char* fname, bool follow)
{
    // O_NONBLOCK matters before the type is known: opening a FIFO for reading would otherwise wait
    // for a writer. The type is then checked on the open descriptor, so the file checked is the
    // file read.
    int fd = open(fname, O_RDONLY | (follow ? 0 : O_NOFOLLOW) | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        // Reports a wrong file type as a missing file. It is set after close, which may change
        // errno itself.
        errno = ENOENT;
        return nullptr;
    }
    FILE* fp = fdopen(fd, "rb");
    if (!fp)
        close(fd);
    return fp;
}

FILE* open_rule_file(const char* fname, int options)
{
    // The peer test comes first, so a call with both options set does not follow a final symbolic
    // link.
    if (options & RP_FROM_PEER)
        return open_regular_rule_file(fname, false);
    if (options & RP_REGULAR_FILES)
        return open_regular_rule_file(fname, true);
    return fopen(fname, "rbe");
}

} // namespace

filter_rule* template_rule(uint32_t flags)
{
    // Overwrites what an earlier call returned. A caller that needs two templates at once has to
    // copy the first.
    memset(&template_buf, 0, sizeof template_buf);
    template_buf.rule_flags = flags;
    return &template_buf;
}

// Frees the rule and its pattern, which is still null for a rule that never reached add_rule. The
// list of a per-directory merge rule is not released here: free_rule_chain calls
// teardown_mergelist for that first.
void free_rule(filter_rule* rule)
{
    free(rule->pattern);
    free(rule);
}

// Turns the chain around before freeing it, so the rules go in the opposite order to the one they
// were added in and the last registered per-directory merge is torn down first.
void free_rule_chain(filter_rule* first)
{
    filter_rule* reversed = nullptr;
    while (first) {
        filter_rule* next = first->next;
        first->next = reversed;
        reversed = first;
        first = next;
    }
    while (reversed) {
        filter_rule* next = reversed->next;
        if (reversed->rule_flags & FR_DIR_MERGE)
            teardown_mergelist(reversed);
        free_rule(reversed);
        reversed = next;
    }
}

// Frees the rules up to tail, the ones this list owns. Cutting the chain behind tail first keeps
// the inherited rules alive for the list that owns them. They still vanish from this list, because
// head is cleared too.
void clear_rule_list(filter_list* list)
{
    if (list->tail) {
        list->tail->next = nullptr;
        free_rule_chain(list->head);
    }
    list->head = list->tail = nullptr;
}

void parse_filter_str(filter_list* list, const char* text, const filter_rule* tmpl, int options)
{
    if (!text)
        return;
    // Loading the CVS list below refills the static template; keep our own.
    const filter_rule own_tmpl = *tmpl;
    tmpl = &own_tmpl;
    while (true) {
        const char* pat;
        unsigned int pat_len;
        rule_error err;
        // Moves text past the rule just read. Without word splitting the first call consumes
        // everything and the second returns null, which ends the loop.
        filter_rule* rule = parse_rule_tok(&text, tmpl, options, &pat, &pat_len, &err);
        if (err.kind != RULE_OK)
            report_rule_error(err);
        if (!rule)
            break;

        if (pat_len >= MAXPATHLEN) {
            log_printf(LOGCODE_ERROR, "discarding over-long filter: %.*s\n", (int)pat_len, pat);
            free_rule(rule);
            continue;
        }

        // Copied now because add_rule takes over the rule and may free it, while the flags are
        // needed again at the end of the loop.
        uint32_t flags = rule->rule_flags;
        if (flags & FR_CLEARS_LIST) {
            if (DEBUG_GTE(FILTER, 2))
                log_printf(LOGCODE_INFO, "[%s] clearing filter list%s\n", role_name(), list->label);
            clear_rule_list(list);
            free_rule(rule);
            continue;
        }

        if (flags & FR_MERGE) {
            // A merge rule gets here without a name only when it has the C modifier, as in ":C".
            // Other empty rules were refused as syntax errors.
            if (!pat_len) {
                pat = ".cvsignore";
                pat_len = 10;
            }
            if (options & RP_FROM_PEER) {
                confine_peer_merge_name(flags, &pat, &pat_len);
                rule->rule_flags |= FR_FROM_PEER;
            }
            if (flags & FR_HIDE_MERGE_FILE) {
                // The zeroed rule is a plain exclude. Adding it for the last path element keeps
                // the merge file itself out of the transfer, and it lands in the list ahead of the
                // rules that file brings.
                filter_rule* self = (filter_rule*)calloc(1, sizeof(filter_rule));
                if (!self)
                    exit_out_of_memory("parse_filter_str");
                const char* base = pat + pat_len;
                while (base > pat && base[-1] != '/')
                    base--;
                add_rule(list, base, (unsigned int)(pat + pat_len - base), self, 0);
                rule->rule_flags &= ~FR_HIDE_MERGE_FILE;
            }
            if (flags & FR_DIR_MERGE) {
                // While the directories above the transfer are being scanned, the name is resolved
                // first and added with no options. A name that cannot be resolved drops the rule.
                if (in_parent_dirscan) {
                    unsigned int len = pat_len;
                    const char* name = resolve_merge_file_name(pat, &len, module_dir_len);
                    if (name)
                        add_rule(list, name, len, rule, 0);
                    else
                        free_rule(rule);
                    continue;
                }
            } else {
                unsigned int len = pat_len;
                const char* name = resolve_merge_file_name(pat, &len, 0);
                if (name) {
                    if (merge_nesting >= MAX_MERGE_NESTING) {
                        log_printf(LOGCODE_ERROR, "merge files nested too deeply: %s\n", name);
                        exit_cleanup(EXIT_USAGE);
                    }
                    // The name lives in a buffer that the nested parse reuses.
                    char* copy = strdup(name);
                    if (!copy)
                        exit_out_of_memory("parse_filter_str");
                    merge_nesting++;
                    // The merge rule serves as the template, so its modifiers govern each item in
                    // the file. It must stay allocated until this call returns. A file that cannot
                    // be opened ends the run, and the regular-file restriction is passed down to
                    // it.
                    parse_filter_file(list, copy, rule, RP_OPEN_FAILURE_FATAL | (options & RP_REGULAR_FILES));
                    merge_nesting--;
                    free(copy);
                }
                free_rule(rule);
                continue;
            }
        }

        add_rule(list, pat, pat_len, rule, options);

        // A C rule that is not a merge, such as "-C", brings in the CVS ignore list. It was linked
        // above even with an empty pattern.
        if (flags & FR_CVS_MODE && !(flags & FR_MERGE))
            load_cvs_ignore_rules(flags);
    }
}

// Checks the syntax without adding a rule or opening a file. Returns 0 on the first error, 2 when
// the text is valid and has a plain merge rule, else 1. flags_seen collects the flags of the rules
// read before the end or the error.
int check_filter_str(const char* text, const filter_rule* tmpl, int options, uint32_t* flags_seen)
{
    uint32_t seen = 0;
    int ok = 1;
    if (text) {
        const filter_rule own_tmpl = *tmpl;
        while (true) {
            const char* pat;
            unsigned int pat_len;
            rule_error err;
            filter_rule* rule = parse_rule_tok(&text, &own_tmpl, options, &pat, &pat_len, &err);
            if (err.kind != RULE_OK) {
                ok = 0;
                break;
            }
            if (!rule)
                break;
            seen |= rule->rule_flags;
            if ((rule->rule_flags & (FR_MERGE | FR_DIR_MERGE)) == FR_MERGE)
                ok = 2;
            free(rule);
        }
    }
    if (flags_seen)
        *flags_seen = seen;
    return ok;
}

void parse_filter_file(filter_list* list, const char* fname, const filter_rule* tmpl, int options)
{
    if (!fname || !*fname)
        return;

    bool split = tmpl->rule_flags & FR_SPLIT_WORDS;
    FILE* fp;
    // Saved right after the open, because the debug output below could change errno before it is
    // reported.
    int open_errno = 0;
    // "-" means standard input only on the client. A server treats it as an ordinary file name.
    if (strcmp(fname, "-") != 0 || am_server) {
        if (daemon_filter_rules.head) {
            char line[RULE_FILE_ITEM_MAX + 1];
            // The name is cleaned before the daemon's rules see it, so a path with ".." is judged
            // by what it resolves to, and that same cleaned text is then opened.
            strlcpy(line, fname, sizeof line);
            clean_path(line, CLEAN_RESOLVE_DOTDOT);
            if (match_filter_list(&daemon_filter_rules, LOGCODE_LOG_ONLY, line, 0) < 0) {
                fp = nullptr;
                open_errno = ENOENT; // an excluded name counts as not found
            } else {
                fp = open_rule_file(line, options);
                open_errno = errno;
            }
        } else {
            fp = open_rule_file(fname, options);
            open_errno = errno;
        }
    } else
        fp = stdin;

    if (DEBUG_GTE(FILTER, 2)) {
        log_printf(LOGCODE_INFO, "[%s] parse_filter_file(%s,%x,%x)%s\n", role_name(), fname,
            tmpl->rule_flags & ~(uint32_t)FR_FROM_PEER, options & ~(RP_FROM_PEER | RP_REGULAR_FILES),
            fp ? "" : " [not found]");
    }

    if (!fp) {
        if (options & RP_OPEN_FAILURE_FATAL) {
            log_syserr(LOGCODE_ERROR, open_errno, "failed to open %sclude file %s",
                tmpl->rule_flags & FR_IS_INCLUDE ? "in" : "ex", fname);
            exit_cleanup(EXIT_FILE_IO);
        }
        return;
    }
    filter_dir[filter_dir_len] = '\0';

    // The template may be the static one; nested parses of merge rules in
    // this file must not change what this file's items are read with.
    filter_rule own_tmpl = *tmpl;
    // One buffer per open file: parse_filter_str below can come back into this function for a
    // merge rule while this line is still in use.
    char* line = (char*)alloc_array_checked(RULE_FILE_ITEM_MAX + 1, 1, 0);
    if (!line)
        exit_out_of_memory("parse_filter_file");
    while (true) {
        size_t n = 0;
        int ch;
        bool overflow = false;
        while (true) {
            if ((ch = getc(fp)) == EOF) {
                // A read interrupted by a signal is no end of file. The stream's error state is
                // cleared and the same item continues.
                if (ferror(fp) && errno == EINTR) {
                    clearerr(fp);
                    continue;
                }
                break;
            }
            if (split && is_white((unsigned char)ch))
                break;
            // Each "\r" and "\n" ends an item, so a "\r\n" line end produces an extra empty item,
            // which the length check below skips.
            if (from0 ? ch == '\0' : (ch == '\n' || ch == '\r'))
                break;
            if (n < RULE_FILE_ITEM_MAX)
                line[n++] = (char)ch;
            else
                overflow = true;
        }
        line[n] = '\0';
        // The rest of a too-long item has been read up to its separator, so none of it is taken as
        // the next item. The shortened text is dropped, since it could match more than was
        // written.
        if (overflow) {
            log_printf(LOGCODE_ERROR, "discarding over-long filter: %s...\n", line);
            n = 0;
            line[0] = '\0';
        }
        // In a word-split file '#' and ';' do not start comments, so a pattern like "#*" works.
        // Each word arrives here alone, so a rule prefix there must be joined by an underscore, as
        // in "-_foo". The last item counts even without a line end.
        if (n && (split || (line[0] != ';' && line[0] != '#')))
            parse_filter_str(list, line, &own_tmpl, options);
        if (ch == EOF)
            break;
    }
    free(line);
    fclose(fp);
}

void load_cvs_ignore_rules(uint32_t flags)
{
    if (cvs_rules_loaded)
        return;
    // Set before the parsing starts: a rule read below that itself carries FR_CVS_MODE calls this
    // function again and must find the work marked as done.
    cvs_rules_loaded = 1;

    // Three sources go into the list in order: the built-in patterns, the .cvsignore in the home
    // directory, and CVSIGNORE. Only the built-in ones are ignored for deletions, and only from
    // protocol 30 on. With CVS mode in flags, a lone "!" in a later source clears what came before
    // it.
    parse_filter_str(&cvs_filter_rules, default_cvsignore,
        template_rule(flags | (protocol_version >= 30 ? (uint32_t)FR_IGNORE_FOR_DELETE : 0u)), 0);

    const char* home = module_id >= 0 && module_use_chroot(module_id) ? "/" : getenv("HOME");
    char fname[MAXPATHLEN];
    // A joined path that does not fit is skipped, and a missing file is no error because no
    // fatal-open option is passed.
    if (home && join_path(fname, MAXPATHLEN, home, ".cvsignore") < MAXPATHLEN)
        parse_filter_file(&cvs_filter_rules, fname, template_rule(flags), 0);

    parse_filter_str(&cvs_filter_rules, getenv("CVSIGNORE"), template_rule(flags), 0);
}

// Returns the rule state to that of a fresh start. Clearing cvs_rules_loaded matters as much as
// emptying the lists, or the next run would find the CVS list empty and never fill it.
void reset_filter_state()
{
    reset_merge_state();
    clear_rule_list(&filter_rules);
    filter_rules.head = nullptr;
    clear_rule_list(&daemon_filter_rules);
    daemon_filter_rules.head = nullptr;
    clear_rule_list(&cvs_filter_rules);
    cvs_filter_rules.head = nullptr;
    cvs_rules_loaded = 0;
    merge_nesting = 0;
    skip_perishable_rules = 0;
    reset_rule_wire_state();
}

namespace {

// Negotiation runs this once the protocol version is known: a relative
// partial directory is kept out of the transfer.
void add_partial_dir_rule()
{
    // An absolute partial directory gets no rule. A server adds none either, unless it is the
    // local one.
    if (partial_dir && *partial_dir != '/' && (!am_server || local_server)) {
        // FR_BARE_PATTERNS makes the name a pattern as it stands, so a directory called "- x" is
        // not read as a rule prefix. The rule is ignored for deletions except on a sender that
        // speaks a protocol below 30.
        uint32_t flags = FR_BARE_PATTERNS | FR_DIRS_ONLY;
        if (!(am_sender && protocol_version < 30))
            flags |= FR_IGNORE_FOR_DELETE;
        parse_filter_str(&filter_rules, partial_dir, template_rule(flags), 0);
    }
}

// The comma expression installs the callback while static objects are initialised, before main
// runs. The constant itself exists only to make that happen.
[[maybe_unused]] const bool partial_dir_callback_set
    = (add_partial_dir_rule_callback = add_partial_dir_rule, true);

} // namespace
