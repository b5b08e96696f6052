/*
 * Puts file-list entries into name order and builds lookup, duplicate removal and pruning on that
 * order. entry_name_compare walks two names piece by piece (directory, slash, base name, closing
 * slash) without joining them into strings; sorting and binary search both go through it, so a
 * list must be searched under the protocol version it was sorted with. flist_sort_and_dedup sorts
 * first, then drops duplicates while setting low and high, strips leading slashes and prunes.
 * Entries are cleared in place instead of being removed, so indexes stay stable and code walking a
 * list has to expect inactive entries.
 */
#include "filelist/flist_sort.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "filelist/flist.h"
#include "filelist/make_file.h"
#include "runtime/containers.h"
#include "runtime/exit.h"
#include "runtime/log.h"
#include "runtime/paths.h"
#include "settings/option_settings.h"
#include "settings/output_words.h"
#include "settings/protocol_state.h"
#include "settings/roles.h"

namespace {

enum { S_DIR, S_SLASH, S_BASE, S_TRAILING };
enum { T_PATH, T_ITEM };

// Set when the second name runs out with no difference found, and reset at the start of every
// comparison, so entry_name_has_prefix reads it right after its own call.
int found_prefix;

struct side {
    const unsigned char* c;
    int state;
    // T_PATH while the current piece belongs to a directory path, T_ITEM for a plain name or at
    // the end; below protocol 29 it stays T_ITEM, so types do not affect the order.
    int type;
    const file_entry* e;
};

const unsigned char slash_piece[] = "/";
const unsigned char empty_piece[] = "";

void start_base(side& s, bool path_typing)
{
    const char* base = entry_base_name(s.e);
    bool dir = entry_is_dir(s.e);
    // A "." directory contributes no bytes: the empty piece in S_TRAILING makes it end at once,
    // which sorts it ahead of its siblings.
    if (path_typing && dir && base[0] == '.' && base[1] == '\0') {
        s.c = empty_piece;
        s.state = S_TRAILING;
        s.type = T_ITEM;
        return;
    }
    s.c = (const unsigned char*)base;
    s.state = S_BASE;
    s.type = path_typing && dir ? T_PATH : T_ITEM;
}

// Moves an exhausted side to its next piece; returns true when it has reached
// its end (the end counts only for the second side).
bool advance(side& s, bool path_typing)
{
    switch (s.state) {
    case S_DIR:
        s.state = S_SLASH;
        s.c = slash_piece;
        return false;
    case S_SLASH:
        start_base(s, path_typing);
        return false;
    case S_BASE:
        s.state = S_TRAILING;
        if (s.type == T_PATH) {
            s.c = slash_piece;
            return false;
        }
        s.type = T_ITEM;
        return true;
    default:
        s.type = T_ITEM;
        return true;
    }
}

} // namespace

int entry_name_compare(const file_entry* f1, const file_entry* f2)
{
    found_prefix = 0;
    bool a1 = entry_is_active(f1), a2 = entry_is_active(f2);
    if (!a1)
        return a2 ? -1 : 0;
    if (!a2)
        return 1;
    bool path_typing = protocol_version >= 29;
    side a { nullptr, 0, 0, f1 }, b { nullptr, 0, 0, f2 };
    // Equal pointers mean the same directory text, or none on both sides, so comparing can start
    // at the base names; equal text at different addresses gives the same result the longer way.
    if (f1->dir_name == f2->dir_name) {
        start_base(a, path_typing);
        start_base(b, path_typing);
    } else {
        for (side* s : { &a, &b }) {
            if (s->e->dir_name) {
                s->c = (const unsigned char*)s->e->dir_name;
                s->state = S_DIR;
                s->type = path_typing ? T_PATH : T_ITEM;
            } else {
                start_base(*s, path_typing);
            }
        }
    }
    // Items sort before paths: from protocol 29 on, file "z" comes before directory "a" beside it.
    if (a.type != b.type)
        return a.type == T_ITEM ? -1 : 1;
    for (;;) {
        if (!*a.c) {
            advance(a, path_typing);
            if (*b.c && a.type != b.type)
                return a.type == T_ITEM ? -1 : 1;
        }
        if (!*b.c) {
            if (advance(b, path_typing)) {
                found_prefix = 1;
                if (!*a.c)
                    return 0;
            }
            if (a.type != b.type)
                return a.type == T_ITEM ? -1 : 1;
        }
        // Bytes are read as unsigned, so 0x80 and above sort after ASCII; a side that has ended
        // contributes 0 and sorts before one with bytes left.
        int d = (int)*a.c++ - (int)*b.c++;
        if (d)
            return d;
    }
}

int entry_ptr_compare(const void* a, const void* b)
{
    return entry_name_compare(*(file_entry* const*)a, *(file_entry* const*)b);
}

int entry_name_has_prefix(const file_entry* a, const file_entry* b)
{
    entry_name_compare(a, b);
    return found_prefix;
}

