/*
 * Builds, addresses and frees file entries and the lists that hold them. Accessors find an
 * optional word by counting the words in front of it, so an entry's flags and the process-wide
 * slot settings must be fixed before its words are read or written. Chained lists share one pool
 * and divide a single global index range, which flist_for_index maps back to a list; temporary
 * lists own a private pool. Source directories and run-long texts sit in process tables that
 * outlast the lists until reset_flist_state empties them.
 */
#include "filelist/flist.h"

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <sys/sysmacros.h>
#include <vector>

#include "runtime/containers.h"
#include "runtime/exit.h"
#include "runtime/extent_pool.h"
#include "runtime/format.h"
#include "runtime/log.h"
#include "runtime/paths.h"
#include "runtime/role.h"
#include "runtime/text.h"
#include "settings/option_settings.h"
#include "settings/output_words.h"
#include "settings/protocol_state.h"
#include "settings/roles.h"

file_list* first_flist;
file_list* cur_flist;
file_list* dir_flist;
int flist_count;
int flist_csum_len = 16;

// The layout words belong to the protocol state; these weak definitions
// stand in until it defines them.
__attribute__((weak)) int extra_slot_count = 1;
__attribute__((weak)) int uid_slot;
__attribute__((weak)) int gid_slot;

// Created with the first chained list and deleted with the last one, so it is null whenever the
// chain is empty.
static extent_pool* shared_pool;

// Texts that live for the run; kept in a table so that they stay reachable
// and a test reset can free them.
static std::vector<char*>* run_texts;

char* keep_run_text(const char* text, size_t len)
{
    char* t = (char*)malloc(len + 1);
    if (!t)
        exit_out_of_memory("keep_run_text");
    memcpy(t, text, len);
    t[len] = '\0';
    if (!run_texts)
        run_texts = new std::vector<char*>;
    run_texts->push_back(t);
    return t;
}

// Source directories are few and live for the whole run, so a plain table
// indexed by handle is enough; handle 0 is NULL (the start directory).
static std::vector<const char*>* src_dirs;

void setup_entry_layout()
{
    // Word 1 is taken in every entry, so owner and group follow it. With both kept there are 3
    // base words, uid in 2 and gid in 3; with only the group kept there are 2, and gid moves to 2.
    // Changing this after entries exist would make their words be read from the wrong places.
    extra_slot_count = 1 + (preserve_owner ? 1 : 0) + (preserve_group ? 1 : 0);
    uid_slot = preserve_owner ? 2 : 0;
    gid_slot = preserve_group ? (preserve_owner ? 3 : 2) : 0;
}

uint32_t src_dir_handle(const char* dir)
{
    if (!dir)
        return 0;
    if (!src_dirs)
        src_dirs = new std::vector<const char*>(1, nullptr);
    // Compares pointers, not text: equal names at different addresses get separate handles. The
    // pointer itself is stored, so the text must outlive the table entry. The search runs from the
    // newest handle down and stops before the reserved slot 0.
    for (size_t i = src_dirs->size(); i-- > 1;) {
        if ((*src_dirs)[i] == dir)
            return (uint32_t)i;
    }
    src_dirs->push_back(dir);
    return (uint32_t)(src_dirs->size() - 1);
}

const char* src_dir_of_handle(uint32_t h)
{
    if (!h || !src_dirs || h >= src_dirs->size())
        return nullptr;
    return (*src_dirs)[h];
}

static int opt_nsec(const file_entry* e)
{
    return (e->flags & FLAG_HAS_NSEC) ? 1 : 0;
}
static int opt_size64(const file_entry* e)
{
    return (e->flags & FLAG_SIZE64) ? 1 : 0;
}

int entry_hlink_words(const file_entry* e)
{
    // The count depends on inc_recursive at the time of the call, so that setting must not change
    // while entries with these words exist.
    if (!(e->flags & (FLAG_HLINKED | FLAG_HL_DONE)) || entry_is_dir(e))
        return 0;
    return inc_recursive ? 2 : 1;
}

