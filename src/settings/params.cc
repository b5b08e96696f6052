/*
 * Holds the daemon's configuration values and hands them out through getters, replacing %NAME%
 * references in texts from the environment. param_table maps parameter names to offsets in a
 * settings block; all_vars holds the global section and the fallback module values,
 * module_sections one block per module. A text getter takes the module's value, else the one in
 * all_vars, else "", and expands it through a cache that keeps the results. Integer getters read
 * the chosen block directly. reset_daemon_params frees the sections and the cache, so texts
 * obtained earlier must not be used after it.
 */
#include "settings/params.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <syslog.h>

#include "settings/callbacks.h"

void (*expand_overflow_callback)(const char* text) = nullptr;

// Offsets are relative to the start of the block, so one table row serves all_vars as well as any
// module section.
#define G_FIELD(f) offsetof(global_vars, f)
#define L_FIELD(f) offsetof(local_vars, f)

// "auth" and "security" share LOG_AUTH, so a search by value from the top finds "auth". The end
// row uses -1 because 0 is a real facility, LOG_KERN.
const param_enum syslog_facility_names[] = {
    { LOG_AUTH, "auth" },
    { LOG_AUTHPRIV, "authpriv" },
    { LOG_CRON, "cron" },
    { LOG_DAEMON, "daemon" },
    { LOG_FTP, "ftp" },
    { LOG_KERN, "kern" },
    { LOG_LPR, "lpr" },
    { LOG_MAIL, "mail" },
    { LOG_NEWS, "news" },
    { LOG_AUTH, "security" },
    { LOG_SYSLOG, "syslog" },
    { LOG_USER, "user" },
    { LOG_UUCP, "uucp" },
    { LOG_LOCAL0, "local0" },
    { LOG_LOCAL1, "local1" },
    { LOG_LOCAL2, "local2" },
    { LOG_LOCAL3, "local3" },
    { LOG_LOCAL4, "local4" },
    { LOG_LOCAL5, "local5" },
    { LOG_LOCAL6, "local6" },
    { LOG_LOCAL7, "local7" },
    { -1, nullptr },
};

