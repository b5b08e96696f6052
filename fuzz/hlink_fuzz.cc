// Fuzzes the hard-link fields of received lists and their grouping: the
// first byte picks the protocol (28 to 31) and whether lists are incremental,
// the second which members the generator skips and whether a finished list
// is released before the next arrives; the rest is the stream of lists, read
// with hard links kept. Each list is grouped as the receiving side does, then
// every member looks for the member to link to, and skipped members hand
// their group on. Bad input must end through the exit routine (caught here),
// never an assertion or a read outside an array.
#include <cstdint>
#include <cstdlib>

#include "list_fuzz_util.h"
#include "settings/option_settings.h"
#include "settings/protocol_state.h"
#include "settings/roles.h"
#include "transfer/hardlinks.h"

// Groups one list, then walks every member as the generator would.
static void group_and_walk(file_list* fl, uint8_t skips)
{
    if (!fl)
        return;
    match_hard_links(fl);
    for (int i = 0; i < fl->used; i++) {
        file_entry* e = fl->entries[i];
        if (!(e->flags & FLAG_HLINKED))
            continue;
        int gnum = inc_recursive ? entry_gnum(e) : -1;
        int ndx;
        file_list* where;
        check_prior(e, gnum, &ndx, &where);
        if (where && (ndx < where->ndx_start || ndx >= where->ndx_start + where->used))
            abort();
        if ((skips >> (i % 8)) & 1) {
            file_list* slot = cur_flist;
            int next = mark_hlink_skipped(e, &slot);
            if (next >= 0 && (!slot || next < slot->ndx_start || next >= slot->ndx_start + slot->used))
                abort();
        }
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    run_decoder(data + 2, size - 2, [&](int fd) {
        reset_list_state();
        protocol_version = 28 + data[0] % 4;
        inc_recursive = protocol_version >= 30 && (data[0] & 0x80);
        uint8_t skips = data[1] & 0x7f;
        bool release = data[1] & 0x80;
        preserve_hard_links = 1;
        numeric_ids = 1;
        recursive = 1;
        safe_inc_lists = protocol_version >= 31;
        flist_setup();
        group_and_walk(recv_file_list(fd, -1), skips);
        while (inc_recursive && !flist_eof) {
            if (release && first_flist && first_flist->next)
                flist_destroy(first_flist);
            file_list* last = first_flist ? first_flist->prev : nullptr;
            recv_extra_file_list(fd);
            file_list* fl = first_flist ? first_flist->prev : nullptr;
            if (fl != last)
                group_and_walk(fl, skips);
        }
    });
    reset_list_state();
    return 0;
}