// Number of optional words in front of the type block.
static int type_block_base(const file_entry* e)
{
    // Example: with owner and group kept, an entry with nanoseconds but no large size or hard link
    // has base 3 + 1 = 4, so a device's minor is word 5 and its major word 6.
    return extra_slot_count + opt_nsec(e) + opt_size64(e) + entry_hlink_words(e);
}

int64_t entry_size(const file_entry* e)
{
    uint64_t s = e->size_low;
    // The high word comes after the nanosecond word if there is one, hence the shift by opt_nsec.
    if (e->flags & FLAG_SIZE64)
        s |= (uint64_t)*entry_word(e, extra_slot_count + opt_nsec(e) + 1) << 32;
    return (int64_t)s;
}

uint32_t entry_nsec(const file_entry* e)
{
    return (e->flags & FLAG_HAS_NSEC) ? *entry_word(e, extra_slot_count + 1) : 0;
}

static uint32_t* gnum_word(const file_entry* e)
{
    assert(entry_hlink_words(e));
    return entry_word(e, extra_slot_count + opt_nsec(e) + opt_size64(e) + 1);
}

int32_t entry_gnum(const file_entry* e)
{
    return (int32_t)*gnum_word(e);
}
void set_entry_gnum(file_entry* e, int32_t g)
{
    *gnum_word(e) = (uint32_t)g;
}

static uint32_t* group_prev_word(const file_entry* e)
{
    // Word numbers grow towards lower addresses, so w - 1 is the second hard-link word. Without
    // incremental recursion both values share one word, and setting either overwrites the other.
    uint32_t* w = gnum_word(e);
    return inc_recursive ? w - 1 : w;
}

int32_t entry_group_prev(const file_entry* e)
{
    return (int32_t)*group_prev_word(e);
}
void set_entry_group_prev(file_entry* e, int32_t v)
{
    *group_prev_word(e) = (uint32_t)v;
}

uint32_t entry_rdev_minor(const file_entry* e)
{
    return *entry_word(e, type_block_base(e) + 1);
}
uint32_t entry_rdev_major(const file_entry* e)
{
    return *entry_word(e, type_block_base(e) + 2);
}

void set_entry_rdev(file_entry* e, uint32_t major, uint32_t minor)
{
    *entry_word(e, type_block_base(e) + 1) = minor;
    *entry_word(e, type_block_base(e) + 2) = major;
}

unsigned char* entry_sum(const file_entry* e)
{
    // The highest-numbered word has the lowest address, so the 16 bytes start at word 4 of the
    // block and run up through word 1.
    return reinterpret_cast<unsigned char*>(entry_word(e, type_block_base(e) + 4));
}

int32_t* entry_dir_word(const file_entry* e, int which)
{
    return reinterpret_cast<int32_t*>(entry_word(e, type_block_base(e) + which));
}

uint32_t* entry_relnames_word(const file_entry* e)
{
    return entry_word(e, type_block_base(e) + 4);
}

// dir_dev has the device block's layout (minor, major).
dev_t entry_dir_dev(const file_entry* e)
{
    return makedev(entry_rdev_major(e), entry_rdev_minor(e));
}

void set_entry_dir_dev(file_entry* e, dev_t dev)
{
    set_entry_rdev(e, (uint32_t)major(dev), (uint32_t)minor(dev));
}

static size_t extra_area(int extras)
{
    // Rounds up to a multiple of 8: three extra words take 12 bytes and get 16. The padding lies
    // at the start of the block, leaving word 1 directly before the fixed part.
    return ((size_t)extras * EXTRA_LEN + 7) & ~(size_t)7;
}