// clang-format off
const param_def param_table[PARAM_COUNT + 1] = {
    { "address",            PARAM_STRING,  PARAM_GLOBAL, G_FIELD(bind_address),       nullptr, 0 },
    { "listen backlog",     PARAM_INTEGER, PARAM_GLOBAL, G_FIELD(listen_backlog),     nullptr, 0 },
    { "motd file",          PARAM_STRING,  PARAM_GLOBAL, G_FIELD(motd_file),          nullptr, 0 },
    { "pid file",           PARAM_STRING,  PARAM_GLOBAL, G_FIELD(pid_file),           nullptr, 0 },
    { "port",               PARAM_INTEGER, PARAM_GLOBAL, G_FIELD(port),               nullptr, 0 },
    { "socket options",     PARAM_STRING,  PARAM_GLOBAL, G_FIELD(socket_options),     nullptr, 0 },
    { "auth users",         PARAM_STRING,  PARAM_LOCAL,  L_FIELD(auth_users),         nullptr, 0 },
    { "charset",            PARAM_STRING,  PARAM_LOCAL,  L_FIELD(charset),            nullptr, 0 },
    { "comment",            PARAM_STRING,  PARAM_LOCAL,  L_FIELD(comment),            nullptr, 0 },
    { "dont compress",      PARAM_STRING,  PARAM_LOCAL,  L_FIELD(dont_compress),      nullptr, 0 },
    { "exclude from",       PARAM_STRING,  PARAM_LOCAL,  L_FIELD(exclude_from),       nullptr, 0 },
    { "exclude",            PARAM_STRING,  PARAM_LOCAL,  L_FIELD(exclude),            nullptr, 0 },
    { "fake super",         PARAM_BOOL,    PARAM_LOCAL,  L_FIELD(fake_super),         nullptr, 0 },
    { "filter",             PARAM_STRING,  PARAM_LOCAL,  L_FIELD(filter),             nullptr, 0 },
    { "forward lookup",     PARAM_BOOL,    PARAM_LOCAL,  L_FIELD(forward_lookup),     nullptr, 0 },
    { "gid",                PARAM_STRING,  PARAM_LOCAL,  L_FIELD(gid),                nullptr, 0 },
    { "hosts allow",        PARAM_STRING,  PARAM_LOCAL,  L_FIELD(hosts_allow),        nullptr, 0 },
    { "hosts deny",         PARAM_STRING,  PARAM_LOCAL,  L_FIELD(hosts_deny),         nullptr, 0 },
    { "ignore errors",      PARAM_BOOL,    PARAM_LOCAL,  L_FIELD(ignore_errors),      nullptr, 0 },
    { "ignore nonreadable", PARAM_BOOL,    PARAM_LOCAL,  L_FIELD(ignore_nonreadable), nullptr, 0 },
    { "include from",       PARAM_STRING,  PARAM_LOCAL,  L_FIELD(include_from),       nullptr, 0 },
    { "include",            PARAM_STRING,  PARAM_LOCAL,  L_FIELD(include),            nullptr, 0 },
    { "incoming chmod",     PARAM_STRING,  PARAM_LOCAL,  L_FIELD(incoming_chmod),     nullptr, 0 },
    { "list",               PARAM_BOOL,    PARAM_LOCAL,  L_FIELD(list),               nullptr, 0 },
    { "lock file",          PARAM_STRING,  PARAM_LOCAL,  L_FIELD(lock_file),          nullptr, 0 },
    { "log file",           PARAM_STRING,  PARAM_LOCAL,  L_FIELD(log_file),           nullptr, 0 },
    { "log format",         PARAM_STRING,  PARAM_LOCAL,  L_FIELD(log_format),         nullptr, 0 },
    { "max connections",    PARAM_INTEGER, PARAM_LOCAL,  L_FIELD(max_connections),    nullptr, 0 },
    { "max verbosity",      PARAM_INTEGER, PARAM_LOCAL,  L_FIELD(max_verbosity),      nullptr, 0 },
    { "munge symlinks",     PARAM_BOOL,    PARAM_LOCAL,  L_FIELD(munge_symlinks),     nullptr, 0 },
    { "name",               PARAM_STRING,  PARAM_LOCAL,  L_FIELD(name),               nullptr, 0 },
    { "numeric ids",        PARAM_BOOL,    PARAM_LOCAL,  L_FIELD(numeric_ids),        nullptr, 0 },
    { "outgoing chmod",     PARAM_STRING,  PARAM_LOCAL,  L_FIELD(outgoing_chmod),     nullptr, 0 },
    { "path",               PARAM_PATH,    PARAM_LOCAL,  L_FIELD(path),               nullptr, 0 },
    { "post-xfer exec",     PARAM_STRING,  PARAM_LOCAL,  L_FIELD(post_xfer_exec),     nullptr, 0 },
    { "pre-xfer exec",      PARAM_STRING,  PARAM_LOCAL,  L_FIELD(pre_xfer_exec),      nullptr, 0 },
    { "read only",          PARAM_BOOL,    PARAM_LOCAL,  L_FIELD(read_only),          nullptr, 0 },
    { "refuse options",     PARAM_STRING,  PARAM_LOCAL,  L_FIELD(refuse_options),     nullptr, 0 },
    { "reverse lookup",     PARAM_BOOL,    PARAM_LOCAL,  L_FIELD(reverse_lookup),     nullptr, 0 },
    { "secrets file",       PARAM_STRING,  PARAM_LOCAL,  L_FIELD(secrets_file),       nullptr, 0 },
    { "strict modes",       PARAM_BOOL,    PARAM_LOCAL,  L_FIELD(strict_modes),       nullptr, 0 },
    { "syslog facility",    PARAM_ENUM,    PARAM_LOCAL,  L_FIELD(syslog_facility),    syslog_facility_names, 0 },
    { "temp dir",           PARAM_PATH,    PARAM_LOCAL,  L_FIELD(temp_dir),           nullptr, 0 },
    { "timeout",            PARAM_INTEGER, PARAM_LOCAL,  L_FIELD(timeout),            nullptr, 0 },
    { "transfer logging",   PARAM_BOOL,    PARAM_LOCAL,  L_FIELD(transfer_logging),   nullptr, 0 },
    { "uid",                PARAM_STRING,  PARAM_LOCAL,  L_FIELD(uid),                nullptr, 0 },
    { "use chroot",         PARAM_BOOL,    PARAM_LOCAL,  L_FIELD(use_chroot),         nullptr, 0 },
    { "write only",         PARAM_BOOL,    PARAM_LOCAL,  L_FIELD(write_only),         nullptr, 0 },
    { nullptr,              0,             0,            0,                           nullptr, 0 },
};
// clang-format on

