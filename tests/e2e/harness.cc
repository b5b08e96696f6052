/*
 * Runs programs for end-to-end tests, builds and compares file trees for them to work on, and
 * brings up a local sshd. Foreground and background runs share one child routine that puts the
 * program in its own process group, so a signal to the negated pid reaches its descendants in that
 * group too. A foreground run collects output through pipes until both close or the deadline
 * passes; a background run writes into memory files that are read once it is finished. Trees are
 * written from a line-based description and later scanned into maps keyed by relative path, which
 * are then compared name by name. Failures in basic setup abort the process instead of being
 * returned to the test.
 */
#include "harness.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

scratch_dir::scratch_dir()
{
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/zelbo-e2e-XXXXXX";
    if (!mkdtemp(tmpl))
        abort();
    path = tmpl;
}

scratch_dir::~scratch_dir()
{
    // Goes through run_program, so the removal has the default deadline like any other run.
    run_program("/bin/rm", {"-rf", path});
}

const char* zelbo_binary() { return ZELBO_BINARY; }

// The monotonic clock is unaffected by changes to the system time, so differences between two
// readings are fit for deadlines.
static int64_t now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Folds both ways of ending into one number, as a shell does: exit 3 gives 3, death by SIGKILL (9)
// gives 137.
static int status_code(int status)
{
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The child side of a start: own process group, the given descriptors as
// standard input, output and error, the extra environment, then exec.
[[noreturn]] static void exec_child(const std::string& program, const std::vector<std::string>& args,
    const std::vector<std::string>& env, int in, int out, int err)
{
    setpgid(0, 0);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // Drops inherited pipe ends as well. A child that kept the write end of its own input pipe
    // would never see end of file on standard input.
    for (int fd = 3; fd < 1024; fd++)
        close(fd);
    // putenv stores the pointer it is given, hence the copy. Setting the environment before execvp
    // also means that a PATH passed here decides where the program is found.
    for (const auto& e : env)
        putenv(strdup(e.c_str()));
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // An ignored SIGPIPE survives exec, and run_program ignores it in this process, so the default
    // has to be restored for the program.
    signal(SIGPIPE, SIG_DFL);
    execvp(program.c_str(), argv.data());
    // Reached only when exec fails; the test then sees code 127. _exit skips the exit handlers and
    // stdio buffers copied from the parent.
    _exit(127);
}

run_result run_program(const std::string& program, const std::vector<std::string>& args,
    const std::vector<std::string>& env, const std::string& input, int deadline)
{
    int in[2], out[2], err[2];
    if (pipe(in) < 0 || pipe(out) < 0 || pipe(err) < 0)
        abort();
    pid_t pid = fork();
    if (pid == 0)
        exec_child(program, args, env, in[0], out[1], err[1]);
    // Parent and child both set the group, so it exists whichever of them runs first after the
    // fork and kill(-pid) can find it.
    setpgid(pid, pid);
    // The parent must give up the child's ends: read reports end of file on an output pipe only
    // after every write end is closed.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    run_result r;
    size_t written = 0;
    if (input.empty()) {
        close(in[1]);
        // -1 marks the input as closed, here and after the last write; the loop then stops polling
        // it.
        in[1] = -1;
    } else {
        // A blocking write of a large input could deadlock: this side stuck on a full input pipe
        // while the program is stuck on a full output pipe that nobody reads.
        fcntl(in[1], F_SETFL, O_NONBLOCK);
    }
    // A program may exit without reading its input. With the signal ignored, write fails instead
    // of killing the test process, and the loop just closes the pipe. The setting is process-wide
    // and stays in force after the return.
    signal(SIGPIPE, SIG_IGN);
    // Without a deadline of its own a run still gets one, so that a hang
    // fails its test instead of holding up the whole suite.
    const int64_t end = now_ms() + (deadline > 0 ? deadline : 600) * 1000LL;
    // The loop ends when both outputs reach end of file, not when the program exits, so
    // descendants that inherited the pipes are read to their end as well.
    bool out_open = true, err_open = true;
    while (out_open || err_open) {
        // A process outside the group may still hold the pipes: stop
        // reading some time after the kill.
        if (r.timed_out && now_ms() > end + 10000)
            break;
        struct pollfd p[3];
        int n = 0;
        if (out_open)
            p[n++] = {out[0], POLLIN, 0};
        if (err_open)
            p[n++] = {err[0], POLLIN, 0};
        if (in[1] >= 0)
            p[n++] = {in[1], POLLOUT, 0};
        int wait_ms;
        int64_t left = end - now_ms();
        // With a deadline of 20 the group is killed once at 20 s, the pipes are then polled in
        // steps of 100 ms to collect what is left, and reading is given up after 30 s.
        if (left <= 0) {
            // Past the deadline: end the whole group; the pipes then close.
            if (!r.timed_out)
                kill(-pid, SIGKILL);
            r.timed_out = true;
            wait_ms = 100;
        } else {
            wait_ms = (int)left;
        }
        if (poll(p, n, wait_ms) < 0 && errno != EINTR)
            break;
        // An interrupted poll leaves the revents at the zero set above, so this pass does nothing.
        // A hang-up without data also sets revents, and the read below then returns 0.
        for (int i = 0; i < n; i++) {
            if (!p[i].revents)
                continue;
            if (p[i].fd == in[1]) {
                ssize_t w = write(in[1], input.data() + written, input.size() - written);
                if (w > 0)
                    written += w;
                // A partial write keeps its place in written and goes on in the next pass. Closing
                // after the last byte is what gives the program its end of file.
                if (w < 0 || written == input.size()) {
                    close(in[1]);
                    in[1] = -1;
                }
                continue;
            }
            char buf[65536];
            ssize_t got = read(p[i].fd, buf, sizeof buf);
            if (got <= 0) {
                if (p[i].fd == out[0])
                    out_open = false;
                else
                    err_open = false;
                continue;
            }
            (p[i].fd == out[0] ? r.out : r.err).append(buf, got);
        }
    }
    if (in[1] >= 0)
        close(in[1]);
    close(out[0]);
    close(err[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.code = status_code(status);
    return r;
}

run_result run_zelbo(const std::vector<std::string>& args, const std::vector<std::string>& env,
    const std::string& input, int deadline)
{
    return run_program(zelbo_binary(), args, env, input, deadline);
}

background_run start_program(const std::string& program, const std::vector<std::string>& args)
{
    // Output goes to memory files, which unlike pipes do not fill up and stall the program while
    // the test is busy elsewhere. The caller owns the pid and both descriptors until
    // finish_program takes them.
    background_run run;
    run.out_fd = memfd_create("out", MFD_CLOEXEC);
    run.err_fd = memfd_create("err", MFD_CLOEXEC);
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (run.out_fd < 0 || run.err_fd < 0 || null_fd < 0)
        abort();
    run.pid = fork();
    if (run.pid == 0)
        exec_child(program, args, {}, null_fd, run.out_fd, run.err_fd);
    setpgid(run.pid, run.pid);
    close(null_fd);
    return run;
}

// Reads /proc/PID/stat: the state letter, the parent and the process group.
static bool proc_stat(int pid, char& state, int& ppid, int& pgrp)
{
    // The process may vanish between the directory listing and this read; read_file then returns
    // an empty string and the search below fails cleanly.
    std::string s = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The command name stands in parentheses and may itself hold spaces or ")", so parsing starts
    // after the last one: "42 (a) b) S 1 42" leaves " S 1 42".
    size_t close_paren = s.rfind(')');
    if (close_paren == std::string::npos)
        return false;
    return sscanf(s.c_str() + close_paren + 1, " %c %d %d", &state, &ppid, &pgrp) == 3;
}

// The live (not zombie) processes that match `keep` on (parent, group).
static std::vector<int> live_processes(const std::function<bool(int ppid, int pgrp)>& keep)
{
    std::vector<int> pids;
    DIR* d = opendir("/proc");
    if (!d)
        return pids;
    while (struct dirent* e = readdir(d)) {
        // Entries that are not numbers, such as "self", convert to 0 and are skipped.
        int pid = atoi(e->d_name);
        char state;
        int ppid, pgrp;
        if (pid > 0 && proc_stat(pid, state, ppid, pgrp) && state != 'Z' && keep(ppid, pgrp))
            pids.push_back(pid);
    }
    closedir(d);
    return pids;
}

std::vector<int> child_pids(int pid)
{
    return live_processes([pid](int ppid, int) { return ppid == pid; });
}

// The condition is tested before the clock, so it is tried at least once even with a deadline of
// 0, and once more after the last sleep.
bool wait_until(const std::function<bool()>& ready, int deadline)
{
    const int64_t end = now_ms() + deadline * 1000LL;
    while (!ready()) {
        if (now_ms() >= end)
            return false;
        usleep(5000);
    }
    return true;
}

static std::string read_all(int fd)
{
    std::string s;
    char buf[65536];
    ssize_t n;
    // The program wrote through a descriptor sharing this file offset, so the offset stands where
    // its output ended and has to be rewound.
    lseek(fd, 0, SEEK_SET);
    while ((n = read(fd, buf, sizeof buf)) > 0)
        s.append(buf, n);
    close(fd);
    return s;
}

run_result finish_program(background_run& run, int deadline)
{
    run_result r;
    int status = 0;
    // Kept apart because the group can outlive its leader, and its number is still needed for the
    // scan and the kill after the leader has been reaped.
    const int pgid = run.pid;
    auto group_gone
        = [pgid] { return live_processes([pgid](int, int pgrp) { return pgrp == pgid; }).empty(); };
    // The successful poll also reaps the program and fills status, so waitpid is called again only
    // on the timeout path.
    bool ended = wait_until([&] { return waitpid(run.pid, &status, WNOHANG) == run.pid; }, deadline);
    if (!ended) {
        r.timed_out = true;
        kill(-pgid, SIGKILL);
        waitpid(run.pid, &status, 0);
    }
    // What the program started must end on its own too.
    if (!wait_until(group_gone, ended ? deadline : 1)) {
        // Also set when the program itself ended in time but left processes behind; code is then
        // still the program's own status. The group gets a fresh deadline after a normal end, so
        // the call can take about twice the deadline, and 1 s after a kill.
        r.timed_out = true;
        kill(-pgid, SIGKILL);
    }
    r.code = status_code(status);
    r.out = read_all(run.out_fd);
    r.err = read_all(run.err_fd);
    run.pid = run.out_fd = run.err_fd = -1;
    return r;
}

void write_executable(const std::string& path, const std::string& body)
{
    write_file(path, body);
    // An explicit chmod gives the execute bits regardless of the umask.
    chmod(path.c_str(), 0755);
}

std::string write_stand_in_rsh(const scratch_dir& d)
{
    std::string rsh = d.path + "/rsh";
    // The first argument must be the host: "rsh host prog -x" runs "prog -x". exec replaces the
    // shell, so the exit status and signals are those of the program.
    write_executable(rsh, "#!/bin/sh\nshift\nexec \"$@\"\n");
    return rsh;
}

// The order matters: ways_with_nobody takes the push entry by its index 1.
const transfer_way transfer_ways[3] = { { "local", false, false }, { "push", true, false }, { "pull", true, true } };

std::vector<std::string> transfer_args(const scratch_dir& d, const transfer_way& w, std::vector<std::string> opts,
    const std::string& src, const std::string& dst)
{
    if (w.remote) {
        opts.push_back("-e");
        opts.push_back(write_stand_in_rsh(d));
        opts.push_back("--zelbo-path=" + std::string(zelbo_binary()));
    }
    // The trailing slash goes on the source only, and "host:" on the side that is remote. For /a
    // and /b a push ends in "/a/ host:/b", a pull in "host:/a/ /b" and a local copy in "/a/ /b".
    opts.push_back((w.remote && w.pull ? "host:" : "") + src + "/");
    opts.push_back((w.remote && !w.pull ? "host:" : "") + dst);
    return opts;
}

std::vector<attr_way> ways_with_nobody()
{
    std::vector<attr_way> ways;
    // Iterating by reference is required: the stored pointer must refer to the global array, not
    // to a loop copy.
    for (const transfer_way& w : transfer_ways)
        ways.push_back({ &w, false });
    // Only root can switch to another user, and setpriv does the switching; without either, the
    // result holds just the three plain ways.
    if (geteuid() == 0 && access("/usr/bin/setpriv", X_OK) == 0)
        ways.push_back({ &transfer_ways[1], true });
    return ways;
}

run_result run_way(const attr_way& w, std::vector<std::string> args)
{
    if (!w.as_nobody)
        return run_zelbo(args);
    // setpriv reads its own options up to the first plain word, which is the binary; everything
    // after that is passed on to it.
    args.insert(args.begin(), { "--reuid=nobody", "--regid=nogroup", "--clear-groups", zelbo_binary() });
    return run_program("/usr/bin/setpriv", args);
}

std::string pattern(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 7;
    for (size_t i = 0; i < n; i++) {
        // A linear congruential step modulo 2^32. Its low bits repeat with short periods, so each
        // byte comes from bits 23 to 30. Seed 0 starts at 7, steps to 3429651764 and gives 0x98
        // first. A shorter n yields a prefix of a longer one with the same seed.
        x = x * 1103515245u + 12345u;
        s[i] = (char)(x >> 23);
    }
    return s;
}

bool exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string names_below(const std::string& dir)
{
    // The directory is placed between single quotes, so it must not contain one. LC_ALL=C fixes
    // byte order whatever the locale. A directory that cannot be entered gives an empty result,
    // like an empty one.
    run_result names = run_program(
        "/bin/sh", { "-c", "cd '" + dir + "' && find . -mindepth 1 | sed 's|^\\./||' | LC_ALL=C sort" });
    std::string got;
    for (char ch : names.out)
        got += ch == '\n' ? ' ' : ch;
    // Every name ended in a newline, so one space too many is left: "a\na/b\n" becomes "a a/b".
    if (!got.empty())
        got.pop_back();
    return got;
}

std::string read_file(const std::string& path)
{
    // A file that cannot be opened reads as empty; proc_stat relies on this. Reading until nothing
    // comes, not up to a stated size, also suits /proc files, which report size 0.
    std::string s;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        return s;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    fclose(f);
    return s;
}

long long summary_number(const std::string& out, const std::string& label)
{
    size_t at = out.find(label);
    if (at == std::string::npos)
        return -1;
    // The label must reach right up to the first digit, since blanks are not skipped: "Literal
    // data: " before "1,234 bytes" builds 1, 12, 123, 1234 and stops at the space. No digit there
    // gives 0.
    long long n = 0;
    for (at += label.size(); at < out.size() && (isdigit((unsigned char)out[at]) || out[at] == ','); at++)
        if (out[at] != ',')
            n = n * 10 + (out[at] - '0');
    return n;
}

void write_file(const std::string& path, const std::string& content)
{
    // Opening with "wb" truncates in place, so an existing file keeps its mode and its hard links.
    FILE* f = fopen(path.c_str(), "wb");
    if (!f)
        abort();
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
}

static void make_parents(const std::string& path)
{
    // Creates each prefix that ends before a slash, from the top down: "/t/a/b" makes "/t" and
    // "/t/a" but not the last part. Results are ignored because most prefixes usually exist
    // already.
    for (size_t i = 1; i < path.size(); i++)
        if (path[i] == '/')
            mkdir(path.substr(0, i).c_str(), 0755);
}

static std::string unescape(const std::string& s)
{
    std::string r;
    for (size_t i = 0; i < s.size(); i++) {
        // Only this pair is converted; any other backslash is kept as it stands.
        if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == 'n') {
            r += '\n';
            i++;
        } else {
            r += s[i];
        }
    }
    return r;
}

void make_tree(const std::string& root, const std::string& description)
{
    mkdir(root.c_str(), 0755);
    std::istringstream in(description);
    std::string line;
    // Lines take effect in order, so "h", "m" and "t" need their item made earlier. Set a
    // directory's time after filling it, because adding entries updates it.
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        char kind = line[0];
        // "f a.txt hello world" splits into name "a.txt" and argument "hello world": the name ends
        // at the first space and so cannot contain one.
        std::string rest = line.size() > 2 ? line.substr(2) : "";
        size_t sp = rest.find(' ');
        std::string name = rest.substr(0, sp);
        std::string arg = sp == std::string::npos ? "" : rest.substr(sp + 1);
        std::string path = root + "/" + name;
        make_parents(path);
        switch (kind) {
        case 'f':
            write_file(path, unescape(arg));
            break;
        case 'd':
            mkdir(path.c_str(), 0755);
            break;
        case 'l':
            // The target is stored as written and resolves from the link's own directory, whereas
            // the hard-link source below is taken relative to root.
            if (symlink(arg.c_str(), path.c_str()) < 0)
                abort();
            break;
        case 'h':
            if (link((root + "/" + arg).c_str(), path.c_str()) < 0)
                abort();
            break;
        case 'm':
            chmod(path.c_str(), strtol(arg.c_str(), nullptr, 8));
            break;
        case 't': {
            struct timespec ts[2];
            ts[0].tv_sec = ts[1].tv_sec = strtoll(arg.c_str(), nullptr, 10);
            ts[0].tv_nsec = ts[1].tv_nsec = 0;
            // Sets access and modification time alike, and for a symbolic link changes the link
            // itself. The chmod above follows links instead.
            utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW);
            break;
        }
        default:
            abort();
        }
    }
}

