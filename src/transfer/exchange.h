// The record that travels with a file index between the roles.
//
// Below protocol 29 an index travels alone and means "transfer this file"
// (ITEM_XFER | ITEM_NO_DETAIL, basis BASIS_DEST, no alternate name). From 29
// every index of 0 or more is followed by the 16-bit item flags, a basis-type
// byte (ITEM_HAS_BASIS_TYPE) and a counted alternate name of at most 4095
// bytes (ITEM_HAS_ALT_NAME). Negative indexes are list-control values
// (wire.h) and carry no record.
//
// What a reader accepts from its peer: an index inside a live list; a
// transfer request only for a regular file; in the receiving process, which
// opens the basis the flags name, only a basis type this side enabled (an
// alternate basis directory it was given, the partial directory, the backup
// of an in-place update, a fuzzy match) and, for a fuzzy basis, an alternate
// name that is one path element. Anything else ends the run with exit code 2.
#pragma once

#include <cstdint>

struct file_entry;

// Reads the next index naming an entry, or NDX_PHASE_END, handling every
// other control value itself. alt_name is a MAXPATHLEN buffer; *alt_len is
// -1 when no alternate name came.
int32_t read_ndx_and_attrs(
    int f_in, int f_out, uint32_t* iflag_ptr, uint8_t* type_ptr, char* alt_name, int* alt_len);
// Writes index, and from protocol 29 its flags, basis type and alternate name.
void send_ndx_and_attrs(int f_out, int32_t ndx, uint32_t iflags, const char* fname, const file_entry* file,
    uint8_t basis_type, const char* alt_name, int alt_len);
// 1 when this side may open the basis that type (and name) describe.
int basis_type_allowed(uint8_t basis_type, uint32_t iflags, const char* alt_name);