static all_vars_block make_defaults()
{
    // The empty braces zero the whole block: a text not set below is null and a number is 0.
    all_vars_block v {};
    v.g.listen_backlog = 5;
    // The default texts are string literals behind a const_cast: they must not be written to or
    // passed to free.
    v.l.dont_compress = const_cast<char*>("*.gz *.zip *.z *.rpm *.deb *.iso *.bz2 *.t[gb]z *.7z *.mp[34] *.mov "
                                          "*.avi *.ogg *.jpg *.jpeg *.png *.lzo *.rzip *.lzma *.rar *.ace *.gpg "
                                          "*.xz *.txz *.lz *.tlz");
    v.l.lock_file = const_cast<char*>("/var/run/vavoza.lock");
    v.l.log_format = const_cast<char*>("%o %h [%a] %m (%u) %f %l");
    v.l.max_verbosity = 1;
    v.l.syslog_facility = LOG_DAEMON;
    v.l.forward_lookup = 1;
    v.l.list = 1;
    // -1 is distinct from both 0 and 1, so a caller can tell this default from an explicit no or
    // yes; the same holds for numeric_ids.
    v.l.munge_symlinks = -1;
    v.l.numeric_ids = -1;
    v.l.read_only = 1;
    v.l.reverse_lookup = 1;
    v.l.strict_modes = 1;
    v.l.use_chroot = 1;
    return v;
}

const all_vars_block default_vars = make_defaults();
all_vars_block all_vars = make_defaults();
local_vars* module_sections = nullptr;
int module_sections_count = 0;
int module_sections_allocated = 0;

// Only the block that matches the parameter's class is used, so the other pointer may be null. The
// caller casts the result according to the parameter's type.
void* param_field(const param_def* p, global_vars* g, local_vars* l)
{
    return p->param_class == PARAM_GLOBAL ? (char*)g + p->offset : (char*)l + p->offset;
}

// NUL is not in this set, which is what stops the skipping loops of compare_param_names at the end
// of a name.
static bool is_param_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Ignores case and all white space, inside the names too: "Read Only" equals "readonly". Otherwise
// the sign of the result orders the names by their first differing character.
int compare_param_names(const char* a, const char* b)
{
    for (;;) {
        while (is_param_space(*a))
            a++;
        while (is_param_space(*b))
            b++;
        int ca = tolower((unsigned char)*a), cb = tolower((unsigned char)*b);
        if (ca != cb)
            return ca - cb;
        // Both characters are equal here, so one NUL means both names have ended; testing before
        // the increments keeps the pointers inside the strings.
        if (!ca)
            return 0;
        a++;
        b++;
    }
}

// Returns text itself when it has no '%' or when expansion fails, otherwise a malloc'ed string.
// Callers tell the two apart by comparing pointers, and may free only the second kind.
char* expand_vars(const char* text)
{
    if (!strchr(text, '%'))
        return const_cast<char*>(text);
    // The result may be at most 2048 bytes longer than the text; the extra byte in the malloc is
    // for the NUL.
    size_t room = strlen(text) + 2048;
    char* buf = (char*)malloc(room + 1);
    if (!buf)
        return const_cast<char*>(text);
    size_t n = 0;
    const char* s = text;
    while (*s) {
        const char* piece = s;
        size_t piece_len = 1;
        if (*s == '%') {
            // "%%" yields one '%': the piece is still the single byte at s, while s moves past
            // both.
            if (s[1] == '%') {
                s += 2;
            } else if (const char* end = strchr(s + 1, '%')) {
                size_t name_len = (size_t)(end - (s + 1));
                char name[256];
                const char* value = nullptr;
                // A name of 256 bytes or more is not looked up and is treated like an unset
                // variable.
                if (name_len < sizeof name) {
                    memcpy(name, s + 1, name_len);
                    name[name_len] = '\0';
                    value = getenv(name);
                }
                if (value) {
                    // s jumps past the closing '%', so percent signs inside the value are copied
                    // as they are and never expanded again.
                    piece = value;
                    piece_len = strlen(value);
                    s = end + 1;
                } else {
                    // For an unset variable only the opening '%' is copied and the scan goes on
                    // inside the name, so its closing '%' can open the next reference: with A
                    // unset and B set to "x", "%A%B%" becomes "%Ax".
                    s++;
                }
            } else {
                s++;
            }
        } else {
            s++;
        }
        // n never exceeds room, so the subtraction cannot wrap; testing n + piece_len instead
        // could overflow.
        if (piece_len > room - n) {
            free(buf);
            if (expand_overflow_callback)
                expand_overflow_callback(text);
            return const_cast<char*>(text);
        }
        memcpy(buf + n, piece, piece_len);
        n += piece_len;
    }
    buf[n] = '\0';
    char* shrunk = (char*)realloc(buf, n + 1);
    // When realloc fails the old block is still valid, so the unshrunk buffer is returned.
    return shrunk ? shrunk : buf;
}

