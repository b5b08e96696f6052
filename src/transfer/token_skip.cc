// Per-file compression level from the skip-compress lists.
#include <cstdlib>
#include <cstring>

#include "filter/wildcard.h"
#include "runtime/exit.h"
#include "runtime/text.h"
#include "settings/module_state.h"
#include "settings/option_settings.h"
#include "settings/params.h"
#include "transfer/token.h"

// Decides for each file whether it is compressed at the run's level or at 0. The first
// choose_file_compression call with compression on has set_compression fill two lists shared by
// the functions here, the suffix trie and the wildcard patterns. Each file then starts from
// default_compress_level and drops to 0 when its last path element matches a pattern or the text
// after its last dot is in the trie. reset_skip_lists undoes the build, so the next call builds
// afresh.
suffix_node* suffix_trie;
char** skip_patterns;
size_t skip_pattern_count;
int default_compress_level = -1;
int file_compress_level = -1;

namespace {

bool lists_built;
size_t skip_pattern_room;

// Adds one literal letter, then the rest below it.
void add_letter(suffix_node** list, char letter, const char* rest)
{
    // link addresses the pointer to rewrite, so inserting at the head, middle or end is the same
    // step. Letters compare as signed char, which sorts bytes from 0x80 up before ASCII.
    suffix_node** link = list;
    while (*link && (signed char)(*link)->letter < (signed char)letter)
        link = &(*link)->sibling;
    suffix_node* node = *link;
    if (!node || node->letter != letter) {
        node = static_cast<suffix_node*>(calloc(1, sizeof *node));
        if (!node)
            exit_out_of_memory("add_suffix");
        node->letter = letter;
        node->sibling = *link;
        *link = node;
    }
    // After "gz" and then "gzip", the z node keeps its word_end and gains the child i, so both
    // suffixes match.
    if (*rest)
        add_suffix(&node->child, rest[0], rest + 1);
    else
        node->word_end = 1;
}

void free_trie(suffix_node* node)
{
    // Recursion follows only child links, so its depth depends on the longest suffix and not on
    // the number of siblings.
    while (node) {
        suffix_node* next = node->sibling;
        free_trie(node->child);
        free(node);
        node = next;
    }
}

void clear_lists()
{
    free_trie(suffix_trie);
    suffix_trie = nullptr;
    for (size_t i = 0; i < skip_pattern_count; i++)
        free(skip_patterns[i]);
    free(skip_patterns);
    skip_patterns = nullptr;
    skip_pattern_count = skip_pattern_room = 0;
}

// A lower-cased copy of len bytes of text.
char* lower_copy(const char* text, size_t len)
{
    char* word = static_cast<char*>(malloc(len + 1));
    if (!word)
        exit_out_of_memory("set_compression");
    for (size_t i = 0; i < len; i++)
        word[i] = char(to_lower_char((unsigned char)text[i]));
    word[len] = '\0';
    return word;
}

// Takes ownership of word, which must come from malloc because clear_lists frees it.
void add_pattern(char* word)
{
    if (skip_pattern_count == skip_pattern_room) {
        size_t room = skip_pattern_room ? skip_pattern_room * 2 : 16;
        char** grown = static_cast<char**>(realloc(skip_patterns, room * sizeof *grown));
        if (!grown)
            exit_out_of_memory("set_compression");
        skip_patterns = grown;
        skip_pattern_room = room;
    }
    skip_patterns[skip_pattern_count++] = word;
}

// "*." followed by at least one byte and no ".", "?" or "*".
bool is_suffix_word(const char* word)
{
    // The tests run left to right, so word + 2 is read only once two bytes are known to be there.
    return word[0] == '*' && word[1] == '.' && word[2] && !strpbrk(word + 2, ".?*");
}

// True when the lower-cased text is a whole suffix of the trie.
bool suffix_listed(const char* suffix)
{
    const suffix_node* list = suffix_trie;
    for (const char* p = suffix; *p; p++) {
        char c = char(to_lower_char((unsigned char)*p));
        const suffix_node* node = list;
        while (node && node->letter != c)
            node = node->sibling;
        if (!node)
            return false;
        // Ending on a node is not enough: with only "gz" listed, "g" stops at a node whose
        // word_end is 0.
        if (!p[1])
            return node->word_end != 0;
        list = node->child;
    }
    return false;
}

} // namespace

void add_suffix(suffix_node** list, char letter, const char* rest)
{
    if (letter == '[') {
        const char* close = strchr(rest, ']');
        if (close && close != rest) {
            // "mp[34]" gets here below p with rest "34]" and adds 3 and 4, each followed by the
            // text after the bracket. Members go straight to add_letter, so a "[" among them is a
            // plain letter.
            for (const char* m = rest; m < close; m++)
                add_letter(list, *m, close + 1);
            return;
        }
    }
    add_letter(list, letter, rest);
}

void add_nocompress_suffixes(const char* text)
{
    while (*text) {
        const char* end = strchrnul(text, '/');
        if (end > text) {
            char* word = lower_copy(text, size_t(end - text));
            add_suffix(&suffix_trie, word[0], word + 1);
            free(word);
        }
        text = *end ? end + 1 : end;
    }
}

void add_dont_compress_words(const char* words)
{
    while (*words) {
        const char* end = strchrnul(words, ' ');
        if (end > words) {
            char* word = lower_copy(words, size_t(end - words));
            if (strcmp(word, "*") == 0) {
                free(word);
                // Drops the entries made so far, those from skip_compress included; the words
                // after the "*" are not read.
                clear_lists();
                default_compress_level = 0;
                return;
            }
            if (is_suffix_word(word)) {
                add_suffix(&suffix_trie, word[2], word + 3);
                free(word);
            } else
                add_pattern(word);
        }
        words = *end ? end + 1 : end;
    }
}

void set_compression()
{
    if (lists_built)
        return;
    lists_built = true;
    if (skip_compress)
        add_nocompress_suffixes(skip_compress);
    // Must precede the word scan, since a "*" there overwrites this level with 0.
    default_compress_level = compress_level;
    // An explicit list replaces the built-in one, except inside a module.
    add_dont_compress_words(skip_compress && module_id < 0 ? "" : module_dont_compress(module_id));
}

void choose_file_compression(const char* fname)
{
    if (!compress_mode)
        return;
    set_compression();
    file_compress_level = default_compress_level;
    if (!suffix_trie && !skip_pattern_count)
        return;
    const char* slash = strrchr(fname, '/');
    const char* base = slash ? slash + 1 : fname;
    for (size_t i = 0; i < skip_pattern_count; i++) {
        if (wildcard_match_nocase(skip_patterns[i], base)) {
            file_compress_level = 0;
            return;
        }
    }
    // "a/x.tar.gz" is looked up as "gz", while ".gz", "x" and "x." count as having no suffix and
    // keep the default level.
    const char* dot = strrchr(base, '.');
    if (!dot || dot == base || !dot[1])
        return;
    if (suffix_listed(dot + 1))
        file_compress_level = 0;
}

void reset_skip_lists()
{
    clear_lists();
    lists_built = false;
    default_compress_level = -1;
    file_compress_level = -1;
}
