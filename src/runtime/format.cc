/*
 * Formats printf-style text into a bounded buffer with its own parser and number conversion.
 * format_engine runs three passes over one format_state: format_parse turns the format into a list
 * of records and indexes them by argument number, format_fetch reads the arguments in numeric
 * order into those records, and format_output walks the list and writes. The separate fetch is
 * what allows "N$" arguments in any order. Output past the buffer is counted but not stored, so
 * the result is the full length, or -1 for a format that is rejected, memory that runs out or a
 * length beyond int.
 */
#include "runtime/format.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sys/types.h>

#include "runtime/containers.h"
#include "runtime/text.h"

namespace {

// Everything one call allocates: the record list (each record owns its "*"
// records) and the argument slots. They come from a block inside the state
// (on the caller's stack) while it has room, and from the heap only past it:
// the exit routine formats its last lines from a signal handler, which may
// have interrupted the process inside the allocator.
struct format_state {
    format_spec* head;
    // Address of the link the next record goes into: the head pointer at first, then the last
    // record's next field.
    format_spec** tail;
    // slots[n - 1] collects the records that use argument n.
    format_arg_slot* slots;
    int slot_count; // highest argument number in use
    // Only grows during a call; room given out from the block is not handed out again.
    size_t block_used;
    alignas(std::max_align_t) unsigned char block[8192];
};

// The output cursor: total counts every character the full output needs,
// whether or not it still fits.
struct format_out {
    char* buf;
    size_t size;
    uint64_t total;
};

// Tells where a pointer came from, and so whether it may go to free or realloc.
bool in_block(const format_state* st, const void* p)
{
    const unsigned char* c = static_cast<const unsigned char*>(p);
    return c >= st->block && c < st->block + sizeof st->block;
}

// Zeroed room for count items of size bytes, or null.
void* format_alloc(format_state* st, size_t size, size_t count)
{
    // Guards the multiplication below against wrapping to a small size.
    if (count && size > SIZE_MAX / count)
        return nullptr;
    size_t need = size * count;
    // Rounds up so that the next item starts aligned; with an alignment of 16, 40 bytes take up
    // 48. The rounded >= need test rejects a sum that wrapped around.
    size_t rounded = (need + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
    if (rounded >= need && rounded <= sizeof st->block - st->block_used) {
        void* p = st->block + st->block_used;
        st->block_used += rounded;
        memset(p, 0, need);
        return p;
    }
    void* p = realloc_array_checked(nullptr, size, count);
    if (p)
        memset(p, 0, need);
    return p;
}

void format_release(const format_state* st, void* p)
{
    // Block memory goes away with the state on the stack, so only heap memory is freed.
    if (p && !in_block(st, p))
        free(p);
}

// Room for count items, keeping the first old_count of old.
void* format_grow(format_state* st, void* old, size_t size, size_t old_count, size_t count)
{
    // Heap memory can be resized in place. Block memory cannot, so it is copied to a new area and
    // the old one is left unused. Items past old_count are not sure to be zero after a resize.
    if (old && !in_block(st, old))
        return realloc_array_checked(old, size, count);
    void* grown = format_alloc(st, size, count);
    if (grown && old)
        memcpy(grown, old, size * old_count);
    return grown;
}

format_spec* format_new_spec(format_state* st)
{
    format_spec* spec = static_cast<format_spec*>(format_alloc(st, sizeof(format_spec), 1));
    // -1 stands for no precision given, which differs from an explicit 0.
    if (spec)
        spec->precision = -1;
    return spec;
}

// Appends a new record to the list so that a later failure frees it too.
format_spec* format_append_spec(format_state* st)
{
    format_spec* spec = format_new_spec(st);
    if (!spec)
        return nullptr;
    *st->tail = spec;
    st->tail = &spec->next;
    return spec;
}

// Files a record under its argument number, which must be at least 1. If memory runs out, the old
// arrays are still in place for format_free_state, and the record itself is entered only in the
// last step.
bool format_index_spec(format_state* st, format_spec* spec)
{
    int n = spec->arg_num;
    if (n > st->slot_count) {
        void* grown = format_grow(st, st->slots, sizeof(format_arg_slot), (size_t)st->slot_count, (size_t)n);
        if (!grown)
            return false;
        st->slots = static_cast<format_arg_slot*>(grown);
        // Clears the added slots, including those of skipped numbers, whose count of 0 marks them
        // as unused.
        memset(st->slots + st->slot_count, 0, (size_t)(n - st->slot_count) * sizeof(format_arg_slot));
        st->slot_count = n;
    }
    format_arg_slot* slot = &st->slots[n - 1];
    if (slot->count == slot->allocated) {
        // Capacity starts at 2 and doubles, since several conversions may share one argument.
        int want = slot->allocated ? slot->allocated * 2 : 2;
        void* grown
            = format_grow(st, slot->specs, sizeof(format_spec*), (size_t)slot->allocated, (size_t)want);
        if (!grown)
            return false;
        slot->specs = static_cast<format_spec**>(grown);
        slot->allocated = want;
    }
    slot->specs[slot->count++] = spec;
    return true;
}

// Works on a half-built state too, so format_engine calls it after success and failure alike. The
// slot arrays only borrow their records: "*" records are freed through the record that owns them,
// and the others through the list.
void format_free_state(format_state* st)
{
    format_spec* spec = st->head;
    while (spec) {
        format_spec* next = spec->next;
        format_release(st, spec->width_arg);
        format_release(st, spec->precision_arg);
        format_release(st, spec);
        spec = next;
    }
    for (int i = 0; i < st->slot_count; i++)
        format_release(st, st->slots[i].specs);
    format_release(st, st->slots);
}

// Decimal digits at *pp; the value saturates at INT_MAX instead of wrapping.
int format_read_number(const char** pp)
{
    int value = 0;
    const char* p = *pp;
    for (; is_digit_char(p); p++) {
        int digit = *p - '0';
        // The test comes before the multiplication: with value 214748364 and digit 8, the limit is
        // 214748363, so the result becomes INT_MAX. Further digits leave it there.
        value = value > (INT_MAX - digit) / 10 ? INT_MAX : value * 10 + digit;
    }
    *pp = p;
    return value;
}

// A "*" width or precision: positional formats must name its argument as
// "N$", sequential ones take the next number.
format_spec* format_star_spec(format_state* st, const char** pp, bool positional, int* seq)
{
    // The new record is not on the main list, so until the caller stores it in width_arg or
    // precision_arg, each failure path has to release it here.
    format_spec* star = format_new_spec(st);
    if (!star)
        return nullptr;
    // A width or precision is read from the argument list as a plain int.
    star->type = FMT_INT;
    if (positional) {
        const char* p = *pp;
        int n = is_digit_char(p) ? format_read_number(&p) : 0;
        // A zero n covers both missing digits and an explicit "0$", as argument numbers start at
        // 1.
        if (n == 0 || *p != '$') {
            format_release(st, star);
            return nullptr;
        }
        *pp = p + 1;
        star->arg_num = n;
    } else {
        // Runs before the conversion gets its own number, so in "%*d" the width is argument 1 and
        // the value argument 2.
        star->arg_num = ++*seq;
    }
    if (!format_index_spec(st, star)) {
        format_release(st, star);
        return nullptr;
    }
    return star;
}

// Turns the format into records, one per literal run or conversion. On false the records made so
// far stay in the state for format_free_state.
bool format_parse(format_state* st, const char* format)
{
    const char* p = format;
    int seq = 0;
    bool positional = false;
    bool first_window = true; // "N$" is allowed in the first conversion

    while (*p) {
        format_spec* spec = format_append_spec(st);
        if (!spec)
            return false;
        if (*p != '%') {
            spec->type = FMT_LITERAL;
            spec->text_start = (size_t)(p - format);
            while (*p && *p != '%')
                p++;
            spec->text_len = (size_t)(p - format) - spec->text_start;
            continue;
        }
        p++;
        // Saved so that "%%" can restore it further down.
        bool window_before = first_window;
        bool numbered = false;

    flags:
        // Inside the switch, continue moves on to the next character. Any character that is not a
        // flag reaches the break and ends the loop with p still on it.
        for (;; p++) {
            switch (*p) {
            case '-':
                spec->flags |= FMT_F_MINUS;
                continue;
            case '+':
                spec->flags |= FMT_F_PLUS;
                continue;
            case ' ':
                spec->flags |= FMT_F_SPACE;
                continue;
            case '#':
                spec->flags |= FMT_F_ALT;
                continue;
            case '0':
                spec->flags |= FMT_F_ZERO;
                continue;
            case 'I':
                continue;
            }
            break;
        }

        if (*p == '*') {
            p++;
            spec->width_arg = format_star_spec(st, &p, positional, &seq);
            if (!spec->width_arg)
                return false;
        } else if (is_digit_char(p)) {
            // The digits are a width unless a '$' follows: "%5d" has width 5, "%5$d" takes
            // argument 5.
            int n = format_read_number(&p);
            if (*p == '$') {
                // Refuses a second number in one conversion, the number 0, and a switch to
                // numbered arguments after a sequential conversion, as in "%d %1$d".
                if (numbered || n == 0 || !(first_window || positional))
                    return false;
                numbered = true;
                positional = true;
                spec->arg_num = n;
                // Parsing goes back to the flags, so "%2$-8d" is argument 2, left-justified, in
                // width 8.
                p++;
                // Flags and width may follow the argument number.
                goto flags;
            }
            spec->width = n;
        }
        first_window = false;

        if (*p == '.') {
            p++;
            if (*p == '*') {
                p++;
                spec->precision_arg = format_star_spec(st, &p, positional, &seq);
                if (!spec->precision_arg)
                    return false;
            } else {
                // No digits after the dot give 0, so "%.f" has a precision of 0 and not the
                // default.
                int n = format_read_number(&p);
                if (*p == '$') {
                    // An argument number in this place is accepted only when the format is already
                    // positional and this conversion has none yet.
                    if (numbered || n == 0 || !positional)
                        return false;
                    numbered = true;
                    spec->arg_num = n;
                    p++;
                } else {
                    spec->precision = n;
                }
            }
        }

        if (*p == 'h') {
            p++;
            spec->length_mod = FMT_LEN_H;
            if (*p == 'h') {
                p++;
                spec->length_mod = FMT_LEN_HH;
            }
        } else if (*p == 'l') {
            p++;
            spec->length_mod = FMT_LEN_L;
            if (*p == 'l') {
                p++;
                spec->length_mod = FMT_LEN_LL;
            }
        } else if (*p == 'L') {
            p++;
            spec->length_mod = FMT_LEN_LD;
        } else if (*p == 'z') {
            p++;
            spec->length_mod = FMT_LEN_Z;
        }

        switch (*p) {
        case 'd':
        case 'i':
            spec->type = FMT_INT;
            break;
        case 'o':
            spec->type = FMT_OCTAL;
            // Tells format_put_integer to take the 64 bits as they are and not look for a sign.
            spec->flags |= FMT_F_UNSIGNED;
            break;
        case 'u':
            spec->type = FMT_UINT;
            spec->flags |= FMT_F_UNSIGNED;
            break;
        case 'X':
            spec->flags |= FMT_F_UPPER;
            [[fallthrough]];
        case 'x':
            spec->type = FMT_HEX;
            spec->flags |= FMT_F_UNSIGNED;
            break;
        case 'A':
        case 'E':
        case 'F':
        case 'G':
            spec->flags |= FMT_F_UPPER;
            [[fallthrough]];
        case 'a':
        case 'e':
        case 'f':
        case 'g':
            spec->type = FMT_FLOAT;
            break;
        case 'c':
            spec->type = FMT_CHAR;
            break;
        case 's':
            spec->type = FMT_STRING;
            break;
        case 'p':
            spec->type = FMT_POINTER;
            spec->flags |= FMT_F_UNSIGNED;
            break;
        case 'n':
            spec->type = FMT_COUNT;
            break;
        case '%':
            // "%%" takes no argument: giving it a number would clash with a
            // positional argument of that number, and it must not close the
            // window in which the first real conversion may say "N$".
            spec->type = FMT_PERCENT;
            first_window = window_before;
            p++;
            // Skips the numbering and indexing below, so no argument is consumed.
            continue;
        // An unknown letter, or a format that ends in the middle of a conversion, makes the whole
        // call fail.
        default:
            return false;
        }
        p++;
        // Numbered last, after any "*" width and precision have taken their numbers.
        if (!spec->arg_num)
            spec->arg_num = ++seq;
        if (!format_index_spec(st, spec))
            return false;
    }
    return true;
}

// A va_list can only be read front to back with the right type each time, so the slots are visited
// in argument order and each value is handed to all records that use it.
bool format_fetch(format_state* st, va_list ap)
{
    for (int n = 0; n < st->slot_count; n++) {
        format_arg_slot* slot = &st->slots[n];
        // No conversion names this argument, but it must still be stepped over to reach later
        // ones; it is taken to be an int.
        if (slot->count == 0) {
            (void)va_arg(ap, int);
            continue;
        }
        format_spec* first = slot->specs[0];
        for (int i = 1; i < slot->count; i++) {
            // Conversions that share an argument must have the same type, as it is read only once:
            // "%1$d %1$s" is refused. The size comes from the first record's length modifier.
            if (slot->specs[i]->type != first->type)
                return false;
        }
        int64_t int_value = 0;
        double float_value = 0;
        const void* text_value = nullptr;
        switch (first->type) {
        case FMT_INT:
            switch (first->length_mod) {
            case FMT_LEN_LL:
                int_value = va_arg(ap, long long);
                break;
            case FMT_LEN_L:
                int_value = va_arg(ap, long);
                break;
            case FMT_LEN_Z:
                int_value = va_arg(ap, ssize_t);
                break;
            // char and short arguments are promoted to int in a variable argument list, so the h
            // and hh forms are read here as well.
            default:
                int_value = va_arg(ap, int);
                break;
            }
            break;
        case FMT_OCTAL:
        case FMT_UINT:
        case FMT_HEX:
            switch (first->length_mod) {
            case FMT_LEN_LL:
                int_value = (int64_t)va_arg(ap, unsigned long long);
                break;
            case FMT_LEN_L:
                int_value = (int64_t)va_arg(ap, unsigned long);
                break;
            case FMT_LEN_Z:
                int_value = (int64_t)va_arg(ap, size_t);
                break;
            default:
                // Widening from unsigned adds no sign bits, so 4294967295 keeps its value.
                int_value = va_arg(ap, unsigned int);
                break;
            }
            break;
        case FMT_FLOAT:
            // A long double travels in its own wider form on this platform.
            if (first->length_mod == FMT_LEN_LD)
                float_value = (double)va_arg(ap, long double);
            else
                float_value = va_arg(ap, double);
            break;
        case FMT_CHAR:
            int_value = va_arg(ap, int);
            break;
        case FMT_STRING:
            text_value = va_arg(ap, const char*);
            // A null string prints as this text instead of being dereferenced later.
            if (!text_value)
                text_value = "(NULL)";
            break;
        case FMT_POINTER:
        case FMT_COUNT:
            text_value = va_arg(ap, void*);
            break;
        default:
            return false;
        }
        // This also fills the "*" records, whose int_value format_output uses as width or
        // precision.
        for (int i = 0; i < slot->count; i++) {
            format_spec* spec = slot->specs[i];
            spec->int_value = int_value;
            spec->float_value = float_value;
            spec->text_value = text_value;
            if (spec->type == FMT_COUNT)
                spec->count_ptr = const_cast<void*>(text_value);
        }
    }
    return true;
}

void format_put_char(format_out* out, char c)
{
    // The position is also the running total, so once the buffer is full nothing more is stored
    // while counting goes on.
    if (out->total < out->size)
        out->buf[out->total] = c;
    out->total++;
}

// Padding can be up to INT_MAX characters: store what fits, count the rest.
void format_put_repeat(format_out* out, char c, int64_t n)
{
    if (n <= 0)
        return;
    if (out->total < out->size) {
        uint64_t room = out->size - out->total;
        uint64_t fits = (uint64_t)n < room ? (uint64_t)n : room;
        memset(out->buf + out->total, c, fits);
    }
    out->total += (uint64_t)n;
}

void format_put_text(format_out* out, const char* text, uint64_t len)
{
    if (out->total < out->size) {
        uint64_t room = out->size - out->total;
        // Copies only the part that fits; the total below still grows by the whole length.
        memcpy(out->buf + out->total, text, len < room ? len : room);
    }
    out->total += len;
}

void format_put_string(format_out* out, const char* text, int width, int precision, int flags)
{
    // With a precision the scan stops after that many bytes, so the text need not be terminated
    // within them.
    uint64_t len = precision < 0 ? strlen(text) : strnlen(text, (size_t)precision);
    // The length is capped to keep the subtraction in range. A negative pad is fine, as
    // format_put_repeat ignores it.
    int64_t pad = (int64_t)width - (int64_t)(len > INT_MAX ? INT_MAX : len);
    if (!(flags & FMT_F_MINUS))
        format_put_repeat(out, ' ', pad);
    format_put_text(out, text, len);
    if (flags & FMT_F_MINUS)
        format_put_repeat(out, ' ', pad);
}

// Produces the digits first, then works out zeros and spaces from their count. Value 42 with width
// 6 and precision 4 has two digits, so it gets two zeros and two spaces before them: "  0042".
void format_put_integer(format_out* out, int64_t value, int base, int width, int precision, int flags)
{
    const char* digit_set = flags & FMT_F_UPPER ? "0123456789ABCDEF" : "0123456789abcdef";
    uint64_t magnitude;
    char sign = 0;
    if (flags & FMT_F_UNSIGNED) {
        magnitude = (uint64_t)value;
    } else if (value < 0) {
        sign = '-';
        // Negating in unsigned arithmetic also works for the lowest int64_t, which has no positive
        // counterpart.
        magnitude = 0 - (uint64_t)value;
    } else {
        magnitude = (uint64_t)value;
        if (flags & FMT_F_PLUS)
            sign = '+';
        else if (flags & FMT_F_SPACE)
            sign = ' ';
    }
    if (precision < 0)
        precision = 0;

    // Large enough for the smallest base in use: a 64-bit value takes at most 22 octal digits.
    char digits[24];
    int count = 0;
    // The body runs at least once, so zero gives one digit. Digits come out lowest first and are
    // printed in reverse.
    do {
        digits[count++] = digit_set[magnitude % (unsigned)base];
        magnitude /= (unsigned)base;
    } while (magnitude && count < (int)sizeof digits);

    int64_t zero_pad = (int64_t)precision - count;
    if (zero_pad < 0)
        zero_pad = 0;
    int64_t space_pad = (int64_t)width - (precision > count ? precision : count) - (sign ? 1 : 0);
    if (space_pad < 0)
        space_pad = 0;
    if ((flags & FMT_F_ZERO) && !(flags & FMT_F_MINUS)) {
        // Zero filling takes over the room meant for spaces and goes after the sign: -42 with
        // "%06d" has three columns left and becomes "-00042".
        if (space_pad > zero_pad)
            zero_pad = space_pad;
        space_pad = 0;
    }

    if (!(flags & FMT_F_MINUS))
        format_put_repeat(out, ' ', space_pad);
    if (sign)
        format_put_char(out, sign);
    format_put_repeat(out, '0', zero_pad);
    while (count > 0)
        format_put_char(out, digits[--count]);
    if (flags & FMT_F_MINUS)
        format_put_repeat(out, ' ', space_pad);
}

double format_fabs(double x)
{
    return x < 0 ? -x : x;
}

double format_pow10(int n)
{
    // Callers pass 0 to 9, and these powers are exact in a double.
    double result = 1;
    while (n-- > 0)
        result *= 10;
    return result;
}

int64_t format_round(double x)
{
    // Rounds halves up, 2.5 to 3. Meant for values that are not negative, since the cast drops the
    // fraction towards zero.
    int64_t whole = (int64_t)x;
    if (x - (double)whole >= 0.5)
        whole++;
    return whole;
}

// Splits x into an integer part and the fractional rest without relying on
// the C library: values beyond 32 bits are scaled down by tens until their
// truncation fits, and the remainder is split the same way.
double format_modf(double x, double* int_part)
{
    double scaled = x;
    double factor = 1;
    int scalings = 0;
    // A truncation lies within 1 of the value exactly when it fits 32 bits.
    while (!(scaled < 2147483648.0 && scaled > -2147483649.0)) {
        // Past 100 scalings both parts come back as 0. The limit also ends the loop for an
        // infinity, which scaling cannot shrink.
        if (++scalings > 100) {
            *int_part = 0;
            return 0;
        }
        scaled *= 0.1;
        factor *= 10;
    }
    double trunc = (double)(int32_t)scaled;
    if (scalings == 0) {
        *int_part = trunc;
        return x - trunc;
    }
    double rest_int;
    // For 5000000007.25 one scaling gives 500000000.725, whose truncation times 10 is 5000000000.
    // The rest, 7.25, is split by this call into 7 and 0.25, and the integer parts are added up.
    double fraction = format_modf(x - trunc * factor, &rest_int);
    *int_part = trunc * factor + rest_int;
    return fraction;
}

// Writes a fixed-point number by splitting off the integer part, rounding the fraction to a whole
// number of decimal units and converting each side to digits.
void format_put_float(format_out* out, double value, int width, int precision, int flags)
{
    if (precision < 0)
        precision = 6;
    // Nine decimals at most, which bounds the scaled fraction by 10^9 and the size of frac_digits.
    if (precision > 9)
        precision = 9;

    char sign = 0;
    if (value < 0)
        sign = '-';
    else if (flags & FMT_F_PLUS)
        sign = '+';
    else if (flags & FMT_F_SPACE)
        sign = ' ';

    // Handled before the split, which needs a finite value. These words are padded with spaces
    // even when zero filling was asked for.
    if (std::isnan(value) || std::isinf(value)) {
        const char* word = std::isnan(value) ? (flags & FMT_F_UPPER ? "NAN" : "nan")
                                             : (flags & FMT_F_UPPER ? "INF" : "inf");
        int64_t pad = (int64_t)width - 3 - (sign ? 1 : 0);
        if (!(flags & FMT_F_MINUS))
            format_put_repeat(out, ' ', pad);
        if (sign)
            format_put_char(out, sign);
        format_put_text(out, word, 3);
        if (flags & FMT_F_MINUS)
            format_put_repeat(out, ' ', pad);
        return;
    }

    double magnitude = format_fabs(value);
    double int_part;
    double fraction = format_modf(magnitude, &int_part);
    // Rounding during the scaled split could leave a remainder slightly below zero.
    if (fraction < 0)
        fraction = 0;
    double scale = format_pow10(precision);
    int64_t frac_value = format_round(scale * fraction);
    // Rounding can carry into the integer part: 1.9996 with three decimals gives 1000 units, so it
    // becomes 2 with a fraction of 0 and prints as 2.000.
    if ((double)frac_value >= scale) {
        int_part += 1;
        frac_value -= (int64_t)scale;
    }

    char int_digits[311];
    int int_count = 0;
    do {
        double t = int_part * 0.1;
        double q;
        format_modf(t, &q);
        // The digit is what is left after dividing by ten: for 42, t is 4.2 and q is 4, and (0.2 +
        // 0.05) * 10 = 2.5 truncates to 2. The added 0.05 keeps a small rounding error from
        // dropping the digit by one.
        int digit = (int)((t - q + 0.05) * 10);
        if (digit < 0)
            digit = 0;
        if (digit > 9)
            digit = 9;
        int_digits[int_count++] = (char)('0' + digit);
        // A zero integer part still gives one digit before the loop ends. The largest double has
        // 309 digits, so 310 is enough.
        int_part = q;
    } while (int_part != 0 && int_count < 310);

    // The rounded fraction is below 10^9, so exact integer steps give its digits.
    char frac_digits[10];
    int frac_count = 0;
    while (frac_value > 0 && frac_count < 9) {
        frac_digits[frac_count++] = (char)('0' + frac_value % 10);
        frac_value /= 10;
    }

    // Width 8 with two decimals for 3.14159 leaves 8 - 1 - 2 - 1 = 4 columns of padding.
    int64_t pad = (int64_t)width - int_count - precision - (precision > 0 ? 1 : 0) - (sign ? 1 : 0);
    if (pad < 0)
        pad = 0;

    if (flags & FMT_F_MINUS) {
        if (sign)
            format_put_char(out, sign);
    } else if (flags & FMT_F_ZERO) {
        // The sign goes before zeros but after spaces, which is why the two fills are separate
        // branches.
        if (sign)
            format_put_char(out, sign);
        format_put_repeat(out, '0', pad);
    } else {
        format_put_repeat(out, ' ', pad);
        if (sign)
            format_put_char(out, sign);
    }
    while (int_count > 0)
        format_put_char(out, int_digits[--int_count]);
    if (precision > 0) {
        format_put_char(out, '.');
        // Restores the leading zeros that the integer form lost: 1.05 with two decimals has a
        // frac_value of 5, one digit, so one zero is written first.
        format_put_repeat(out, '0', precision - frac_count);
        while (frac_count > 0)
            format_put_char(out, frac_digits[--frac_count]);
    }
    if (flags & FMT_F_MINUS)
        format_put_repeat(out, ' ', pad);
}

// Stores the count reached at this point of the output, including characters that did not fit. The
// length modifier picks the width of the store, so it must match the type the caller's pointer
// refers to.
void format_store_count(const format_spec* spec, uint64_t total)
{
    void* target = spec->count_ptr;
    if (!target)
        return;
    switch (spec->length_mod) {
    case FMT_LEN_HH:
        *static_cast<signed char*>(target) = (signed char)total;
        break;
    case FMT_LEN_H:
        *static_cast<short*>(target) = (short)total;
        break;
    case FMT_LEN_L:
        *static_cast<long*>(target) = (long)total;
        break;
    case FMT_LEN_LL:
        *static_cast<long long*>(target) = (long long)total;
        break;
    case FMT_LEN_Z:
        *static_cast<size_t*>(target) = (size_t)total;
        break;
    default:
        *static_cast<int*>(target) = (int)total;
        break;
    }
}

void format_output(const format_state* st, const char* format, format_out* out)
{
    for (const format_spec* spec = st->head; spec; spec = spec->next) {
        // A "*" value from the arguments replaces the number in the format. A negative precision
        // obtained this way acts as if none had been given.
        int width = spec->width_arg ? (int)spec->width_arg->int_value : spec->width;
        int precision = spec->precision_arg ? (int)spec->precision_arg->int_value : spec->precision;
        switch (spec->type) {
        case FMT_LITERAL:
            // Literal text is kept as an offset and length, so format must be the same string that
            // was parsed.
            format_put_text(out, format + spec->text_start, spec->text_len);
            break;
        case FMT_INT:
        case FMT_UINT:
            format_put_integer(out, spec->int_value, 10, width, precision, spec->flags);
            break;
        case FMT_OCTAL:
            format_put_integer(out, spec->int_value, 8, width, precision, spec->flags);
            break;
        case FMT_HEX:
            format_put_integer(out, spec->int_value, 16, width, precision, spec->flags);
            break;
        case FMT_POINTER:
            format_put_integer(out, (int64_t)(uintptr_t)spec->text_value, 16, width, precision, spec->flags);
            break;
        case FMT_FLOAT:
            format_put_float(out, spec->float_value, width, precision, spec->flags);
            break;
        case FMT_STRING:
            format_put_string(out, static_cast<const char*>(spec->text_value), width, precision, spec->flags);
            break;
        case FMT_CHAR:
            format_put_char(out, (char)spec->int_value);
            break;
        case FMT_PERCENT:
            format_put_char(out, '%');
            break;
        case FMT_COUNT:
            format_store_count(spec, out->total);
            break;
        }
    }
}

int format_engine(char* buf, size_t size, const char* format, va_list ap)
{
    format_state st;
    st.head = nullptr;
    // Points into the state itself, so the state must not be copied or moved once this is set.
    st.tail = &st.head;
    st.slots = nullptr;
    st.slot_count = 0;
    st.block_used = 0;
    format_out out = { buf, size, 0 };
    // Output starts only when parsing and fetching both succeeded, so a rejected format writes no
    // partial text and stores no count.
    bool ok = format_parse(&st, format) && format_fetch(&st, ap);
    if (ok)
        format_output(&st, format, &out);
    // Runs on both paths; the string arguments belong to the caller and are not touched.
    format_free_state(&st);
    if (!ok) {
        if (size > 0)
            buf[0] = '\0';
        return -1;
    }
    // With size 10, a 4-character text ends at index 4, while one of 25 characters is cut by a
    // terminator at index 9 and still returns 25. A result of size or more therefore means
    // truncation. With size 0 the buffer is never written.
    if (size > 0)
        buf[out.total < size - 1 ? out.total : size - 1] = '\0';
    // The caller's int result could not describe a longer text.
    if (out.total > (uint64_t)INT_MAX)
        return -1;
    return (int)out.total;
}

} // namespace

int bounded_vsnprintf(char* buf, size_t size, const char* format, va_list ap)
{
    va_list copy;
    // Reading from a copy leaves the caller's ap where it was, so it can be used again for a
    // second attempt.
    va_copy(copy, ap);
    int n = format_engine(buf, size, format, copy);
    va_end(copy);
    return n;
}

int bounded_snprintf(char* buf, size_t size, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    int n = format_engine(buf, size, format, ap);
    va_end(ap);
    return n;
}