struct tree_item {
    struct stat st;
    std::string link;
};

// Fills items with paths relative to root, so that both trees use the same keys. The root itself
// is not entered. A directory that cannot be opened contributes nothing.
static void scan_tree(const std::string& root, const std::string& rel, std::map<std::string, tree_item>& items)
{
    std::string dir = rel.empty() ? root : root + "/" + rel;
    DIR* d = opendir(dir.c_str());
    if (!d)
        return;
    while (struct dirent* e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
            continue;
        std::string r = rel.empty() ? e->d_name : rel + "/" + e->d_name;
        tree_item it;
        if (lstat((root + "/" + r).c_str(), &it.st) < 0)
            continue;
        if (S_ISLNK(it.st.st_mode)) {
            char buf[4096];
            ssize_t n = readlink((root + "/" + r).c_str(), buf, sizeof buf);
            // readlink does not terminate the buffer, so the length comes from its result.
            it.link.assign(buf, n > 0 ? n : 0);
        }
        items[r] = it;
        // The type is from lstat, so a link to a directory is recorded but not entered, which
        // rules out endless loops through links.
        if (S_ISDIR(it.st.st_mode))
            scan_tree(root, r, items);
    }
    closedir(d);
}

std::string compare_trees(const std::string& a, const std::string& b, int what)
{
    // Sorted maps make the report come out in the same order on every run.
    std::map<std::string, tree_item> ia, ib;
    scan_tree(a, "", ia);
    scan_tree(b, "", ib);
    std::ostringstream diff;
    // Hard-link groups compared by the first name of each group on each side.
    std::map<std::pair<dev_t, ino_t>, std::string> first_a, first_b;
    for (const auto& [name, x] : ia) {
        auto it = ib.find(name);
        if (it == ib.end()) {
            diff << "missing in second: " << name << "\n";
            continue;
        }
        const tree_item& y = it->second;
        // Once the types differ the remaining checks would mean little, so the name gets this one
        // line.
        if ((x.st.st_mode & S_IFMT) != (y.st.st_mode & S_IFMT)) {
            diff << "type differs: " << name << "\n";
            continue;
        }
        if (S_ISLNK(x.st.st_mode) && x.link != y.link)
            diff << "link target differs: " << name << " " << x.link << " vs " << y.link << "\n";
        if (S_ISREG(x.st.st_mode) && (what & TREE_CONTENT) && read_file(a + "/" + name) != read_file(b + "/" + name))
            diff << "content differs: " << name << "\n";
        if ((what & TREE_MODE) && !S_ISLNK(x.st.st_mode) && (x.st.st_mode & 07777) != (y.st.st_mode & 07777))
            diff << "mode differs: " << name << "\n";
        if ((what & TREE_OWNER) && (x.st.st_uid != y.st.st_uid || x.st.st_gid != y.st.st_gid))
            diff << "owner differs: " << name << "\n";
        // Times of directories and symbolic links are not compared. The nanosecond flag alone
        // compares the seconds too.
        if ((what & (TREE_MTIME | TREE_MTIME_NS)) && !S_ISDIR(x.st.st_mode) && !S_ISLNK(x.st.st_mode)) {
            if (x.st.st_mtim.tv_sec != y.st.st_mtim.tv_sec
                || ((what & TREE_MTIME_NS) && x.st.st_mtim.tv_nsec != y.st.st_mtim.tv_nsec))
                diff << "mtime differs: " << name << "\n";
        }
        if ((what & TREE_HARDLINKS) && S_ISREG(x.st.st_mode) && (x.st.st_nlink > 1 || y.st.st_nlink > 1)) {
            // Inode numbers cannot match across trees, so a group is known by the first name seen
            // in it; emplace keeps that name on later visits. If "a" and "b" are linked only in
            // the first tree, then at "b" the names are "a" and "b" and the line is reported.
            auto ka = first_a.emplace(std::make_pair(x.st.st_dev, x.st.st_ino), name).first->second;
            auto kb = first_b.emplace(std::make_pair(y.st.st_dev, y.st.st_ino), name).first->second;
            if (ka != kb)
                diff << "hard-link group differs: " << name << "\n";
        }
    }
    for (const auto& [name, y] : ib)
        if (!ia.count(name))
            diff << "extra in second: " << name << "\n";
    return diff.str();
}

