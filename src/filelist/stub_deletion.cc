// Weak stand-in for state owned by the deletion code: entries kept while a
// directory is scanned under perishable rules.
#include "filelist/make_file.h"

__attribute__((weak)) int dir_entries_kept;
