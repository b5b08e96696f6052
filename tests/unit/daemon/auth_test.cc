// Daemon logins: responses checked against digests computed outside the
// code under test (python3's hashlib for MD5, the tests' own MD4), the
// "auth users" rules and secrets file through a real exchange on a socket
// pair, and the client's password sources.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "daemon/auth.h"
#include "daemon/config_params.h"
#include "daemon/daemon_test_util.h"
#include "runtime/log.h"
#include "runtime/md4_reference.h"
#include "settings/module_state.h"
#include "settings/option_settings.h"
#include "settings/params.h"
#include "settings/protocol_state.h"

namespace {

// Turns arbitrary bytes into a word that can stand unquoted on a shell command line; "f" becomes
// 66. Reading each byte as unsigned matters, since a negative char would index before the digits.
std::string hex_of(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Runs a python3 program through the shell and returns its output without trailing newlines. The
// program stands in single quotes, so it must not contain one; arg is not quoted, so it must be a
// plain word. It must not be empty either, since the shell would drop it and the programs here
// read sys.argv[1].
std::string run_python(const std::string& program, const std::string& arg)
{
    std::string cmd = "python3 -c '" + program + "' " + arg;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return "<no python3>";
    char buf[256];
    std::string out;
    while (fgets(buf, sizeof buf, p))
        out += buf;
    pclose(p);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// Base64 of the bytes, without padding, by python3.
std::string python_base64(const std::string& bytes)
{
    return run_python(
        "import sys,base64; print(base64.b64encode(bytes.fromhex(sys.argv[1])).decode().rstrip(\"=\"))",
        hex_of(bytes));
}

// The protocol 30+ response by python3: MD5 of the password and the challenge.
std::string python_md5_response(const std::string& password, const std::string& challenge)
{
    // The password comes first, directly followed by the challenge, with nothing in front.
    return run_python("import sys,hashlib,base64; d=hashlib.md5(bytes.fromhex(sys.argv[1])).digest(); "
                      "print(base64.b64encode(d).decode().rstrip(\"=\"))",
        hex_of(password + challenge));
}

// The response for protocols below 30: MD4 over four zero bytes, the password and the challenge.
// With unpadded set, the state is taken without MD4's final padding block.
std::string md4_response(const std::string& password, const std::string& challenge, bool unpadded)
{
    // The length is given explicitly because a string built from a literal would end at the first
    // zero byte.
    std::string msg = std::string(4, '\0') + password + challenge;
    std::vector<unsigned char> bytes(msg.begin(), msg.end());
    std::vector<unsigned char> sum = unpadded ? md4_reference::state_bytes(md4_reference::unpadded(bytes))
                                              : md4_reference::digest(bytes);
    return python_base64(std::string(sum.begin(), sum.end()));
}

// The digest depends on the global protocol_version, so callers must have it set before they call
// this.
std::string response_of(const std::string& password, const std::string& challenge)
{
    char out[AUTH_DIGEST_TEXT_LEN + 1];
    hash_password_response(password.c_str(), challenge.c_str(), out);
    return out;
}

TEST(AuthDigest, Base64MatchesTheStandardAlphabet)
{
    struct b64_case {
        const char* in;
        const char* bare;
        const char* padded;
    };
    // "f" is 01100110, which splits into 011001 and 100000, or 25 and 32, giving Zg. The last row
    // splits into 62, 63, 62, 63 and so reaches the two characters that are not letters or digits.
    const b64_case cases[] = {
        { "", "", "" },
        { "f", "Zg", "Zg==" },
        { "fo", "Zm8", "Zm8=" },
        { "foo", "Zm9v", "Zm9v" },
        { "foob", "Zm9vYg", "Zm9vYg==" },
        { "fooba", "Zm9vYmE", "Zm9vYmE=" },
        { "foobar", "Zm9vYmFy", "Zm9vYmFy" },
        { "\xfb\xff\xbf", "+/+/", "+/+/" },
    };
    for (const auto& c : cases) {
        char out[32];
        encode_base64(c.in, strlen(c.in), out, 0);
        EXPECT_STREQ(out, c.bare);
        encode_base64(c.in, strlen(c.in), out, 1);
        EXPECT_STREQ(out, c.padded);
    }
}

TEST(AuthDigest, ResponsesMatchAnIndependentDigest)
{
    const std::string challenge = "Zm9vYmFyYmF6cXV4cXV1eA";
    struct digest_case {
        int protocol;
        std::string password;
    };
    // The password of 200 characters spans several 64-byte digest blocks. The two rows of 38
    // characters hash the same 64 bytes and differ in protocol only, so they must come out
    // differently.
    const digest_case cases[] = {
        { 31, "s3cret" },
        { 30, "" },
        { 30, std::string(200, 'p') },
        { 29, "s3cret" },
        { 27, "" },
        { 26, "s3cret" },
        // 4 seed bytes + 38 + 22 = 64: below protocol 27 the bare state.
        { 26, std::string(38, 'x') },
        { 27, std::string(38, 'x') },
    };
    for (const auto& c : cases) {
        // The reset comes first, so that it cannot undo the protocol set on the next line.
        reset_all_globals();
        protocol_version = c.protocol;
        std::string expected;
        // Protocol 30 and above use MD5, those below use MD4. Under 27, a message that fills whole
        // 64-byte blocks goes without the final padding; "s3cret" at protocol 26 gives 4 + 6 + 22
        // = 32 bytes and so gets the ordinary digest.
        if (c.protocol >= 30)
            expected = python_md5_response(c.password, challenge);
        else
            expected = md4_response(
                c.password, challenge, c.protocol < 27 && (4 + c.password.size() + 22) % 64 == 0);
        EXPECT_EQ(response_of(c.password, challenge), expected) << c.protocol << " " << c.password.size();
        // Also catches a python3 run that printed nothing, which would leave the expected text
        // empty. A 16-byte digest is 128 bits, or 22 base64 characters without padding.
        EXPECT_EQ(expected.size(), (size_t)AUTH_DIGEST_TEXT_LEN);
    }
}

// Both challenges are made for the same address, so the difference has to come from something else
// that goes into them.
TEST(AuthDigest, ChallengesAreFreshEveryTime)
{
    reset_all_globals();
    char a[AUTH_DIGEST_TEXT_LEN + 1], b[AUTH_DIGEST_TEXT_LEN + 1];
    ASSERT_EQ(make_auth_challenge("127.0.0.1", a), 1);
    ASSERT_EQ(make_auth_challenge("127.0.0.1", b), 1);
    EXPECT_STRNE(a, b);
    for (const char* c : { a, b }) {
        EXPECT_EQ(strlen(c), (size_t)AUTH_DIGEST_TEXT_LEN);
        // strspn reaches the full length only if each character is in the alphabet; "=" is not in
        // it, so a padded challenge would fail.
        EXPECT_EQ(strspn(c, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"), strlen(c));
    }
}

// The trailing space belongs to the leader: cutting strlen(LEADER) characters off the line must
// leave exactly the challenge, or the client would hash an extra byte.
constexpr char LEADER[] = "@VAVOZA: AUTHREQD ";

// Fixture that writes the secrets files and a configuration with one module per situation, then
// runs real logins: auth_server in this process and a client in a forked child, joined by a socket
// pair.
class AuthServerTest : public daemon_log_test {
protected:
    void SetUp() override
    {
        daemon_log_test::SetUp();
        // The carol line ends in CR LF, yet she logs in with "cpw", so the CR must not count as
        // part of the password. root has a personal entry and one for the group, marked by @, and
        // the group rule accepts either.
        write_file("secrets",
            "# a comment line\nalice:apw\n\ncarol:cpw\r\nroot:personal\n@root:grouppw\n#carol:x\n", 0600);
        // Readable by others, which the strict module refuses and the lax module, with strict
        // modes off, accepts.
        write_file("loose", "alice:apw\n", 0644);
        write_file("owned", "alice:apw\n", 0600);
        // Only root can give a file away, and the owner check is made only for root, so other
        // users can leave the file as it is.
        if (geteuid() == 0) {
            EXPECT_EQ(chown("owned", 65534, 65534), 0);
        }
        write_file("zelbo.conf",
            "secrets file = secrets\n"
            "[open]\n"
            "[m]\nauth users = bob:deny, alice:ro  *\nread only = no\n"
            "[g]\nauth users = @ro*t:rw\n"
            "[nomatch]\nauth users = alice\n"
            "[nosecrets]\nauth users = alice\nsecrets file =\n"
            "[missing]\nauth users = alice\nsecrets file = nowhere\n"
            "[strict]\nauth users = alice\nsecrets file = loose\n"
            "[lax]\nauth users = alice\nsecrets file = loose\nstrict modes = no\n"
            "[owned]\nauth users = alice\nsecrets file = owned\n");
        ASSERT_EQ(load_config_file("zelbo.conf", 0), 1);
    }

    // The client computes its response with python3's hashlib instead.
    bool python_client = false;

    // Runs the daemon side here and a client in a child that answers the
    // challenge with "user response" for the password, or with raw_reply.
    std::string login(const char* module, const std::string& user, const std::string& password,
        const char* raw_reply = nullptr, std::string* challenge_line = nullptr)
    {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        // Empties the stdio buffers before the fork, so that the child does not start with a copy
        // of pending output.
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            close(sv[0]);
            std::string line;
            char c;
            // Reads one byte at a time up to the newline. If the daemon side closes without
            // sending anything, the loop ends with an empty line and the child exits with 0.
            while (read(sv[1], &c, 1) == 1 && c != '\n')
                line += c;
            std::string reply;
            if (raw_reply)
                reply = raw_reply;
            else if (line.rfind(LEADER, 0) == 0)
                reply = user + " "
                    + (python_client ? python_md5_response(password, line.substr(strlen(LEADER)))
                                     : response_of(password, line.substr(strlen(LEADER))))
                    + "\n";
            if (!reply.empty() && write(sv[1], reply.data(), reply.size()) < 0)
                _exit(2);
            // Tells the daemon side that no more input follows. For an empty reply this is all it
            // gets, and without it auth_server would keep waiting for a line.
            shutdown(sv[1], SHUT_WR);
            // Report the challenge line back after the daemon is done.
            char done;
            while (read(sv[1], &done, 1) == 1) { }
            // The status carries the finding to the parent: 0 for no challenge, 1 for the leader
            // followed by 22 characters, 3 for anything else. A failed write has already exited
            // with 2.
            _exit(line.empty()                                                         ? 0
                    : line.rfind(LEADER, 0) == 0 && line.size() == strlen(LEADER) + 22 ? 1
                                                                                       : 3);
        }
        // With the parent's copy closed, the daemon side gets an end of file if the child dies
        // early instead of waiting forever.
        close(sv[1]);
        int m = find_module_by_name(module);
        EXPECT_GE(m, 0) << module;
        char* result = auth_server(sv[0], sv[0], m, "host.example", "127.0.0.1", LEADER);
        // Ends the child's reading loops, so that it exits and the waitpid below can return.
        shutdown(sv[0], SHUT_RDWR);
        close(sv[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        // Despite its name, this receives the child's exit status as text, not the line itself.
        if (challenge_line)
            *challenge_line = WIFEXITED(status) ? std::to_string(WEXITSTATUS(status)) : "signal";
        // The "=" keeps an empty user name, which is a success, apart from a null result, which is
        // a refusal.
        std::string out = result ? std::string("=") + result : "<null>";
        free(result);
        return out;
    }
};

TEST_F(AuthServerTest, RulesAndSecrets)
{
    struct login_case {
        const char* module;
        const char* user;
        const char* password;
        const char* result;
        int read_only_after; // read_only starts at 5
        const char* reason;
    };
    // read_only ends as 1 after a rule with ro and 0 after one with rw; a plain rule or a refused
    // login leaves it at 5. dave passes the "*" rule but has no entry in the secrets file, so he
    // fails one step later than bob does.
    const login_case cases[] = {
        { "m", "alice", "apw", "=alice", 1, nullptr },
        { "m", "alice", "wrong", "<null>", 5, "password mismatch" },
        { "m", "bob", "anything", "<null>", 5, "denied by rule" },
        { "m", "carol", "cpw", "=carol", 5, nullptr },
        { "m", "dave", "zzpw", "<null>", 5, "secret not found" },
        { "m", "#carol", "zzpw", "<null>", 5, "invalid username" },
        { "m", "al:ice", "zzpw", "<null>", 5, "invalid username" },
        { "m", "al\001ice", "zzpw", "<null>", 5, "invalid username" },
        { "g", "root", "grouppw", "=root", 0, nullptr },
        { "g", "root", "personal", "=root", 0, nullptr },
        { "g", "root", "neither", "<null>", 5, "password mismatch" },
        { "g", "alice", "apw", "<null>", 5, "no matching rule" },
        { "nomatch", "zed", "zzpw", "<null>", 5, "no matching rule" },
        { "nosecrets", "alice", "apw", "<null>", 5, "no secrets file" },
        { "missing", "alice", "apw", "<null>", 5, "no secrets file" },
        { "strict", "alice", "apw", "<null>", 5, "ignoring secrets file" },
        { "lax", "alice", "apw", "=alice", 5, nullptr },
    };
    // One protocol from each side of 30, so the same rules run with both MD5 and MD4 responses.
    for (int protocol : { 31, 29 }) {
        for (const auto& c : cases) {
            reset_logging_state();
            unlink(log_path.c_str());
            protocol_version = protocol;
            // Neither 0 nor 1, so a value that was never written can be told from one that was.
            read_only = 5;
            std::string sent;
            EXPECT_EQ(login(c.module, c.user, c.password, nullptr, &sent), c.result)
                << protocol << " " << c.module << " " << c.user;
            // The challenge goes out even for logins that are refused, since the user name arrives
            // only with the reply.
            EXPECT_EQ(sent, "1") << "challenge line";
            EXPECT_EQ(read_only, c.read_only_after) << c.module << " " << c.user;
            std::string log = log_text();
            if (c.reason) {
                std::string user = c.user;
                // A control character is logged as a backslash, # and three octal digits, so the
                // expected text differs from the name that was sent.
                if (user == "al\001ice")
                    user = "al\\#001ice";
                // Only the end of the log is compared, because the strict module logs a line about
                // the file's mode before this one.
                std::string last = std::string("auth failed on module ") + c.module
                    + " from host.example (127.0.0.1) for " + user + ": " + c.reason + "\n";
                // The sizes are unsigned, so with a shorter log the subtraction below would wrap
                // around and substr would throw.
                ASSERT_GE(log.size(), last.size()) << log;
                EXPECT_EQ(log.substr(log.size() - last.size()), last) << log;
            } else {
                EXPECT_EQ(log, "");
            }
            // This works only while no password in the table occurs in a module name, user name or
            // reason; a new row has to respect that.
            EXPECT_EQ(log.find(c.password), std::string::npos) << "the password reached the log";
        }
    }
}

TEST_F(AuthServerTest, StrictModesMessages)
{
    EXPECT_EQ(login("strict", "alice", "apw"), "<null>");
    EXPECT_EQ(log_text(),
        "secrets file must not be other-accessible (see strict modes option)\n"
        "auth failed on module strict from host.example (127.0.0.1) for alice: ignoring secrets file\n");
    // The skip comes after the mode check, so that part also runs for ordinary users.
    if (geteuid() != 0)
        GTEST_SKIP() << "the owner check is made only for a daemon running as root";
    reset_logging_state();
    unlink(log_path.c_str());
    // The file has mode 0600, so only its owner can be the reason for the refusal.
    EXPECT_EQ(login("owned", "alice", "apw"), "<null>");
    EXPECT_EQ(log_text(),
        "secrets file must be owned by root when running as root (see strict modes)\n"
        "auth failed on module owned from host.example (127.0.0.1) for alice: ignoring secrets file\n");
}

TEST_F(AuthServerTest, MalformedReplies)
{
    // The two names sit on either side of the limit. The longest permitted one passes the name
    // check and the "*" rule and fails only at the secrets file; one character more makes it an
    // invalid username.
    const std::string long_name(AUTH_USER_NAME_MAX + 1, 'a');
    const std::string longest_name(AUTH_USER_NAME_MAX, 'a');
    struct reply_case {
        std::string reply;
        std::string log;
    };
    const reply_case cases[] = {
        { "no-space-here\n",
            "auth failed on module m from host.example (127.0.0.1): invalid challenge response\n" },
        { "", "auth failed on module m from host.example (127.0.0.1): invalid challenge response\n" },
        { " Zm9vYmFyYmF6cXV4cXV1eA\n",
            "auth failed on module m from host.example (127.0.0.1) for : invalid username\n" },
        { long_name + " Zm9vYmFyYmF6cXV4cXV1eA\n",
            "auth failed on module m from host.example (127.0.0.1) for " + long_name
                + ": invalid username\n" },
        { longest_name + " Zm9vYmFyYmF6cXV4cXV1eA\n",
            "auth failed on module m from host.example (127.0.0.1) for " + longest_name
                + ": secret not found\n" },
    };
    for (const auto& c : cases) {
        reset_logging_state();
        unlink(log_path.c_str());
        // User and password can stay empty because the raw reply is sent in place of a computed
        // one.
        EXPECT_EQ(login("m", "", "", c.reply.c_str()), "<null>") << c.reply;
        EXPECT_EQ(log_text(), c.log) << c.reply;
    }
}

TEST_F(AuthServerTest, ModuleWithoutAuthUsersSendsNoChallenge)
{
    std::string sent;
    // A lone "=" is an empty but non-null name: access is granted without a login, and the
    // password is never asked for.
    EXPECT_EQ(login("open", "alice", "apw", nullptr, &sent), "=");
    EXPECT_EQ(sent, "0");
}

TEST_F(AuthServerTest, ResponseFromPythonIsAccepted)
{
    // The python client always answers with the MD5 form, so the daemon side needs a protocol of
    // 30 or above.
    protocol_version = 31;
    python_client = true;
    EXPECT_EQ(login("m", "alice", "apw"), "=alice");
    EXPECT_EQ(login("m", "alice", "wrong"), "<null>");
}

class PasswordTest : public daemon_log_test { };

TEST_F(PasswordTest, PasswordFiles)
{
    struct file_case {
        std::string text;
        mode_t mode;
        int status;
        // The expected output on success, or the beginning of the error output when the status is
        // not 0.
        const char* out;
    };
    // Empty lines before the password are skipped, and a file with nothing else is an error. A CR
    // is kept here, unlike in the daemon's secrets file. Only the read and write bits for others
    // are refused, so 0604 and 0602 fail while 0601 passes.
    const file_case cases[] = {
        { "secret\nmore\n", 0600, 0, "secret" },
        { "\n\nsecret", 0600, 0, "secret" },
        { "pw\r\n", 0400, 0, "pw\r" },
        { "", 0600, 1, "ERROR: failed to read a password from pw.txt\n" },
        { "\n\n", 0600, 1, "ERROR: failed to read a password from pw.txt\n" },
        { "secret\n", 0604, 1, "ERROR: password file must not be other-accessible\n" },
        { "secret\n", 0602, 1, "ERROR: password file must not be other-accessible\n" },
        { "secret\n", 0601, 0, "secret" },
    };
    for (const auto& c : cases) {
        // The row with mode 0400 leaves a file that an ordinary user could not open for writing
        // again, so it is removed first.
        unlink("pw.txt");
        write_file("pw.txt", c.text, c.mode);
        // The mode given at creation is reduced by the umask: under 022, 0602 would become 0600
        // and the row would test nothing.
        chmod("pw.txt", c.mode);
        // A refused file ends the process, so each read happens in a child and is judged by its
        // exit status.
        child_result r = run_in_child([] {
            char* pw = read_password_file("pw.txt");
            printf("%s", pw);
        });
        EXPECT_EQ(r.exit_status, c.status) << c.text;
        if (c.status)
            EXPECT_EQ(r.err.rfind(c.out, 0), 0u) << r.err;
        else
            EXPECT_EQ(r.out, c.out) << c.text;
    }
    child_result r = run_in_child([] { read_password_file("nowhere.txt"); });
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(
        r.err.rfind("zelbo: could not open password file nowhere.txt: No such file or directory (2)\n", 0),
        0u)
        << r.err;
    // Can run in this process, because no file name is not an error: it simply yields no password.
    EXPECT_EQ(read_password_file(nullptr), nullptr);
}

TEST_F(PasswordTest, PasswordFileOfRootMustBeOwnedByRoot)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    write_file("pw.txt", "secret\n", 0600);
    ASSERT_EQ(chown("pw.txt", 65534, 65534), 0);
    child_result r = run_in_child([] { read_password_file("pw.txt"); });
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err.rfind("ERROR: password file must be owned by root when running as root\n", 0), 0u)
        << r.err;
}

// Runs fn in a child without a controlling terminal, with text on its input.
child_result without_terminal(const std::string& input, const std::function<void()>& fn)
{
    return run_in_child([&] {
        // A new session has no controlling terminal, so opening /dev/tty fails and the password
        // code has to turn to standard input.
        setsid();
        int p[2];
        // Nobody reads until fn runs, so the whole input must fit into the pipe's buffer or this
        // write would block.
        if (pipe(p) != 0 || write(p[1], input.data(), input.size()) != (ssize_t)input.size())
            _exit(99);
        // Once the write end is closed, the reader meets an end of file after the text; left open,
        // an empty input would make it wait forever.
        close(p[1]);
        dup2(p[0], 0);
        close(p[0]);
        fn();
    });
}

TEST_F(PasswordTest, StandardInputAsPasswordFile)
{
    // As with a named file, the empty first line is skipped and reading stops at the next newline.
    child_result r
        = without_terminal("\nfrom stdin\nnext\n", [] { printf("[%s]", read_password_file("-")); });
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, "[from stdin]");
}

TEST_F(PasswordTest, PromptWithoutATerminalWarns)
{
    child_result r = without_terminal("typed words\n", [] { printf("[%s]", prompt_password("Password: ")); });
    EXPECT_EQ(r.out, "[typed words]");
    EXPECT_EQ(r.err, "(WARNING: will be visible) Password: \n");
    // With no input at all the prompt returns null rather than an empty string.
    r = without_terminal("", [] { printf("[%s]", prompt_password("Password: ") ? "line" : "none"); });
    EXPECT_EQ(r.out, "[none]");
}

TEST_F(PasswordTest, ClientAnswerTakesTheFirstPasswordSource)
{
    write_file("pw.txt", "from-file\n", 0600);
    const std::string challenge = "Zm9vYmFyYmF6cXV4cXV1eA";
    struct source_case {
        const char* user;
        const char* file;
        const char* env;
        const char* input;
        const char* password;
        const char* err;
    };
    // The first row offers both a file and an environment variable, and the file wins. The prompt
    // comes last, used only when both are absent. If it yields nothing, an answer is still sent,
    // computed from an empty password. A null or empty user is sent as "nobody".
    const source_case cases[] = {
        { "alice", "pw.txt", "from-env", "", "from-file", "" },
        { nullptr, nullptr, "from-env", "", "from-env", "" },
        { "", nullptr, nullptr, "typed\n", "typed", "(WARNING: will be visible) Password: \n" },
        { "carol", nullptr, nullptr, "", "", "(WARNING: will be visible) Password: \n" },
    };
    for (const auto& c : cases) {
        // Set in the parent, since the child inherits the environment and the password_file global
        // through the fork.
        if (c.env)
            setenv("ZELBO_PASSWORD", c.env, 1);
        else
            unsetenv("ZELBO_PASSWORD");
        password_file = const_cast<char*>(c.file);
        // Descriptor 1 makes the answer go to the child's standard output, where r.out picks it
        // up.
        child_result r = without_terminal(c.input, [&] { send_auth_response(1, c.user, challenge.c_str()); });
        std::string user = c.user && *c.user ? c.user : "nobody";
        // The MD5 form is expected, so the test relies on protocol_version being 30 or above at
        // this point.
        EXPECT_EQ(r.out, user + " " + python_md5_response(c.password, challenge) + "\n") << c.password;
        EXPECT_EQ(r.err, c.err);
    }
    unsetenv("ZELBO_PASSWORD");
    password_file = nullptr;
}

}
