#include "daemon/auth.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include "filelist/uidlist.h"
#include "filter/wildcard.h"
#include "protocol/direct_io.h"
#include "runtime/checksum.h"
#include "runtime/exit.h"
#include "runtime/log.h"
#include "settings/module_state.h"
#include "settings/option_settings.h"
#include "settings/params.h"

namespace {

constexpr int AUTH_MAX_GROUPS = 64;
constexpr size_t AUTH_LINE_SIZE = 5120;
constexpr size_t PASSWORD_READ_MAX = 511;

void wipe(void* p, size_t n)
{
    explicit_bzero(p, n);
}

bool equal_in_constant_time(const char* a, const char* b)
{
    size_t la = strlen(a), lb = strlen(b);
    if (la != lb)
        return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < la; i++)
        diff |= (unsigned char)(a[i] ^ b[i]);
    return diff == 0;
}

// The digest of the given pieces as 22 Base64 characters.
void digest_text(const void* a, size_t alen, const void* b, size_t blen, char* out)
{
    unsigned char sum[SUM_LENGTH];
    sum_stream_begin(0);
    sum_stream_update(a, (int32_t)alen);
    if (blen)
        sum_stream_update(b, (int32_t)blen);
    sum_stream_finish(sum);
    sum_stream_begin(0); // leaves no password material in the running state
    encode_base64(sum, SUM_LENGTH, out, 0);
    wipe(sum, sizeof sum);
}

bool fill_random(unsigned char* buf, size_t n)
{
    size_t done = 0;
    while (done < n) {
        ssize_t r = getrandom(buf + done, n - done, 0);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += (size_t)r;
    }
    return true;
}

void store_le32(unsigned char* p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = (unsigned char)(v >> (8 * i));
}

// A client's user name that may be looked up and logged.
bool user_name_acceptable(const char* user)
{
    size_t len = strlen(user);
    if (!len || len > AUTH_USER_NAME_MAX)
        return false;
    for (const char* p = user; *p; p++) {
        unsigned char c = (unsigned char)*p;
        if (c == ':' || c < 0x20 || c == 0x7F)
            return false;
    }
    return true;
}

// Reads the whole file; the buffer is wiped before each growth. Null on a
// read error.
char* read_secret_text(int fd, size_t* len_p)
{
    size_t size = 4096, len = 0;
    char* buf = (char*)malloc(size);
    if (!buf)
        exit_out_of_memory("check_secret_file");
    for (;;) {
        if (len + 1 == size) {
            char* grown = (char*)malloc(size * 2);
            if (!grown)
                exit_out_of_memory("check_secret_file");
            memcpy(grown, buf, len);
            wipe(buf, size);
            free(buf);
            buf = grown;
            size *= 2;
        }
        ssize_t r = read(fd, buf + len, size - 1 - len);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            wipe(buf, size);
            free(buf);
            return nullptr;
        }
        if (r == 0)
            break;
        len += (size_t)r;
    }
    buf[len] = '\0';
    *len_p = size;
    return buf;
}

// Writes a prompt text; a prompt that cannot be shown is not an error.
void show_text(int fd, const char* text)
{
    size_t n = strlen(text);
    while (n) {
        ssize_t w = write(fd, text, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;
        text += w;
        n -= (size_t)w;
    }
}

}

void encode_base64(const void* data, size_t len, char* out, int pad)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto* in = (const unsigned char*)data;
    size_t chars = (len * 8 + 5) / 6;
    for (size_t i = 0; i < chars; i++) {
        size_t bit = i * 6;
        size_t byte = bit / 8;
        int shift = (int)(bit % 8);
        unsigned v = (unsigned)in[byte] << 8;
        if (byte + 1 < len)
            v |= in[byte + 1];
        out[i] = alphabet[(v >> (10 - shift)) & 0x3F];
    }
    if (pad) {
        while (chars % 4)
            out[chars++] = '=';
    }
    out[chars] = '\0';
}

