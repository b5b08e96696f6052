// Bounded formatter: the program's own printf-style formatter.
//
// Writes at most size-1 characters and a NUL, returns the length the whole
// output needs (callers compare it with size to detect truncation), or -1 for
// an invalid format, a result longer than INT_MAX, or memory exhaustion (an
// invalid format leaves an empty text in a buffer of non-zero size).
// Differences from printf: floats are always fixed-point with at most 9
// fraction digits, a null %s prints "(NULL)", "#" has no effect, %c ignores
// width, a zero integer always prints at least "0", and no "0x" prefix is ever
// added. A fraction exactly half-way rounds up ("%.2f" of 1.125 is "1.13").
// Positional arguments ("%2$s") are supported, and "%%" takes no argument
// number in either numbering.
//
// How it works: the whole format is first parsed into a list of format_spec
// records (one per literal run or conversion); every record is filed under the
// argument number it takes; the arguments are then fetched from the list in
// argument-number order; only then is the output written. Length modifiers:
// "hh", "h" and none read an int ("h"/"hh" do not truncate the value), "l" a
// long, "ll" a 64-bit integer, "z" a size_t, "L" a long double.
//
// Width and precision digits saturate at INT_MAX; argument numbers do as well
// (and an argument table that large fails to allocate, giving -1).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// format_spec types
enum {
    FMT_LITERAL = 0, // a run of literal text
    FMT_INT = 1, // d, i
    FMT_OCTAL = 2, // o
    FMT_UINT = 3, // u
    FMT_HEX = 4, // x, X
    FMT_FLOAT = 5, // a, e, f, g, A, E, F, G (always fixed-point)
    FMT_CHAR = 6, // c
    FMT_STRING = 7, // s
    FMT_POINTER = 8, // p
    FMT_COUNT = 9, // n
    FMT_PERCENT = 10, // %%
};

// format_spec flags
enum {
    FMT_F_MINUS = 0x01,
    FMT_F_PLUS = 0x02,
    FMT_F_SPACE = 0x04,
    FMT_F_ALT = 0x08, // "#": accepted, no effect
    FMT_F_ZERO = 0x10,
    FMT_F_UPPER = 0x20, // X and the upper-case float letters
    FMT_F_UNSIGNED = 0x40, // o, u, x, X, p
};

// format_spec length modifiers
enum {
    FMT_LEN_NONE = 0,
    FMT_LEN_HH = 1,
    FMT_LEN_H = 2,
    FMT_LEN_L = 3, // "l"
    FMT_LEN_LD = 4, // "L"
    FMT_LEN_LL = 5,
    FMT_LEN_Z = 6,
};

// One piece of a format, in a singly linked list in format order. All records
// live only during one formatter call.
struct format_spec {
    int type; // FMT_*
    int arg_num; // 1-based argument number, 0 until assigned
    int width; // 0 when absent
    int precision; // -1 when absent
    int flags; // FMT_F_*
    int length_mod; // FMT_LEN_*
    size_t text_start; // literal run: offset within the format
    size_t text_len; // literal run: length
    int64_t int_value; // fetched integer (unsigned values as their bits)
    double float_value; // fetched floating value
    const void* text_value; // fetched text or pointer
    void* count_ptr; // target of %n
    format_spec* width_arg; // "*" width: a FMT_INT record with its own argument number
    format_spec* precision_arg; // "*" precision: likewise
    format_spec* next;
};

// The records (conversions and "*" records) that take one argument number.
struct format_arg_slot {
    format_spec** specs;
    int count;
    int allocated;
};

int bounded_snprintf(char* buf, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
int bounded_vsnprintf(char* buf, size_t size, const char* format, va_list ap)
    __attribute__((format(printf, 3, 0)));