file_entry* alloc_entry(extent_pool* pool, int extras, size_t tail, const char* tag)
{
    size_t pad = extra_area(extras);
    size_t total = pad + FILE_STRUCT_LEN + tail;
    char* block;
    if (pool) {
        block = (char*)extent_pool_alloc(pool, total, tag);
        if (!block)
            exit_out_of_memory(tag);
    } else {
        block = (char*)malloc(total);
        if (!block)
            exit_out_of_memory(tag);
    }
    memset(block, 0, total);
    file_entry* e = reinterpret_cast<file_entry*>(block + pad);
    // free_unpooled_entry recovers the start of the block from this count, so extras must be at
    // least 1 and word 1 must not be reused for a depth or handle.
    if (!pool)
        *entry_word(e, 1) = (uint32_t)extras;
    return e;
}

void free_unpooled_entry(file_entry* e)
{
    if (!e)
        return;
    free(reinterpret_cast<char*>(e) - extra_area((int)*entry_word(e, 1)));
}

static void pool_failure(const char* tag)
{
    exit_out_of_memory(tag);
}

file_list* flist_create(int flags, const char* tag)
{
    file_list* fl = (file_list*)calloc(1, sizeof(file_list));
    if (!fl)
        exit_out_of_memory(tag);
    fl->dir_ndx = -1;
    fl->high = -1;
    if (flags & FLIST_TEMPORARY) {
        // A temporary list returns with prev still null, which is how flist_destroy knows that it
        // is outside the chain and owns its pool.
        fl->pool = extent_pool_new(128 * 1024, 0, pool_failure, POOL_SIZE_INCLUDES_HEADER);
        if (!fl->pool)
            exit_out_of_memory(tag);
        return fl;
    }
    if (!first_flist) {
        shared_pool = extent_pool_new(256 * 1024, 0, pool_failure, POOL_SIZE_INCLUDES_HEADER);
        if (!shared_pool)
            exit_out_of_memory(tag);
        fl->pool = shared_pool;
        fl->ndx_start = fl->list_no = inc_recursive ? 1 : 0;
        // The first list's prev points to the last list, here itself, which gives the tail without
        // a walk. The next pointers do not wrap; the last one is null.
        fl->prev = fl;
        first_flist = cur_flist = fl;
    } else {
        file_list* last = first_flist->prev;
        fl->pool = shared_pool;
        // If the last list starts at 1 and holds 5 entries, it covers 1 to 5 and this one starts
        // at 7, leaving 6 as its directory index. The last list must be complete by now, since
        // entries added to it later would run into this range.
        fl->ndx_start = last->ndx_start + last->used + 1;
        fl->list_no = last->list_no + 1;
        fl->prev = last;
        last->next = fl;
        first_flist->prev = fl;
    }
    fl->pool_mark = extent_pool_checkpoint(fl->pool, 0);
    flist_count++;
    return fl;
}

void flist_expand(file_list* fl, int extra)
{
    // The sum is formed in 64 bits so that it cannot overflow the 32-bit counters.
    if ((int64_t)fl->used + extra <= fl->capacity)
        return;
    int64_t cap = fl->capacity;
    if (cap < 32768)
        cap = 32768;
    else if (cap < 16777216)
        cap *= 2;
    else
        cap += 16777216;
    // Growth starts at 32768 pointers, doubles up to 16777216 and then adds that much each time; a
    // larger request is met exactly.
    if (cap < (int64_t)fl->used + extra)
        cap = (int64_t)fl->used + extra;
    if (cap > INT32_MAX)
        exit_out_of_memory("flist_expand");
    file_entry** old = fl->entries;
    file_entry** n = (file_entry**)realloc_array_checked(fl->entries, sizeof(file_entry*), (size_t)cap);
    if (!n)
        exit_out_of_memory("flist_expand");
    if (DEBUG_GTE(FLIST, 1) && cap != 32768) {
        log_printf(LOGCODE_CLIENT_ONLY, "[%s] expand file_list pointer array to %s bytes, did%s move\n",
            role_name(), format_num_plain(cap * (int64_t)sizeof(file_entry*)), n == old ? " not" : "");
    }
    // The array may have moved, so both pointers are replaced together and any pointer into the
    // old array is invalid.
    fl->entries = fl->sorted = n;
    fl->capacity = (int32_t)cap;
}