int make_auth_challenge(const char* addr, char* challenge)
{
    // The block of address, time and process id, and fresh random bytes
    // after it.
    unsigned char block[32 + 16];
    memset(block, 0, sizeof block);
    strncpy((char*)block, addr, 16);
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    store_le32(block + 16, (uint32_t)tv.tv_sec);
    store_le32(block + 20, (uint32_t)tv.tv_usec);
    store_le32(block + 24, (uint32_t)getpid());
    if (!fill_random(block + 32, 16)) {
        log_syserr(LOGCODE_LOG_ONLY, errno, "getrandom failed");
        return 0;
    }
    digest_text(block, sizeof block, nullptr, 0, challenge);
    wipe(block, sizeof block);
    return 1;
}

void hash_password_response(const char* password, const char* challenge, char* response)
{
    if (!password)
        password = "";
    digest_text(password, strlen(password), challenge, strlen(challenge), response);
}

int auth_user_group_names(const char* user, char** names, int max)
{
    uint32_t uid;
    if (!user_name_to_uid(user, &uid, false))
        return 0;
    gid_t gids[AUTH_MAX_GROUPS];
    int n = max < AUTH_MAX_GROUPS ? max : AUTH_MAX_GROUPS;
    if (list_user_groups((uid_t)uid, gids, &n))
        return 0;
    int count = 0;
    for (int i = 0; i < n; i++) {
        if (char* name = group_name_of_gid(gids[i]))
            names[count++] = name;
    }
    return count;
}

