// Wildcard matcher: the one wildcard language of the whole program.
//
// A pattern is a NUL-terminated byte string; a text is one string or a list of
// NUL-terminated pieces ended by a null entry, matched as their concatenation
// without joining them. "*" matches a run without "/", "**" (two or more stars)
// any run, "?" one byte other than "/", "[...]" one byte of a set (never "/"),
// "\c" the byte c. Character classes are byte tests in the C locale.
//
// Results of the core matcher: 1 match, 0 no match, -1 abort all (the text ran
// out while non-star pattern remains, or the pattern is malformed), -2 abort
// back to the nearest enclosing "**" (a single "*" failed at a "/").
//
// Invariant: the work of one match is polynomial in the pattern and text
// lengths. Results of a pattern suffix at a text position that failed are
// remembered, so no alignment is ever tried twice; the results are exactly
// those of the plain recursive matcher.
#pragma once

#include <cstdint>

// The recursive matcher over a text in pieces: `text` is the first piece,
// `more` the remaining pieces (null-terminated list, may be null for none).
int wildcard_match_core(const char* pattern, const char* text, const char* const* more);

// Whole-string match; true only for result 1.
bool wildcard_match(const char* pattern, const char* text);
// The same, comparing every upper-case letter of the text as lower case (the
// pattern is never folded).
bool wildcard_match_nocase(const char* pattern, const char* text);

// Path match over a null-terminated piece list with element selection:
// where > 0 matches the last `where` "/"-separated elements, 0 the whole text,
// negative the whole text and then from just after every "/" until an attempt
// gives 1 or -1. True only for result 1.
bool wildcard_match_path(const char* pattern, const char* const* pieces, int where);
// Literal comparison with the same selection (where <= 0 compares the whole
// text); true only when the pattern equals the selected text exactly.
bool literal_match_path(const char* pattern, const char* const* pieces, int where);
// 1 when `literal` equals the concatenation of `text` and the pieces of `more`.
int literal_match_pieces(const char* literal, const char* text, const char* const* more);
// Start of the last `count` elements of the piece list; *pieces_io is moved so
// that it lists the pieces after the one holding the result. Null when the
// text has fewer than `count` elements.
const char* tail_path_elements(const char* const** pieces_io, int count);

// Tests: calls of the recursive step since the process started (a pattern and
// text pair that would take exponential time shows here as a bounded count).
extern uint64_t wildcard_match_steps;
// Tests: when set, no results are remembered, which gives the plain recursive
// matcher to compare against.
extern int wildcard_memo_disabled;
