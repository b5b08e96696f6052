#include "filter/wildcard.h"

#include <cstring>

#include "runtime/containers.h"
#include "runtime/exit.h"

uint64_t wildcard_match_steps = 0;
int wildcard_memo_disabled = 0;

namespace {

using uchar = unsigned char;

constexpr int MATCH = 1;
constexpr int NO_MATCH = 0;
constexpr int ABORT_ALL = -1;
constexpr int ABORT_TO_DOUBLE_STAR = -2;

// Set by wildcard_match_nocase for the duration of one match.
int fold_text_case = 0;

// Remembered results of "pattern from offset P against the text from
// position T". Only the points right after a run of stars are ever retried,
// so each such offset gets a row; a cell holds 0 (unknown), 1 (result 0) or
// 2 (result -2). Results 1 and -1 end the whole match, so they never repeat.
struct match_memo {
    const uchar* pattern;
    const int32_t* row_of; // per pattern offset: row, or -1
    uint8_t* cells; // 2 bits per cell, rows * cols cells
    size_t cols; // text length + 1
};
match_memo* memo = nullptr;

uint8_t* memo_cells_buf = nullptr;
size_t memo_cells_cap = 0;
int32_t* memo_rows_buf = nullptr;
size_t memo_rows_cap = 0;

const char* const no_more_pieces[1] = { nullptr };

// C-locale byte classes, independent of the user's locale.
bool is_upper(uchar c)
{
    return c >= 'A' && c <= 'Z';
}
bool is_lower(uchar c)
{
    return c >= 'a' && c <= 'z';
}
bool is_alpha(uchar c)
{
    return is_upper(c) || is_lower(c);
}
bool is_digit(uchar c)
{
    return c >= '0' && c <= '9';
}
bool is_alnum(uchar c)
{
    return is_alpha(c) || is_digit(c);
}
bool is_blank(uchar c)
{
    return c == ' ' || c == '\t';
}
bool is_cntrl(uchar c)
{
    return c < 0x20 || c == 0x7f;
}
bool is_graph(uchar c)
{
    return c > 0x20 && c < 0x7f;
}
bool is_print(uchar c)
{
    return c >= 0x20 && c < 0x7f;
}
bool is_punct(uchar c)
{
    return is_graph(c) && !is_alnum(c);
}
bool is_space(uchar c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}
bool is_xdigit(uchar c)
{
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

struct char_class {
    const char* name;
    bool (*test)(uchar);
};
const char_class char_classes[] = {
    { "alnum", is_alnum },
    { "alpha", is_alpha },
    { "blank", is_blank },
    { "cntrl", is_cntrl },
    { "digit", is_digit },
    { "graph", is_graph },
    { "lower", is_lower },
    { "print", is_print },
    { "punct", is_punct },
    { "space", is_space },
    { "upper", is_upper },
    { "xdigit", is_xdigit },
};

// Evaluates the set that starts after "[" at *pp for the byte t. Leaves *pp on
// the closing "]". Returns 1 when t is a member, 0 when not, -1 when the
// pattern is malformed.
int match_set(const uchar** pp, uchar t)
{
    const uchar* p = *pp;
    uchar ch = *p;
    uchar prev = 0;
    int matched = 0;
    do {
        if (!ch)
            return ABORT_ALL;
        if (ch == '\\') {
            ch = *++p;
            if (!ch)
                return ABORT_ALL;
            if (t == ch)
                matched = 1;
        } else if (ch == '-' && prev && p[1] && p[1] != ']') {
            ch = *++p;
            if (ch == '\\') {
                ch = *++p;
                if (!ch)
                    return ABORT_ALL;
            }
            if (t >= prev && t <= ch)
                matched = 1;
            ch = 0; // a range end cannot start another range
        } else if (ch == '[' && p[1] == ':') {
            const uchar* name = p += 2;
            while ((ch = *p) && ch != ']')
                p++;
            if (!ch)
                return ABORT_ALL;
            if (p == name || p[-1] != ':') {
                // No ":]" before the "]": the "[" is an ordinary member and the
                // scan goes on with the ":".
                p = name - 2;
                ch = '[';
                if (t == ch)
                    matched = 1;
                continue;
            }
            size_t name_len = (size_t)(p - name) - 1;
            const char_class* found = nullptr;
            for (const char_class& cc : char_classes) {
                if (strlen(cc.name) == name_len && memcmp(cc.name, name, name_len) == 0) {
                    found = &cc;
                    break;
                }
            }
            if (!found)
                return ABORT_ALL;
            if (found->test(t))
                matched = 1;
            ch = 0; // a class cannot start a range
        } else if (t == ch)
            matched = 1;
    } while (prev = ch, (ch = *++p) != ']');
    *pp = p;
    return matched;
}

int match_here(const uchar* p, const uchar* text, const char* const* more, size_t pos);

// One retry point of a star: the remembered result when there is one.
int match_at_star(const uchar* p, const uchar* text, const char* const* more, size_t pos)
{
    if (!memo)
        return match_here(p, text, more, pos);
    int32_t row = memo->row_of[p - memo->pattern];
    size_t cell = (size_t)row * memo->cols + pos;
    uint8_t* byte = &memo->cells[cell / 4];
    int shift = (int)(cell % 4) * 2;
    int known = (*byte >> shift) & 3;
    if (known == 1)
        return NO_MATCH;
    if (known == 2)
        return ABORT_TO_DOUBLE_STAR;
    int r = match_here(p, text, more, pos);
    if (r == NO_MATCH)
        *byte |= (uint8_t)(1 << shift);
    else if (r == ABORT_TO_DOUBLE_STAR)
        *byte |= (uint8_t)(2 << shift);
    return r;
}

// Walks pattern and text together; `pos` is the offset of `text` in the
// concatenated text (the memo key).
int match_here(const uchar* p, const uchar* text, const char* const* more, size_t pos)
{
    ++wildcard_match_steps;
    for (uchar pc; (pc = *p) != '\0'; text++, p++, pos++) {
        uchar t;
        while ((t = *text) == '\0') {
            if (!*more) {
                if (pc != '*')
                    return ABORT_ALL;
                break;
            }
            text = (const uchar*)*more++;
        }
        if (fold_text_case && is_upper(t))
            t = (uchar)(t - 'A' + 'a');
        switch (pc) {
        case '\\':
            // A backslash at the end compares the pattern's NUL with a text
            // byte, so it never matches.
            pc = *++p;
            if (t != pc)
                return NO_MATCH;
            continue;
        default:
            if (t != pc)
                return NO_MATCH;
            continue;
        case '?':
            if (t == '/')
                return NO_MATCH;
            continue;
        case '[': {
            pc = *++p;
            bool negated = pc == '!' || pc == '^';
            if (negated)
                p++;
            int r = match_set(&p, t);
            if (r < 0)
                return ABORT_ALL;
            if ((r != 0) == negated || t == '/')
                return NO_MATCH;
            continue;
        }
        case '*': {
            bool double_star = false;
            if (*++p == '*') {
                while (*++p == '*') { }
                double_star = true;
            }
            if (*p == '\0') {
                if (!double_star) {
                    const uchar* s = text;
                    do {
                        if (strchr((const char*)s, '/'))
                            return NO_MATCH;
                    } while ((s = (const uchar*)*more++) != nullptr);
                }
                return MATCH;
            }
            while (true) {
                if (t == '\0') {
                    if ((text = (const uchar*)*more++) == nullptr)
                        break;
                    t = *text;
                    continue;
                }
                int r = match_at_star(p, text, more, pos);
                if (r != NO_MATCH) {
                    if (!double_star || r != ABORT_TO_DOUBLE_STAR)
                        return r;
                } else if (!double_star && t == '/')
                    return ABORT_TO_DOUBLE_STAR;
                t = *++text;
                pos++;
            }
            return ABORT_ALL;
        }
        }
    }
    do {
        if (*text)
            return NO_MATCH;
    } while ((text = (const uchar*)*more++) != nullptr);
    return MATCH;
}

// Sets up the memo for one pattern and text; restores the previous one on
// destruction. Without two star runs no retry point can be reached twice in
// one attempt, so no memo is kept.
struct memo_scope {
    match_memo m;
    match_memo* saved;

    memo_scope(const char* pattern, const char* text, const char* const* more)
    {
        saved = memo;
        memo = nullptr;
        size_t plen = strlen(pattern);
        size_t rows = 0;
        for (size_t i = 1; i <= plen; i++) {
            if (pattern[i - 1] == '*' && pattern[i] != '*')
                rows++;
        }
        if (rows < 2 || wildcard_memo_disabled)
            return;
        size_t tlen = strlen(text);
        for (const char* const* a = more; *a; a++)
            tlen += strlen(*a);
        size_t cols = tlen + 1;
        if (cols > SIZE_MAX / 4 / rows)
            exit_out_of_memory("wildcard_match");
        size_t bytes = (rows * cols + 3) / 4;
        if (bytes > memo_cells_cap) {
            void* nb = realloc_array_checked(memo_cells_buf, 1, bytes);
            if (!nb)
                exit_out_of_memory("wildcard_match");
            memo_cells_buf = (uint8_t*)nb;
            memo_cells_cap = bytes;
        }
        if (plen + 1 > memo_rows_cap) {
            void* nb = realloc_array_checked(memo_rows_buf, sizeof(int32_t), plen + 1);
            if (!nb)
                exit_out_of_memory("wildcard_match");
            memo_rows_buf = (int32_t*)nb;
            memo_rows_cap = plen + 1;
        }
        int32_t row = 0;
        memo_rows_buf[0] = -1;
        for (size_t i = 1; i <= plen; i++)
            memo_rows_buf[i] = pattern[i - 1] == '*' && pattern[i] != '*' ? row++ : -1;
        memset(memo_cells_buf, 0, bytes);
        m.pattern = (const uchar*)pattern;
        m.row_of = memo_rows_buf;
        m.cells = memo_cells_buf;
        m.cols = cols;
        memo = &m;
    }
    ~memo_scope() { memo = saved; }
};

} // namespace

int wildcard_match_core(const char* pattern, const char* text, const char* const* more)
{
    if (!more)
        more = no_more_pieces;
    memo_scope scope(pattern, text, more);
    return match_here((const uchar*)pattern, (const uchar*)text, more, 0);
}

bool wildcard_match(const char* pattern, const char* text)
{
    return wildcard_match_core(pattern, text, nullptr) == MATCH;
}

bool wildcard_match_nocase(const char* pattern, const char* text)
{
    fold_text_case = 1;
    bool r = wildcard_match_core(pattern, text, nullptr) == MATCH;
    fold_text_case = 0;
    return r;
}

const char* tail_path_elements(const char* const** pieces_io, int count)
{
    const char* const* first = *pieces_io;
    const char* const* a = first;
    while (*a)
        a++;
    while (a != first) {
        const char* s = *--a;
        for (size_t i = strlen(s); i-- > 0;) {
            if (s[i] == '/' && !--count) {
                *pieces_io = a + 1;
                return s + i + 1;
            }
        }
    }
    if (count == 1 && *first) {
        *pieces_io = first + 1;
        return *first;
    }
    return nullptr;
}

bool wildcard_match_path(const char* pattern, const char* const* pieces, int where)
{
    const char* const* a = pieces;
    const char* text = where > 0 ? tail_path_elements(&a, where) : *a++;
    if (!text)
        return false;
    // One memo serves the first attempt and every retry: a result depends
    // only on the pattern offset and the text position.
    memo_scope scope(pattern, text, a);
    const uchar* p = (const uchar*)pattern;
    const uchar* t = (const uchar*)text;
    size_t pos = 0;
    int matched = match_here(p, t, a, pos);
    if (matched != MATCH && where < 0 && matched != ABORT_ALL) {
        while (true) {
            if (*t == '\0') {
                if ((t = (const uchar*)*a++) == nullptr)
                    return false;
                continue;
            }
            pos++;
            if (*t++ == '/' && (matched = match_here(p, t, a, pos)) != NO_MATCH
                && matched != ABORT_TO_DOUBLE_STAR)
                break;
        }
    }
    return matched == MATCH;
}

int literal_match_pieces(const char* literal, const char* text, const char* const* more)
{
    if (!more)
        more = no_more_pieces;
    for (; *literal; text++, literal++) {
        while (*text == '\0') {
            if ((text = *more++) == nullptr)
                return 0;
        }
        if (*text != *literal)
            return 0;
    }
    do {
        if (*text)
            return 0;
    } while ((text = *more++) != nullptr);
    return 1;
}

bool literal_match_path(const char* pattern, const char* const* pieces, int where)
{
    const char* const* a = pieces;
    const char* text = where > 0 ? tail_path_elements(&a, where) : *a++;
    if (!text)
        return false;
    return literal_match_pieces(pattern, text, a) == 1;
}