// Merges by moving what remains of the first half to scratch. With a, d in the first half and b, c
// in the second, a is skipped, d is copied out, b and c slide down and d lands last.
void merge_sort_entries(file_entry** array, int count, file_entry** scratch)
{
    int n1 = count / 2, n2 = count - n1;
    file_entry** second = array + n1;
    if (n1 > 1)
        merge_sort_entries(array, n1, scratch);
    if (n2 > 1)
        merge_sort_entries(second, n2, scratch);
    // Leading entries of the first half that already sit before the second
    // half stay where they are.
    int skip = 0;
    while (skip < n1 && entry_name_compare(array[skip], second[0]) <= 0)
        skip++;
    if (skip == n1)
        return;
    int left = n1 - skip;
    memcpy(scratch, array + skip, (size_t)left * sizeof *scratch);
    file_entry** out = array + skip;
    int i = 0, j = 0;
    while (i < left && j < n2) {
        // Strict less-than takes the first half's entry on a tie, which keeps the sort stable.
        // Writing cannot overrun second[j], because out stands at skip + i + j and i is below left
        // here.
        if (entry_name_compare(second[j], scratch[i]) < 0)
            *out++ = second[j++];
        else
            *out++ = scratch[i++];
    }
    while (i < left)
        *out++ = scratch[i++];
}

void sort_entries(file_entry** array, int count)
{
    if (count < 2)
        return;
    // qsort promises nothing about the order of equal names, so which duplicate comes first may
    // differ from the merge sort.
    if (use_qsort) {
        qsort(array, (size_t)count, sizeof *array, entry_ptr_compare);
        return;
    }
    file_entry** scratch = (file_entry**)alloc_array_checked((size_t)(count + 1) / 2, sizeof(file_entry*), 0);
    if (!scratch)
        exit_out_of_memory("sort_entries");
    merge_sort_entries(array, count, scratch);
    free(scratch);
}

int flist_lookup(file_list* fl, file_entry* sought)
{
    int low = fl->low, high = fl->high;
    while (low <= high) {
        int mid = (low + high) / 2;
        int m = mid;
        file_entry* e = fl->sorted[mid];
        if (!entry_is_active(e)) {
            int hops = 0;
            while (m <= high && !entry_is_active(fl->sorted[m])) {
                int32_t step = entry_depth(fl->sorted[m]);
                m += step > 0 ? step : 1;
                hops++;
            }
            if (hops > 1 && m - mid > 0)
                set_entry_depth(fl->sorted[mid], m - mid);
            // Nothing active lies from mid to high, so the search walks back from mid and makes
            // the active entry it finds, or a place below low, the new upper bound.
            if (m > high) {
                int h = mid, back_hops = 0;
                do {
                    uint32_t step = fl->sorted[h]->size_low;
                    h -= step > 0 ? (int)step : 1;
                    back_hops++;
                } while (h >= low && !entry_is_active(fl->sorted[h]));
                if (back_hops > 1 && h >= 0)
                    fl->sorted[mid]->size_low = (uint32_t)(mid - h);
                high = h;
                continue;
            }
            e = fl->sorted[m];
        }
        int r = entry_name_compare(e, sought);
        if (r == 0) {
            if (protocol_version < 29 && entry_is_dir(e) != entry_is_dir(sought))
                return -1;
            return m;
        }
        if (r < 0)
            low = m + 1;
        else
            high = mid - 1;
    }
    return -1;
}

int flist_lookup_any_type(file_list* fl, file_entry* sought)
{
    int ndx = flist_lookup(fl, sought);
    if (ndx >= 0)
        return ndx;
    // From protocol 29 the type affects where a name sorts, so a second search is needed with
    // sought posing as the other type. Its mode is changed for that time, so sought must be
    // writable.
    uint16_t save = sought->mode;
    sought->mode = entry_is_dir(sought) ? 0100000 : 0040000;
    ndx = flist_lookup(fl, sought);
    sought->mode = save;
    return ndx;
}

static void drop_entry(file_list* fl, int i, int dropped, bool receiving)
{
    if (!receiving)
        return;
    if (DEBUG_GTE(DUP, 1)) {
        log_printf(LOGCODE_INFO, "removing duplicate name %s from file list (%d)\n",
            entry_full_name(fl->sorted[i], nullptr), dropped + fl->ndx_start);
    }
    clear_entry(fl->sorted[dropped]);
}

// The first active index from `from` on, stopping at limit.
static int next_active(const file_list* fl, int from, int limit)
{
    while (from < limit && !entry_is_active(fl->sorted[from]))
        from++;
    return from;
}

// Restores the depth words of a chain of not-yet-kept directories, counting
// down from `depth`; returns the index where the chain ended.
static int keep_chain(file_list* fl, int head, int depth)
{
    while (head >= 0) {
        file_entry* e = fl->sorted[head];
        // A negative word w links to index -w - 1, so -6 leads to 5; zero or above is not a link
        // and ends the chain.
        int32_t w = entry_depth(e);
        if (w >= 0)
            break;
        // Chain members sit one level apart, so counting down from the deepest restores their
        // depths. The link was read beforehand because this overwrites it.
        set_entry_depth(e, depth--);
        head = -w - 1;
    }
    return head;
}

