// The grouping of hard links that the stream and the roles call for every
// received list.
#include "filelist/flist_hooks.h"

#include <vector>

#include "settings/option_settings.h"
#include "settings/protocol_state.h"

void match_hard_links(file_list* flist)
{
    if (!list_only && flist && flist->used > 0) {
        std::vector<int32_t> positions;
        for (int32_t i = 0; i < flist->used; i++) {
            if (flist->entries[i]->flags & FLAG_HLINKED)
                positions.push_back(i);
        }
        hlink_flist = flist;
        if (!positions.empty())
            match_gnums(positions.data(), (int)positions.size());
    }
    if (protocol_version < 30)
        free_dev_ino_tables();
}
