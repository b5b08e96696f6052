// What the transfer stand-ins use from the file-list module: the entry and
// list records with their globals, the list readers and senders, and the
// grouping of hard links.
#pragma once

#include "filelist/flist.h"
#include "filelist/flist_xfer.h"
#include "filelist/hlink.h"
