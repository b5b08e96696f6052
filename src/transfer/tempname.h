// Temporary names for files being created: beside the destination a dot, the
// base name with its own leading dot dropped, and a suffix; in --temp-dir the
// base name and the suffix without the added dot. The base name is cut to at
// most 246 bytes (never inside a multi-byte character) so that the suffix
// always fits.
#pragma once

// Builds the name into buf (MAXPATHLEN bytes). Not unique: the suffix is
// ".XXXXXX" for guarded_mkstemp. Unique: a ".%d" suffix naming no existing
// file. 1 on success, 0 on failure with buf emptied.
int make_temp_name(char* buf, const char* fname, int unique);

// Tests: forgets the unique-name counter.
void reset_temp_name_state();