void flist_mark_pool_end(file_list* fl)
{
    // To be called once the list's entries are allocated. A checkpoint that has not moved since
    // flist_create is stored as null.
    void* mark = extent_pool_checkpoint(fl->pool, 8192);
    fl->pool_mark = mark == fl->pool_mark ? nullptr : mark;
}

void flist_destroy(file_list* fl)
{
    bool chained = fl->prev != nullptr;
    bool others = false;
    if (chained) {
        if (fl->prev == fl) {
            first_flist = cur_flist = nullptr;
            flist_entries_total = 0;
            flist_count = 0;
        } else {
            others = true;
            // This becomes null when the last list goes; flist_for_index then starts from
            // first_flist.
            if (fl == cur_flist)
                cur_flist = fl->next;
            if (fl == first_flist) {
                first_flist = fl->next;
                // The new first list takes over the pointer to the tail; with two lists, that is
                // itself.
                first_flist->prev = fl->prev;
            } else {
                fl->prev->next = fl->next;
                if (fl->next)
                    fl->next->prev = fl->prev;
                else
                    first_flist->prev = fl->prev;
            }
            flist_entries_total -= fl->used;
            flist_count--;
        }
    }
    // Other chained lists still have entries in the shared pool, so it may be deleted only with
    // the last of them. A temporary list's pool goes at once.
    if (chained && others) {
        extent_pool_release_before(fl->pool, fl->pool_mark);
    } else {
        extent_pool_delete(fl->pool);
        if (chained)
            shared_pool = nullptr;
    }
    // The two pointers normally name the same array, which must be freed only once.
    if (fl->sorted && fl->sorted != fl->entries)
        free(fl->sorted);
    free(fl->entries);
    free(fl);
}

void clear_entry(file_entry* e)
{
    // The fixed part ends before base_name, so the name needs its own NUL; that NUL is what makes
    // the entry inactive. Clearing the flags also makes entry_size ignore any high word and return
    // the 1 set below.
    memset(e, 0, FILE_STRUCT_LEN);
    entry_base_name(e)[0] = '\0';
    set_entry_depth(e, 1);
    e->size_low = 1;
}

char* next_name_buffer()
{
    static char bufs[5][MAXPATHLEN];
    static int n;
    // A result lasts for four further calls; the fifth reuses its buffer. Callers that keep a name
    // longer must pass their own buffer or copy it.
    n = (n + 1) % 5;
    return bufs[n];
}

char* entry_full_name(const file_entry* e, char* buf)
{
    if (!e || !entry_is_active(e))
        return nullptr;
    if (!buf)
        buf = next_name_buffer();
    const char* base = entry_base_name(e);
    if (e->dir_name) {
        size_t len = strlcpy(buf, e->dir_name, MAXPATHLEN);
        // strlcpy returns the full source length, so this catches a directory that leaves no room
        // for the slash and the NUL. The cut-off directory is then returned without the base name.
        if (len >= MAXPATHLEN - 1) {
            buf[MAXPATHLEN - 1] = '\0';
            return buf;
        }
        buf[len++] = '/';
        strlcpy(buf + len, base, MAXPATHLEN - len);
    } else {
        strlcpy(buf, base, MAXPATHLEN);
    }
    return buf;
}