// Expansions are kept per module (row 0 for the global section) and text
// field, so a getter called once per file allocates only when the
// environment changed since its last call, and every text it returned stays
// valid.
static constexpr int EXPANSION_COLUMNS = 4 + LOCAL_TEXT_COUNT;
// Every expansion a slot gave out, newest first.
struct expansion {
    // Superseded texts stay linked here because callers may still hold them; they are released
    // only by forget_expansions.
    expansion* older;
    char* text;
};
// One flat array of rows times EXPANSION_COLUMNS list heads; a null head means the slot has given
// out nothing yet.
static expansion** expansion_cache = nullptr;
static int expansion_rows = 0;

// Returns text unchanged if expand_vars did, otherwise the cached copy for this row and column.
// Callers must not free the result.
static const char* expanded(const char* text, int row, int column)
{
    char* e = expand_vars(text);
    if (e == text)
        return text;
    if (row >= expansion_rows) {
        // Growing to row + 8 avoids a realloc for each new module: row 0 allocates 8 rows, and row
        // 8 later extends them to 16.
        int rows = row + 8;
        auto** grown
            = (expansion**)realloc(expansion_cache, sizeof(expansion*) * (size_t)rows * EXPANSION_COLUMNS);
        if (!grown)
            return e;
        // realloc leaves the added rows uninitialised; without this their slots would hold garbage
        // that the test below dereferences.
        memset(grown + (size_t)expansion_rows * EXPANSION_COLUMNS, 0,
            sizeof(expansion*) * (size_t)(rows - expansion_rows) * EXPANSION_COLUMNS);
        expansion_cache = grown;
        expansion_rows = rows;
    }
    expansion** slot = &expansion_cache[(size_t)row * EXPANSION_COLUMNS + column];
    // Only the newest text is compared. If it is unchanged, the fresh copy is dropped and the
    // caller gets the same pointer as last time; a variable that returns to an earlier value gets
    // a new entry.
    if (*slot && strcmp((*slot)->text, e) == 0) {
        free(e);
        return (*slot)->text;
    }
    auto* x = (expansion*)malloc(sizeof(expansion));
    if (!x)
        return e;
    x->older = *slot;
    x->text = e;
    *slot = x;
    return e;
}

// Ends the life of every cached text. Clearing the pointer and the row count lets the next
// expansion start again, as realloc of null acts like malloc.
static void forget_expansions()
{
    for (size_t i = 0; i < (size_t)expansion_rows * EXPANSION_COLUMNS; i++) {
        for (expansion* x = expansion_cache[i]; x;) {
            // The link must be read before its node is freed.
            expansion* older = x->older;
            free(x->text);
            free(x);
            x = older;
        }
    }
    free(expansion_cache);
    expansion_cache = nullptr;
    expansion_rows = 0;
}

static bool module_in_range(int i)
{
    return i >= 0 && i < module_sections_count;
}

// offset must lie among the text fields, which have to be the first LOCAL_TEXT_COUNT pointers of
// local_vars: the cache column is computed from it here, and reset_daemon_params walks the same
// layout.
static const char* local_text(int i, size_t offset)
{
    const char* text = nullptr;
    // An out-of-range index, such as -1, selects the global section and cache row 0. A valid
    // module keeps its own row even when its text is null and the fallback is used.
    if (module_in_range(i))
        text = *(char**)((char*)&module_sections[i] + offset);
    else
        i = -1;
    if (!text)
        text = *(char**)((char*)&all_vars.l + offset);
    if (!text)
        return "";
    // With 8-byte pointers, offset 16 in module 2 gives row 3 and column 4 + 2 = 6.
    return expanded(text, i + 1, 4 + (int)(offset / sizeof(char*)));
}

