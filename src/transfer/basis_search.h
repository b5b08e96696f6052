// The search for a basis beyond the destination itself: the alternate basis
// directories of --compare-dest, --copy-dest and --link-dest (tried in the
// order given), and, with --fuzzy, the most similar file of the entry's own
// directory (and of the same directory below each alternate one).
#pragma once

struct file_entry;
struct file_list;
struct stat_holder;

// Results of try_dests_reg and try_dests_non (j >= 0: alternate directory j
// holds the basis; its path is in cmpbuf and its stat in *sxp).
enum {
    BASIS_SEARCH_NONE = -1, // nothing usable; *sxp is the destination's stat again
    BASIS_SEARCH_DONE = -2, // the item is up to date, linked or copied
    // The destination was removed to make way for a link or copy that then
    // failed: it no longer exists and the whole file must come.
    BASIS_SEARCH_DEST_GONE = -3,
};

// Regular file. dest_exists: the destination is a regular file whose stat is
// in *sxp; it is replaced only by a candidate that matches in content and
// attributes (and is backed up first with --backup).
int try_dests_reg(file_entry* file, char* fname, int ndx, char* cmpbuf, stat_holder* sxp, int dest_exists,
    int itemizing, int code);
// Directories, symbolic links, devices and special files (never linked).
int try_dests_non(
    file_entry* file, char* fname, int ndx, char* cmpbuf, stat_holder* sxp, int itemizing, int code);
// Copies source into place as fname with the entry's attributes: 0, or -1.
int copy_from_basis_dir(const char* source, const char* fname, file_entry* file);
// The closest file of the listings (slot 0 the destination directory, slot
// j + 1 alternate directory j), or null; *basis_type is set for it.
file_entry* find_fuzzy_basis(file_entry* file, file_list** dirlist_array, unsigned char* basis_type);