const char* check_secret_file(
    int module, const char* user, const char* group, const char* challenge, const char* response)
{
    const char* fname = module_secrets_file(module);
    if (!*fname)
        return "no secrets file";
    int fd = open(fname, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return "no secrets file";
    // The checks look at the open file, so the file read is the file checked.
    struct stat st;
    bool ignore = false;
    if (fstat(fd, &st) != 0) {
        log_syserr(LOGCODE_LOG_ONLY, errno, "fstat(%s)", fname);
        ignore = true;
    } else if (module_strict_modes(module)) {
        if (st.st_mode & (S_IROTH | S_IWOTH)) {
            log_printf(
                LOGCODE_LOG_ONLY, "secrets file must not be other-accessible (see strict modes option)\n");
            ignore = true;
        } else if (geteuid() == 0 && st.st_uid != 0) {
            log_printf(LOGCODE_LOG_ONLY,
                "secrets file must be owned by root when running as root (see strict modes)\n");
            ignore = true;
        }
    }
    if (ignore) {
        close(fd);
        return "ignoring secrets file";
    }
    if (*user == '#') {
        close(fd);
        return "invalid username";
    }
    size_t size = 0;
    char* text = read_secret_text(fd, &size);
    close(fd);
    if (!text)
        return "secret not found";
    const char* reason = "secret not found";
    bool user_in_play = true, group_in_play = group != nullptr;
    char computed[AUTH_DIGEST_TEXT_LEN + 1];
    bool accepted = false;
    for (char* line = text; *line && (user_in_play || group_in_play) && !accepted;) {
        char* end = line + strcspn(line, "\r\n");
        char* next = *end ? end + 1 : end;
        *end = '\0';
        const char* name = user;
        bool* in_play = &user_in_play;
        const char* entry = line;
        if (*line == '@') {
            name = group;
            in_play = &group_in_play;
            entry = line + 1;
        }
        size_t name_len = name ? strlen(name) : 0;
        if (*line && name && *in_play && strncmp(entry, name, name_len) == 0 && entry[name_len] == ':') {
            hash_password_response(entry + name_len + 1, challenge, computed);
            if (equal_in_constant_time(computed, response)) {
                accepted = true;
            } else {
                reason = "password mismatch";
                *in_play = false;
            }
        }
        line = next;
    }
    wipe(computed, sizeof computed);
    wipe(text, size);
    free(text);
    return accepted ? nullptr : reason;
}

char* auth_server(int f_in, int f_out, int module, const char* host, const char* addr, const char* leader)
{
    const char* users = module_auth_users(module);
    if (!*users) {
        char* none = strdup("");
        if (!none)
            exit_out_of_memory("auth_server");
        return none;
    }
    const char* mod_name = module_name(module);
    char challenge[AUTH_DIGEST_TEXT_LEN + 1];
    if (!make_auth_challenge(addr, challenge)) {
        log_printf(LOGCODE_LOG_ONLY, "auth failed on module %s from %s (%s): no challenge could be made\n",
            mod_name, host, addr);
        return nullptr;
    }
    io_printf(f_out, "%s%s\n", leader, challenge);

    char* line = (char*)malloc(AUTH_LINE_SIZE);
    if (!line)
        exit_out_of_memory("auth_server");
    char* space = nullptr;
    if (!read_line_old(f_in, line, AUTH_LINE_SIZE, 0) || !(space = strchr(line, ' '))) {
        log_printf(LOGCODE_LOG_ONLY, "auth failed on module %s from %s (%s): invalid challenge response\n",
            mod_name, host, addr);
        wipe(line, AUTH_LINE_SIZE);
        free(line);
        wipe(challenge, sizeof challenge);
        return nullptr;
    }
    *space = '\0';
    const char* user = line;
    const char* response = space + 1;

    const char* reason = nullptr;
    int option = 0; // 'r' read-only, 'w' read-write, 'd' deny
    char* group_names[AUTH_MAX_GROUPS];
    int group_count = -1; // looked up on the first group token
    const char* matched_group = nullptr;
    if (!user_name_acceptable(user)) {
        reason = "invalid username";
    } else {
        char* rules = strdup(users);
        if (!rules)
            exit_out_of_memory("auth_server");
        bool matched = false;
        char* save = nullptr;
        for (char* tok = strtok_r(rules, " ,\t", &save); tok && !matched;
             tok = strtok_r(nullptr, " ,\t", &save)) {
            option = 0;
            if (char* colon = strchr(tok, ':')) {
                *colon = '\0';
                const char* opt = colon + 1;
                if (strncasecmp(opt, "ro", 2) == 0)
                    option = 'r';
                else if (strncasecmp(opt, "rw", 2) == 0)
                    option = 'w';
                else if (*opt == 'd' || *opt == 'D')
                    option = 'd';
            }
            if (*tok == '@') {
                if (group_count < 0)
                    group_count = auth_user_group_names(user, group_names, AUTH_MAX_GROUPS);
                for (int i = 0; i < group_count && !matched; i++) {
                    if (wildcard_match(tok + 1, group_names[i])) {
                        matched = true;
                        matched_group = group_names[i];
                    }
                }
            } else if (wildcard_match(tok, user)) {
                matched = true;
            }
        }
        free(rules);
        if (!matched)
            reason = "no matching rule";
        else if (option == 'd')
            reason = "denied by rule";
        else
            reason = check_secret_file(module, user, matched_group, challenge, response);
    }

    wipe(challenge, sizeof challenge);
    wipe(space + 1, strlen(space + 1));
    char* result = nullptr;
    if (reason) {
        log_printf(LOGCODE_LOG_ONLY, "auth failed on module %s from %s (%s) for %s: %s\n", mod_name, host,
            addr, user, reason);
    } else {
        if (option == 'r')
            read_only = 1;
        else if (option == 'w')
            read_only = 0;
        if (!(result = strdup(user)))
            exit_out_of_memory("auth_server");
    }
    for (int i = 0; i < group_count; i++)
        free(group_names[i]);
    wipe(line, AUTH_LINE_SIZE);
    free(line);
    return result;
}

char* read_password_file(const char* fname)
{
    if (!fname)
        return nullptr;
    char buf[PASSWORD_READ_MAX + 1];
    size_t len = 0;
    if (strcmp(fname, "-") == 0) {
        // One line: leading newlines skipped, up to the next newline.
        char c;
        while (len < PASSWORD_READ_MAX && read(STDIN_FILENO, &c, 1) == 1) {
            if (c == '\n') {
                if (len)
                    break;
                continue;
            }
            buf[len++] = c;
        }
    } else {
        int fd = open(fname, O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) {
            log_syserr(LOGCODE_ERROR, errno, "could not open password file %s", fname);
            exit_cleanup(EXIT_USAGE);
        }
        // The checks look at the open file, so the file read is the file checked.
        struct stat st;
        if (fstat(fd, &st) != 0) {
            log_syserr(LOGCODE_ERROR, errno, "stat(%s)", fname);
            exit_cleanup(EXIT_USAGE);
        }
        if (st.st_mode & (S_IROTH | S_IWOTH)) {
            log_printf(LOGCODE_ERROR, "ERROR: password file must not be other-accessible\n");
            exit_cleanup(EXIT_USAGE);
        }
        if (geteuid() == 0 && st.st_uid != 0) {
            log_printf(LOGCODE_ERROR, "ERROR: password file must be owned by root when running as root\n");
            exit_cleanup(EXIT_USAGE);
        }
        while (len < PASSWORD_READ_MAX) {
            ssize_t r = read(fd, buf + len, PASSWORD_READ_MAX - len);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                break;
            len += (size_t)r;
        }
        close(fd);
    }
    buf[len] = '\0';
    char* start = buf + strspn(buf, "\n");
    start[strcspn(start, "\n")] = '\0';
    if (!*start) {
        wipe(buf, sizeof buf);
        log_printf(LOGCODE_ERROR, "ERROR: failed to read a password from %s\n", fname);
        exit_cleanup(EXIT_USAGE);
    }
    char* password = strdup(start);
    wipe(buf, sizeof buf);
    if (!password)
        exit_out_of_memory("read_password_file");
    return password;
}

char* prompt_password(const char* prompt)
{
    static char buf[256];
    int in = STDIN_FILENO, out = STDERR_FILENO;
    int tty = open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (tty >= 0)
        in = out = tty;
    struct termios saved, quiet;
    bool changed = false;
    if (tcgetattr(in, &saved) == 0) {
        quiet = saved;
        quiet.c_lflag &= ~(tcflag_t)(ECHO | ISIG);
        if (tcsetattr(in, TCSAFLUSH, &quiet) == 0)
            changed = true;
    }
    if (!changed)
        show_text(out, "(WARNING: will be visible) ");
    show_text(out, prompt);
    size_t len = 0;
    bool got_line = false;
    char c;
    for (;;) {
        ssize_t r = read(in, &c, 1);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        got_line = true;
        if (c == '\n')
            break;
        if (len < sizeof buf - 1)
            buf[len++] = c;
    }
    buf[len] = '\0';
    show_text(out, "\n");
    if (changed)
        tcsetattr(in, TCSAFLUSH, &saved);
    if (tty >= 0)
        close(tty);
    return got_line ? buf : nullptr;
}

void send_auth_response(int f_out, const char* user, const char* challenge)
{
    if (!user || !*user)
        user = "nobody";
    char* from_file = read_password_file(password_file);
    const char* password = from_file;
    char* prompted = nullptr;
    if (!password)
        password = getenv("ZELBO_PASSWORD");
    if (!password)
        password = prompted = prompt_password("Password: ");
    char response[AUTH_DIGEST_TEXT_LEN + 1];
    hash_password_response(password ? password : "", challenge, response);
    if (from_file) {
        wipe(from_file, strlen(from_file));
        free(from_file);
    }
    if (prompted)
        wipe(prompted, strlen(prompted));
    size_t len = strlen(user) + 1 + AUTH_DIGEST_TEXT_LEN + 2;
    char* line = (char*)malloc(len);
    if (!line)
        exit_out_of_memory("send_auth_response");
    snprintf(line, len, "%s %s\n", user, response);
    safe_write(f_out, line, strlen(line));
    wipe(line, len);
    free(line);
    wipe(response, sizeof response);
}
