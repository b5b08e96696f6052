// Text helpers: a millisecond sleep, time texts, mtime comparison with the
// modify window, the two measures used to find a similar file name, checksum
// hex, number texts with digit grouping or units, mode strings, byte-class
// tests that do not depend on the locale, and bounded string copies.
//
// Results live in small static buffers: format_timestamp one 200-byte buffer,
// format_big_int four rotating 128-byte buffers (a result survives three more
// calls), format_big_double one 128-byte buffer, and sum_as_hex one 33-byte
// buffer. Times are 64-bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <dirent.h>
#include <sys/types.h>

// Thousands separator of format_big_int, settled on the first grouped call
// (0 until then).
extern char number_separator;

// Sleeps ms milliseconds, resuming after signals; always returns 1.
int sleep_ms(int ms);
// Local time as "%Y/%m/%d %H:%M:%S" ("" for a time the C library cannot
// break down).
const char* format_timestamp(time_t t);
// Wall-clock time (no time zone).
void time_of_day(int64_t* sec, int64_t* usec);
// -1, 0 or 1; times within modify_window seconds of each other compare equal,
// and so does every pair where t + modify_window does not exceed t.
int compare_mtime(time_t t1, time_t t2);
// The significant suffix of a name, from its dot ("foo.tar.gz" -> ".gz",
// "x.c.orig" -> ".c", "lib.so.6" -> ".so"), or "" with *suffix_len 0.
const char* filename_suffix(const char* name, int len, int* suffix_len);
// Edit distance in 16.16 fixed point: each edit costs 65536 plus a byte weight.
uint32_t name_distance(const char* a, unsigned la, const char* b, unsigned lb);
// Lower-case hex of the first checksum_len bytes of a digest.
const char* sum_as_hex(const unsigned char* sum);
// Number text: level 0 plain digits, 1 grouped ("1,234,567"), 2 units of 1000
// and 3 units of 1024 ("1.50K") for magnitudes of at least one unit, grouped
// below. fraction (or null) is appended on the digit path.
const char* format_big_int(int64_t num, int human_level, const char* fraction);
// "%.*f" of x; with a non-zero level and |x| >= 1000, format_big_int of its
// integer part with its fraction text ("12,345.67" at level 1; the fraction
// is dropped with units at levels 2 and 3).
const char* format_big_double(double x, int human_level, int fraction_digits);
// Ten-character mode text ("drwsr-xr-x") and its NUL.
void mode_string(char buf[11], mode_t mode);

inline const char* dirent_name(const struct dirent* di)
{
    return di->d_name;
}
inline bool is_digit_char(const char* p)
{
    return *p >= '0' && *p <= '9';
}
inline bool is_upper_char(int c)
{
    return (unsigned char)c >= 'A' && (unsigned char)c <= 'Z';
}
inline int to_lower_char(int c)
{
    return is_upper_char(c) ? (unsigned char)c - 'A' + 'a' : (unsigned char)c;
}
// Lower-cases the ASCII upper-case letters of text in place (host names in
// the daemon's access rules); other bytes stay as they are.
inline void lowercase_string(char* text)
{
    for (; *text; text++)
        *text = (char)to_lower_char((unsigned char)*text);
}
// Printable in the C locale: 0x20 to 0x7e.
inline bool is_print_char(int c)
{
    return (unsigned char)c >= 0x20 && (unsigned char)c < 0x7f;
}
inline const char* format_num_plain(int64_t num)
{
    return format_big_int(num, 0, nullptr);
}

// This C library has no strlcpy/strlcat: bounded copies that always terminate
// (for a non-zero size) and return the length they tried to create.
size_t strlcpy(char* dst, const char* src, size_t size);
size_t strlcat(char* dst, const char* src, size_t size);
