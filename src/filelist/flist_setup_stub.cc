// Placeholder until the file-list module is built: nothing to prepare yet.
#include "filelist/flist_hooks.h"

void flist_setup()
{
}
