// Fuzzes the index-record reader (index, item flags, basis type, alternate
// name) against a small fixed file list, as the receiver and as the sender.
// The assertions below catch what must never get through.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "filelist/flist.h"
#include "runtime/log.h"
#include "runtime/paths.h"
#include "settings/module_state.h"
#include "stream_fuzz_util.h"
#include "transfer/exchange.h"
#include "transfer/itemflags.h"
#include "transfer/xfer_seam.h"

static void build_list()
{
    reset_flist_state();
    setup_entry_layout();
    file_list* flist = flist_create(0, "fuzz");
    const struct {
        const char* name;
        mode_t mode;
    } items[] = { { "dir", S_IFDIR | 0755 }, { "file", S_IFREG | 0644 }, { "link", S_IFLNK | 0777 } };
    for (const auto& it : items) {
        flist_expand(flist, 1);
        file_entry* e = alloc_entry(flist->pool, extra_slot_count, strlen(it.name) + 2, "fuzz");
        strcpy(entry_base_name(e), it.name);
        e->mode = (uint16_t)it.mode;
        flist->entries[flist->used++] = e;
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    static int sink = -1;
    if (sink < 0)
        sink = open("/dev/null", O_WRONLY);
    run_decoder(data + 2, size - 2, [&](int fd) {
        protocol_version = 26 + data[0] % 6;
        am_sender = data[1] & 1;
        am_receiver = !am_sender;
        inc_recursive = (data[1] >> 1) & 1;
        fuzzy_basis = (data[1] >> 2) & 1;
        sanitize_paths = (data[1] >> 3) & 1;
        parsing_options = 0;
        build_list();
        for (;;) {
            uint32_t iflags;
            uint8_t basis;
            char name[MAXPATHLEN];
            int len;
            int32_t ndx = read_ndx_and_attrs(fd, sink, &iflags, &basis, name, &len);
            if (ndx < 0)
                continue;
            if (len >= MAXPATHLEN)
                abort();
            if (!(iflags & ITEM_XFER))
                continue;
            file_list* fl = cur_flist;
            int64_t i = (int64_t)ndx - fl->ndx_start;
            if (i < 0 || i >= fl->used || !S_ISREG(fl->entries[i]->mode))
                abort(); // a transfer of anything but a regular file got through
            if (am_receiver && (basis == BASIS_FUZZY || basis >= BASIS_FUZZY_ALT_DIR)
                && (!*name || strchr(name, '/') || !strcmp(name, ".") || !strcmp(name, "..")))
                abort(); // a fuzzy name that leaves its directory got through
        }
    });
    return 0;
}
