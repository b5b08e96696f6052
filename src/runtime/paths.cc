#include "runtime/paths.h"

// Temporary minimal versions; replaced by the path helpers.
char current_dir[MAXPATHLEN];
unsigned int current_dir_len;
unsigned int current_dir_depth;
int chdir_skipped;
char partial_path_buf[MAXPATHLEN];

int make_or_remove_partial_dir(char*, int) { return 1; }