void flist_debug_dump(const file_list* fl)
{
    const char* who = role_name();
    log_printf(LOGCODE_INFO, "[%s] flist start=%d, used=%d, low=%d, high=%d\n", who, fl->ndx_start, fl->used,
        fl->low, fl->high);
    for (int i = 0; i < fl->used; i++) {
        const file_entry* e = fl->sorted[i];
        char depthbuf[32];
        const char* depth;
        if (am_sender) {
            // clear_entry leaves 1 in word 1, which would be looked up here as source directory 1,
            // so inactive entries are kept out.
            depth = entry_is_active(e) ? entry_src_dir(e) : nullptr;
            if (!depth)
                depth = "<NULL>";
        } else {
            bounded_snprintf(depthbuf, sizeof depthbuf, "%d", (int)entry_depth(e));
            depth = depthbuf;
        }
        bool active = entry_is_active(e);
        const char* dir = active && e->dir_name ? e->dir_name : "";
        const char* slash = active && e->dir_name ? "/" : "";
        const char* base = active ? entry_base_name(e) : "";
        const char* trail = active && entry_is_dir(e) ? "/" : "";
        const char* len = format_big_int(entry_size(e), human_readable > 0 ? 1 : 0, nullptr);
        char owner[32] = "", group[48] = "";
        if (preserve_owner && (am_root || am_sender))
            bounded_snprintf(owner, sizeof owner, " uid=%u", (unsigned)entry_uid(e));
        if (preserve_group) {
            bool ng = e->flags & FLAG_NO_GROUP;
            bounded_snprintf(
                group, sizeof group, " gid=%s%u%s", ng ? "(" : "", (unsigned)entry_gid(e), ng ? ")" : "");
        }
        log_printf(LOGCODE_INFO, "[%s] i=%d %s %s%s%s%s mode=0%o len=%s%s%s flags=%x\n", who,
            fl->ndx_start + i, depth, dir, slash, base, trail, (unsigned)e->mode, len, owner, group,
            (unsigned)e->flags);
    }
}

void flist_setup()
{
    setup_entry_layout();
    if (DEBUG_GTE(FLIST, 4))
        log_printf(LOGCODE_INFO, "FILE_STRUCT_LEN=%d, EXTRA_LEN=%d\n", FILE_STRUCT_LEN, EXTRA_LEN);
    flist_csum_len = protocol_version >= 21 ? 16 : 2;
}

void flist_show_stats()
{
}

file_list* flist_for_index(int ndx, const char* tag)
{
    // Starts at the current list, walks back while the index lies before it, then forward. With
    // lists covering 1 to 5 and 7 to 9, index 6 is past the first and equals ndx_start - 1 of the
    // second, so the second is returned.
    file_list* fl = cur_flist ? cur_flist : first_flist;
    while (fl) {
        if (ndx < fl->ndx_start - 1) {
            // The first list's prev is the tail, so stepping back from it would wrap round and
            // never end.
            if (fl == first_flist)
                break;
            fl = fl->prev;
            continue;
        }
        while (fl && ndx >= fl->ndx_start + fl->used)
            fl = fl->next;
        if (fl)
            return fl;
        break;
    }
    if (!tag)
        return nullptr;
    int first = first_flist ? first_flist->ndx_start - 1 : 0;
    int last = first_flist ? first_flist->prev->ndx_start + first_flist->prev->used - 1 : -1;
    log_printf(
        LOGCODE_ERROR, "File-list index %d not in %d - %d (%s) [%s]\n", ndx, first, last, tag, role_name());
    exit_cleanup(EXIT_PROTOCOL);
}

void reset_flist_state()
{
    // Decided before the chain is destroyed: if dir_flist is chained, the loop below frees it, and
    // reading its prev afterwards would touch freed memory.
    file_list* dl = dir_flist && !dir_flist->prev ? dir_flist : nullptr;
    while (first_flist)
        flist_destroy(first_flist);
    if (dl)
        flist_destroy(dl);
    first_flist = cur_flist = dir_flist = nullptr;
    flist_count = 0;
    flist_entries_total = flist_entries_reached = 0;
    flist_eof = 0;
    // Handles are dropped together with the run texts, as the table may point into them; slot 0
    // stays reserved for null.
    if (src_dirs)
        src_dirs->assign(1, nullptr);
    if (run_texts) {
        for (char* t : *run_texts)
            free(t);
        run_texts->clear();
    }
}
