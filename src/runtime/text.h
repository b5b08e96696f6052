// Text helpers: time texts, mtime comparison, name measures, checksum hex,
// number texts with digit grouping or units, mode strings, and byte-class tests
// that do not depend on the locale.
//
// Results live in small static buffers: format_timestamp one 200-byte buffer,
// format_big_int four rotating 128-byte buffers, format_big_double one, and
// sum_as_hex one 33-byte buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <dirent.h>
#include <sys/types.h>

extern char number_separator;

int sleep_ms(int ms);
const char* format_timestamp(time_t t);
void time_of_day(int64_t* sec, int64_t* usec);
int compare_mtime(time_t t1, time_t t2);
const char* filename_suffix(const char* name, int len, int* suffix_len);
uint32_t name_distance(const char* a, unsigned la, const char* b, unsigned lb);
const char* sum_as_hex(const unsigned char* sum);
const char* format_big_int(int64_t num, int human_level, const char* fraction);
const char* format_big_double(double x, int human_level, int fraction_digits);
void mode_string(char buf[11], mode_t mode);

inline const char* dirent_name(const struct dirent* di) { return di->d_name; }
inline bool is_digit_char(const char* p) { return *p >= '0' && *p <= '9'; }
inline bool is_upper_char(int c) { return c >= 'A' && c <= 'Z'; }
inline int to_lower_char(int c) { return is_upper_char(c) ? c - 'A' + 'a' : c; }
// Printable in the C locale: 0x20 to 0x7e.
inline bool is_print_char(int c) { return (unsigned char)c >= 0x20 && (unsigned char)c < 0x7f; }
inline const char* format_num_plain(int64_t num) { return format_big_int(num, 0, nullptr); }

// This C library has no strlcpy/strlcat: bounded copies that always terminate
// (for a non-zero size) and return the length they tried to create.
size_t strlcpy(char* dst, const char* src, size_t size);
size_t strlcat(char* dst, const char* src, size_t size);
