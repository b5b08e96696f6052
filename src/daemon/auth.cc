/*
 * Answers a daemon's login challenge. The password is taken from the password file, else from the
 * environment, else from a prompt. It is hashed together with the challenge, the digest is turned
 * into Base64 text, and the user name and that text go out as one line. The file copy and the
 * prompt's buffer are wiped once the hash is made.
 */
#include "daemon/auth.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "protocol/direct_io.h"
#include "runtime/checksum.h"
#include "runtime/exit.h"
#include "runtime/log.h"
#include "settings/option_settings.h"

static const char b64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// explicit_bzero is not optimised away, as a memset of a buffer about to go out of use may be.
static void wipe_bytes(void* p, size_t n)
{
    explicit_bzero(p, n);
}

void encode_base64(const void* bytes, size_t len, char* out, int pad)
{
    const unsigned char* data = (const unsigned char*)bytes;
    // Rounds up to whole 6-bit groups: 16 bytes are 128 bits, and 133 / 6 gives 22 characters.
    size_t chars = (len * 8 + 5) / 6;
    for (size_t i = 0; i < chars; i++) {
        size_t bit = i * 6;
        size_t byte = bit / 8;
        // Puts two bytes in a 16-bit window and shifts the wanted 6 bits down. Character 21 of a
        // 16-byte input starts at bit 126, which is byte 15 with shift 10 - 6 = 4; there is no
        // byte 16 to add, so its low four bits are zero.
        unsigned v = (unsigned)data[byte] << 8;
        if (byte + 1 < len)
            v |= data[byte + 1];
        out[i] = b64_alphabet[(v >> (10 - bit % 8)) & 0x3f];
    }
    if (pad)
        while (chars % 4)
            out[chars++] = '=';
    out[chars] = '\0';
}

void hash_password_response(const char* password, const char* challenge, char* out)
{
    unsigned char digest[SUM_LENGTH];
    if (!password)
        password = "";
    sum_stream_begin(0);
    sum_stream_update(password, (int32_t)strlen(password));
    sum_stream_update(challenge, (int32_t)strlen(challenge));
    sum_stream_finish(digest);
    encode_base64(digest, SUM_LENGTH, out, 0);
    wipe_bytes(digest, sizeof digest);
}

// Reads what the file holds (at most PASSWORD_FILE_MAX bytes) and takes its
// first line, leading newlines skipped.
static char* first_password_line(int fd, const char* fname)
{
    char buf[PASSWORD_FILE_MAX + 1];
    size_t got = 0;
    while (got < PASSWORD_FILE_MAX) {
        // Standard input is read byte by byte so that nothing after the line
        // is taken from it.
        size_t want = fd == STDIN_FILENO ? 1 : PASSWORD_FILE_MAX - got;
        ssize_t n = read(fd, buf + got, want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += (size_t)n;
        if (fd == STDIN_FILENO && buf[got - 1] == '\n' && strspn(buf, "\r\n") < got)
            break;
    }
    buf[got] = '\0';
    char* p = buf;
    while (*p == '\n' || *p == '\r')
        p++;
    size_t len = strcspn(p, "\r\n");
    // A read error, an empty input and one of newlines only all end here, and the buffer is wiped
    // before the exit.
    if (!len) {
        wipe_bytes(buf, sizeof buf);
        log_printf(LOGCODE_ERROR, "ERROR: failed to read a password from %s\n", fname);
        exit_cleanup(EXIT_USAGE);
    }
    char* pass = strndup(p, len);
    // buf can hold more than the first line, so all of it is wiped, after the copy is taken.
    wipe_bytes(buf, sizeof buf);
    if (!pass)
        exit_out_of_memory("read_password_file");
    return pass;
}

char* read_password_file(const char* fname)
{
    if (!fname)
        return nullptr;
    if (strcmp(fname, "-") == 0)
        return first_password_line(STDIN_FILENO, fname);

    int fd = open(fname, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        log_syserr(LOGCODE_ERROR, errno, "could not open password file %s", fname);
        exit_cleanup(EXIT_USAGE);
    }
    // The checks apply to the file that is read, not to whatever the name
    // points at a moment earlier.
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
    char* pass = first_password_line(fd, fname);
    close(fd);
    return pass;
}

char* prompt_password(const char* prompt)
{
    static char line[PROMPT_LINE_SIZE];
    int tty = open("/dev/tty", O_RDWR | O_CLOEXEC);
    int in_fd = tty >= 0 ? tty : STDIN_FILENO;
    int out_fd = tty >= 0 ? tty : STDERR_FILENO;

    struct termios saved, quiet;
    bool changed = false;
    if (tcgetattr(in_fd, &saved) == 0) {
        quiet = saved;
        // Without ISIG the interrupt keys arrive as ordinary bytes, so they cannot end the run
        // while echo is off.
        quiet.c_lflag &= ~(tcflag_t)(ECHO | ISIG);
        changed = tcsetattr(in_fd, TCSAFLUSH, &quiet) == 0;
    }
    if (!changed) {
        const char warn[] = "(WARNING: will be visible) ";
        (void)!write(out_fd, warn, sizeof warn - 1);
    }
    (void)!write(out_fd, prompt, strlen(prompt));

    size_t len = 0;
    bool got_any = false;
    // Takes at most 255 bytes. On a changed terminal, the TCSAFLUSH that restores it discards
    // whatever was typed beyond them.
    while (len < sizeof line - 1) {
        char c;
        ssize_t n = read(in_fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got_any = true;
        if (c == '\n')
            break;
        line[len++] = c;
    }
    line[len] = '\0';
    (void)!write(out_fd, "\n", 1);

    if (changed)
        tcsetattr(in_fd, TCSAFLUSH, &saved);
    if (tty >= 0)
        close(tty);
    // Tells an empty line, returned as "", from an end of input before any byte, returned as null.
    return got_any ? line : nullptr;
}

void send_auth_response(int f_out, const char* user, const char* challenge)
{
    char response[AUTH_DIGEST_TEXT_LEN + 1];
    // pass only borrows its text. owned is a heap copy, to be wiped and freed; prompted is the
    // static buffer of prompt_password, so it is wiped but must not be freed.
    char* owned = nullptr;
    char* prompted = nullptr;
    const char* pass;

    if (!user || !*user)
        user = "nobody";
    if (password_file)
        pass = owned = read_password_file(password_file);
    else if (const char* env = getenv("ZELBO_PASSWORD"))
        pass = env;
    else
        pass = prompted = prompt_password("Password: ");

    // pass is null when the prompt got no input; it is then hashed as an empty password, so an
    // answer still goes out.
    hash_password_response(pass, challenge, response);
    if (owned) {
        wipe_bytes(owned, strlen(owned));
        free(owned);
    }
    if (prompted)
        wipe_bytes(prompted, strlen(prompted));
    io_printf(f_out, "%s %s\n", user, response);
    wipe_bytes(response, sizeof response);
}