// Clears up to count directories of a chain of not-yet-kept ones (those
// found empty); returns the index where it stopped.
static int clear_chain(file_list* fl, int head, int count)
{
    for (; count > 0 && head >= 0; count--) {
        file_entry* e = fl->sorted[head];
        int32_t w = entry_depth(e);
        if (w >= 0)
            break;
        clear_entry(e);
        head = -w - 1;
    }
    return head;
}

// Empty directories are found with a chain through the depth words: a
// directory not yet known to hold anything stores -(previous member) - 1.
static void prune_dir_chain(file_list* fl)
{
    int head = 0, prev_depth = 0;
    for (int i = fl->low; i <= fl->high; i++) {
        file_entry* e = fl->sorted[i];
        if (!entry_is_active(e))
            continue;
        int32_t depth = entry_depth(e);
        if (entry_is_dir(e) && depth > 0) {
            // A new directory closes the pending ones at its own level or deeper, which can gain
            // no more contents. Going from depth 3 to 2 clears 3 - 2 + 1 = 2 of them; going from 1
            // to 2 clears none.
            head = clear_chain(fl, head, prev_depth - depth + 1);
            prev_depth = depth;
            char name[MAXPATHLEN];
            entry_full_name(e, name);
            // A directory the filters match keeps its real depth and rescues its pending parents,
            // so it stays even when empty.
            if (name_is_excluded(name, 1, FILTERS_ALL))
                keep_chain(fl, head, depth - 1);
            else
                set_entry_depth(e, -head - 1);
            head = i;
        } else {
            // A file, or a directory of depth 0, shows that the pending chain is not empty, so
            // those directories get their depths back.
            head = keep_chain(fl, head, prev_depth);
            if (head < 0)
                head = 0;
        }
    }
    clear_chain(fl, head, INT_MAX);
    while (fl->low <= fl->high && !entry_is_active(fl->sorted[fl->low]))
        fl->low++;
    while (fl->high >= fl->low && !entry_is_active(fl->sorted[fl->high]))
        fl->high--;
}

void flist_sort_and_dedup(file_list* fl, int strip_root)
{
    if (!fl->used) {
        fl->low = 0;
        fl->high = -1;
        return;
    }
    sort_entries(fl->sorted, fl->used);
    bool receiving = !am_sender;
    if (!receiving && !inc_recursive) {
        fl->low = 0;
        fl->high = fl->used - 1;
    } else {
        fl->low = next_active(fl, 0, fl->used);
        if (fl->low == fl->used)
            fl->low = 0;
        int prev = fl->low;
        for (int i = fl->low + 1; i < fl->used; i++) {
            file_entry* e = fl->sorted[i];
            if (!entry_is_active(e))
                continue;
            int j = -1;
            if (entry_name_compare(e, fl->sorted[prev]) == 0) {
                j = prev;
            } else if (protocol_version >= 29 && entry_is_dir(e)) {
                // A file of the same name sorts apart from the directory, so it is looked up as a
                // regular file among the entries up to prev. In the order a, b, a/ the directory
                // at 2 finds the file at 0; the directory is kept, and low moves from 0 to 1.
                uint16_t save = e->mode;
                int save_high = fl->high;
                e->mode = 0100000;
                fl->high = prev;
                j = flist_lookup(fl, e);
                fl->high = save_high;
                e->mode = save;
            }
            if (j < 0) {
                prev = i;
                continue;
            }
            file_entry* fj = fl->sorted[j];
            int keep, dropped;
            if (entry_is_dir(e) && !entry_is_dir(fj)) {
                keep = i;
                dropped = j;
            } else if (entry_is_dir(e)) {
                keep = j;
                dropped = i;
                if (!receiving) {
                    e->flags |= FLAG_DUP_DIR;
                } else {
                    // The surviving directory takes over the duplicate's top-level and contents
                    // marks, and stays implied only if both were.
                    fj->flags |= e->flags & (FLAG_TOP_LEVEL | FLAG_DIR_CONTENTS);
                    if (!(e->flags & FLAG_IMPLIED))
                        fj->flags &= ~FLAG_IMPLIED;
                }
            } else {
                keep = j;
                dropped = i;
            }
            drop_entry(fl, i, dropped, receiving);
            if (keep == i) {
                if (fl->low == dropped)
                    fl->low = next_active(fl, dropped + 1, i);
                prev = i;
            }
        }
        fl->high = prev;
    }
    if (strip_root) {
        for (int i = fl->low; i <= fl->high; i++) {
            file_entry* e = fl->sorted[i];
            if (!entry_is_active(e) || !e->dir_name)
                continue;
            const char* d = e->dir_name;
            // The pointer moves within the existing text, so "/usr/lib" becomes "usr/lib" without
            // a copy; slashes alone leave no directory.
            while (*d == '/')
                d++;
            e->dir_name = *d ? d : nullptr;
        }
    }
    if (receiving && prune_empty_dirs)
        prune_dir_chain(fl);
}