// Unlike texts, integers have no "unset" value to fall back from: a valid module's number is
// returned as stored, so each section must already carry its defaults.
static int local_int(int i, size_t offset)
{
    const local_vars* block = module_in_range(i) ? &module_sections[i] : &all_vars.l;
    return *(const int*)((const char*)block + offset);
}

static const char* global_text(const char* text, int column)
{
    return text ? expanded(text, 0, column) : "";
}

int module_count()
{
    return module_sections_count;
}

// Searches from the end, so the last of several modules with the same name wins. The comparison is
// exact, unlike that of parameter names, and uses the expanded name; -1 means not found.
int find_module_by_name(const char* name)
{
    for (int i = module_sections_count - 1; i >= 0; i--) {
        if (strcmp(module_name(i), name) == 0)
            return i;
    }
    return -1;
}

// Each global text needs its own column from 0 to 3; column 4 already belongs to the first module
// text, so a fifth getter here means raising the 4 in EXPANSION_COLUMNS and in local_text.
const char* daemon_bind_address() { return global_text(all_vars.g.bind_address, 0); }
const char* daemon_motd_file() { return global_text(all_vars.g.motd_file, 1); }
const char* daemon_pid_file() { return global_text(all_vars.g.pid_file, 2); }
const char* daemon_socket_options() { return global_text(all_vars.g.socket_options, 3); }
int daemon_listen_backlog() { return all_vars.g.listen_backlog; }
int daemon_port() { return all_vars.g.port; }

// Getter name and offset come from the same field name. The macro must match the field's type,
// since the offset alone does not reveal whether a pointer or an int is stored there.
#define MODULE_TEXT(f) \
    const char* module_##f(int i) { return local_text(i, L_FIELD(f)); }
#define MODULE_INT(f) \
    int module_##f(int i) { return local_int(i, L_FIELD(f)); }

MODULE_TEXT(auth_users)
MODULE_TEXT(charset)
MODULE_TEXT(comment)
MODULE_TEXT(dont_compress)
MODULE_TEXT(exclude)
MODULE_TEXT(exclude_from)
MODULE_TEXT(filter)
MODULE_TEXT(gid)
MODULE_TEXT(hosts_allow)
MODULE_TEXT(hosts_deny)
MODULE_TEXT(include)
MODULE_TEXT(include_from)
MODULE_TEXT(incoming_chmod)
MODULE_TEXT(lock_file)
MODULE_TEXT(log_file)
MODULE_TEXT(log_format)
MODULE_TEXT(name)
MODULE_TEXT(outgoing_chmod)
MODULE_TEXT(path)
MODULE_TEXT(post_xfer_exec)
MODULE_TEXT(pre_xfer_exec)
MODULE_TEXT(refuse_options)
MODULE_TEXT(secrets_file)
MODULE_TEXT(temp_dir)
MODULE_TEXT(uid)

MODULE_INT(max_connections)
MODULE_INT(max_verbosity)
MODULE_INT(syslog_facility)
MODULE_INT(timeout)
MODULE_INT(fake_super)
MODULE_INT(forward_lookup)
MODULE_INT(ignore_errors)
MODULE_INT(ignore_nonreadable)
MODULE_INT(list)
MODULE_INT(munge_symlinks)
MODULE_INT(numeric_ids)
MODULE_INT(read_only)
MODULE_INT(reverse_lookup)
MODULE_INT(strict_modes)
MODULE_INT(transfer_logging)
MODULE_INT(use_chroot)
MODULE_INT(write_only)

void reset_daemon_params()
{
    for (int i = 0; i < module_sections_count; i++) {
        // Views the section as an array of its leading text pointers. Each must be null or a heap
        // block owned by that section alone, or free would hit a literal or release a block twice.
        char** texts = (char**)&module_sections[i];
        for (int t = 0; t < LOCAL_TEXT_COUNT; t++)
            free(texts[t]);
    }
    free(module_sections);
    module_sections = nullptr;
    module_sections_count = module_sections_allocated = 0;
    // Texts in all_vars may be the literals from make_defaults, so they cannot go through the free
    // loop used for the modules.
    all_vars = default_vars;
    forget_expansions();
}
