/*
 * Compiles a chmod text into pairs of masks and later applies them to modes. parse_chmod_spec
 * feeds characters to take_char, which collects one item in a small state machine; at a comma or
 * the end finish_item reduces the item to a rule on a private list. That list is joined to the
 * caller's only once the whole text has parsed. apply_chmod_rules then needs just an AND and an OR
 * per rule, whatever operator the text used.
 */
#include "filelist/chmod.h"

#include <cstdlib>
#include <sys/stat.h>

#include "runtime/exit.h"
#include "runtime/log.h"

chmod_rule* chmod_rules = nullptr;

namespace {

enum chmod_state { STATE_FIRST_HALF, STATE_SECOND_HALF, STATE_OCTAL };
enum chmod_op { OP_NONE, OP_ADD, OP_REMOVE, OP_EQUAL, OP_SET };

// What one item of the text has collected so far.
struct chmod_item {
    chmod_state state = STATE_FIRST_HALF;
    chmod_op op = OP_NONE;
    int classes = 0; // 0100/0010/0001 per class letter
    int setid_bits = 0; // 04000 for "u", 02000 for "g"
    int value = 0; // rwx as 4/2/1, or the octal number
    int special = 0; // set-id and sticky bits asked for by "s" and "t"
    uint8_t flags = 0;
};

// Turns a finished item into its masks; false when the item has no operator.
bool finish_item(const chmod_item& it, chmod_rule* rule)
{
    // An empty item, as in "u+r,,g+r" or an empty text, fails here too.
    if (it.op == OP_NONE)
        return false;
    rule->next = nullptr;
    rule->flags = it.flags;
    if (it.op == OP_SET) {
        rule->and_mask = 0;
        rule->or_mask = it.value;
        return true;
    }
    // Multiplying the class bits by the rwx digit copies it into each named class: "ug+rw" gives
    // 0110 * 6 = 0660. Without a class letter the umask holds bits back: "+w" under umask 022
    // gives 0222 & ~022 = 0200.
    int classes = it.classes;
    int bits;
    if (classes)
        bits = classes * it.value;
    else {
        classes = 0111;
        bits = (classes * it.value) & ~(int)startup_umask;
    }
    switch (it.op) {
    case OP_ADD:
        rule->and_mask = 07777;
        rule->or_mask = bits + it.special;
        break;
    case OP_REMOVE:
        rule->and_mask = 07777 - bits - it.special;
        rule->or_mask = 0;
        break;
    default: // OP_EQUAL
        // Every rwx bit of the named classes is cleared first: "g=rw" yields and_mask 07707 and
        // or_mask 0060. The set-id bits of those classes survive unless the item also asks for "s"
        // or "t".
        rule->and_mask = 07777 - classes * 7 - (it.special ? it.setid_bits : 0);
        rule->or_mask = bits + it.special;
        break;
    }
    return true;
}

// Feeds one character of an item; false on a syntax error.
bool take_char(chmod_item& it, char c)
{
    switch (it.state) {
    case STATE_FIRST_HALF:
        switch (c) {
        case 'D':
            if (it.flags & CHMOD_FILES_ONLY)
                return false;
            it.flags |= CHMOD_DIRS_ONLY;
            return true;
        case 'F':
            if (it.flags & CHMOD_DIRS_ONLY)
                return false;
            it.flags |= CHMOD_FILES_ONLY;
            return true;
        case 'u':
            it.classes |= 0100;
            it.setid_bits |= 04000;
            return true;
        case 'g':
            it.classes |= 0010;
            it.setid_bits |= 02000;
            return true;
        case 'o':
            it.classes |= 0001;
            return true;
        case 'a':
            it.classes |= 0111;
            return true;
        case '+':
            it.op = OP_ADD;
            break;
        case '-':
            it.op = OP_REMOVE;
            break;
        case '=':
            it.op = OP_EQUAL;
            break;
        default:
            if (c < '0' || c > '7' || it.classes)
                return false;
            it.state = STATE_OCTAL;
            it.op = OP_SET;
            it.classes = 1;
            it.value = c - '0';
            return true;
        }
        // A second operator is now a syntax error, so "u+r-w" is refused. The item may also end
        // here: "u=" clears the user's rwx bits.
        it.state = STATE_SECOND_HALF;
        return true;
    case STATE_SECOND_HALF:
        switch (c) {
        case 'r':
            it.value |= 4;
            return true;
        case 'w':
            it.value |= 2;
            return true;
        case 'x':
            it.value |= 1;
            return true;
        case 'X':
            it.value |= 1;
            it.flags |= CHMOD_COND_X;
            return true;
        case 's':
            // Without "u" or "g", as in "+s" or "o+s", this means set-user-id.
            it.special |= it.setid_bits ? it.setid_bits : 04000;
            return true;
        case 't':
            it.special |= 01000;
            return true;
        default:
            return false;
        }
    case STATE_OCTAL:
        if (c < '0' || c > '7')
            return false;
        it.value = it.value * 8 + (c - '0');
        // Checking after each digit stops the number long before it could overflow.
        return it.value <= 07777;
    }
    return false;
}

chmod_rule* new_rule()
{
    chmod_rule* rule = (chmod_rule*)malloc(sizeof(chmod_rule));
    if (!rule)
        exit_out_of_memory("parse_chmod_spec");
    return rule;
}

} // namespace

chmod_rule* parse_chmod_spec(const char* text, chmod_rule** list)
{
    chmod_rule* first = nullptr;
    chmod_rule** link = &first;
    chmod_item it;
    for (const char* p = text;; p++) {
        if (*p == ',' || *p == '\0') {
            chmod_rule rule;
            if (!finish_item(it, &rule)) {
                free_chmod_rules(first);
                return nullptr;
            }
            *link = new_rule();
            **link = rule;
            link = &(*link)->next;
            if (*p == '\0')
                break;
            it = chmod_item();
            continue;
        }
        if (!take_char(it, *p)) {
            free_chmod_rules(first);
            return nullptr;
        }
    }
    // The new rules go behind those already present and belong to that list from now on; the
    // returned pointer points into it.
    chmod_rule** end = list;
    while (*end)
        end = &(*end)->next;
    *end = first;
    return first;
}

mode_t apply_chmod_rules(mode_t mode, const chmod_rule* rules)
{
    const mode_t type_bits = mode & ~(mode_t)07777;
    const bool is_dir = S_ISDIR(mode);
    // Taken once from the incoming mode, so earlier rules do not influence X: a file of 0644 under
    // "u+x,g+X" ends as 0744.
    const bool had_exec = (mode & 0111) != 0;
    mode_t perms = mode & 07777;
    for (const chmod_rule* r = rules; r; r = r->next) {
        if ((r->flags & CHMOD_DIRS_ONLY) && !is_dir)
            continue;
        if ((r->flags & CHMOD_FILES_ONLY) && is_dir)
            continue;
        mode_t add = (mode_t)r->or_mask;
        // The flag covers the whole item, so an "x" written beside "X" is withheld as well.
        if ((r->flags & CHMOD_COND_X) && !is_dir && !had_exec)
            add &= ~(mode_t)0111;
        perms = (perms & (mode_t)r->and_mask) | add;
    }
    return type_bits | (perms & 07777);
}

void free_chmod_rules(chmod_rule* first)
{
    while (first) {
        chmod_rule* next = first->next;
        free(first);
        first = next;
    }
}
