// Stub of the hard-link grouping that the stream and the roles call for every
// received list; the hard-link groups work (leaders, followers and their
// chains) replaces it.
#include "filelist/flist_hooks.h"

void match_hard_links(file_list*)
{
}
