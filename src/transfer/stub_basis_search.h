// Stand-ins for the basis-file search (alternate basis directories and fuzzy
// matching), owned by the basis-search work, which replaces this file.
// --compare-dest/--copy-dest/--link-dest and --fuzzy are refused at run time
// until then.
#pragma once

struct file_entry;
struct file_list;
struct stat_holder;

// Regular file: -1 nothing found, -2 an identical file was found and handled,
// j >= 0 alternate directory j gave the basis (path in cmpbuf, sxp its stat).
int try_dests_reg(file_entry* file, char* fname, int ndx, char* cmpbuf, stat_holder* sxp, int find_exact,
    int itemizing, int code);
// Other entries: -1 nothing, -2 identical item reported, j >= 0 found in j.
int try_dests_non(
    file_entry* file, char* fname, int ndx, char* cmpbuf, stat_holder* sxp, int itemizing, int code);
// The closest file of the listings, or null; *basis_type is set for it.
file_entry* find_fuzzy_basis(file_entry* file, file_list** dirlist_array, unsigned char* basis_type);