int free_port()
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, (struct sockaddr*)&sa, sizeof sa);
    socklen_t len = sizeof sa;
    // The bind used port 0, so the kernel chose the port and it has to be asked for. After the
    // close another process may take it.
    getsockname(s, (struct sockaddr*)&sa, &len);
    close(s);
    return ntohs(sa.sin_port);
}

bool ssh_server::start()
{
    if (access("/usr/sbin/sshd", X_OK) != 0)
        return false;
    const std::string d = dir.path;
    for (const char* key : {"host_key", "client_key"}) {
        run_result r = run_program("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", d + "/" + key});
        if (r.code != 0)
            return false;
    }
    write_file(d + "/authorized_keys", read_file(d + "/client_key.pub"));
    mkdir("/run/sshd", 0755);
    port = free_port();
    log_path = d + "/sshd.log";
    std::ostringstream cfg;
    // StrictModes is off because sshd would otherwise check the ownership and modes of the key
    // file and its parent directories, which lie under /tmp.
    cfg << "Port " << port << "\nListenAddress 127.0.0.1\nHostKey " << d << "/host_key\n"
        << "AuthorizedKeysFile " << d << "/authorized_keys\nStrictModes no\nPasswordAuthentication no\n"
        << "KbdInteractiveAuthentication no\nUsePAM no\nPermitRootLogin prohibit-password\n"
        << "PidFile " << d << "/sshd.pid\nSetEnv PATH=/usr/local/bin:/usr/bin:/bin\n";
    write_file(d + "/sshd_config", cfg.str());
    pid = fork();
    if (pid == 0) {
        int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        dup2(fd, 1);
        // -D keeps sshd in the foreground, so pid is the server itself and can be signalled and
        // reaped; -e sends its log to standard error, redirected to the log file above. sshd needs
        // an absolute path in its first argument to re-execute itself.
        execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", (d + "/sshd_config").c_str(), (char*)nullptr);
        _exit(127);
    }
    // Wait until it accepts connections.
    for (int i = 0; i < 100; i++) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in sa {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool up = connect(s, (struct sockaddr*)&sa, sizeof sa) == 0;
        close(s);
        if (up)
            return true;
        // An early exit, such as on a rejected configuration, ends the wait at once. The child is
        // reaped here, so pid is reset to keep the destructor from signalling a number that may be
        // reused.
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            return false;
        }
        // 100 tries at 50 ms give the server about 5 s. If they run out, pid stays set and the
        // destructor stops the process.
        usleep(50000);
    }
    return false;
}

ssh_server::~ssh_server()
{
    // Waiting here matters: dir is destroyed after this body, so the server is gone before its
    // files are removed.
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
}

std::string ssh_server::rsh() const
{
    // Valid after start has chosen the port. BatchMode makes ssh fail instead of prompting. The
    // host key is new for each server, so it is accepted unchecked and not recorded in the user's
    // own file, and LogLevel=ERROR keeps the notice about that out of the captured error output.
    return "ssh -p " + std::to_string(port) + " -i " + dir.path
        + "/client_key -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR";
}
