// Start-up: how a client splits its words into a pull, a push or a local copy,
// the argument errors with their texts, and the signal handlers with the table
// of reaped children.
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "../support/unit_support.h"
#include "cli/options.h"
#include "cli/startup.h"
#include "cli/stats.h"
#include "runtime/exit.h"
#include "runtime/log.h"
#include "settings/option_settings.h"
#include "settings/roles.h"

#include "cli_test_util.h"

namespace {

using words = std::vector<std::string>;

// Parses "zelbo ARGS..." and splits the words; prints the role settings and
// the two argument lists.
child_result classify(const words& args)
{
    // The split runs in a child because it changes process globals, and a usage error ends the
    // process. The parent learns the result from the exit status and the two captured streams, and
    // its own globals stay as they were for the next case.
    return run_in_child([&] {
        client_args ca;
        parse_and_classify(args, &ca);
        std::string s = "sender=" + std::to_string(am_sender) + " local=" + std::to_string(local_server)
            + " daemon=" + std::to_string(daemon_connection) + " port=" + std::to_string(tcp_port)
            + " host=" + (ca.host ? ca.host : "<none>") + " remote=";
        for (int i = 0; i < ca.remote_argc; i++)
            s += std::string(i ? "," : "") + ca.remote_argv[i];
        s += " local=";
        for (int i = 0; i < ca.local_argc; i++)
            s += std::string(i ? "," : "") + ca.local_argv[i];
        // _exit does not flush stdio buffers, so without the fflush the line could be lost before
        // the parent reads it.
        printf("%s\n", s.c_str());
        fflush(stdout);
        _exit(0);
    });
}

TEST(ClientArgs, PullsPushesAndLocalCopies)
{
    // The daemon field has three values here: 0 for a shell or local copy, -1 for "::" or a URL,
    // and 1 when -e names a shell for such a word as well. Port 873 appears wherever a daemon is
    // named without a port of its own; --port=1234 or ":9000" in the URL replaces it.
    struct {
        words args;
        const char* expected;
    } cases[] = {
        { { "h:src", "dst" }, "sender=0 local=0 daemon=0 port=0 host=h remote=src local=dst" },
        { { "bob@h:a", ":b", "bob@h:c", "dst" },
            "sender=0 local=0 daemon=0 port=0 host=bob@h remote=a,b,c local=dst" },
        { { "h:", "dst" }, "sender=0 local=0 daemon=0 port=0 host=h remote=. local=dst" },
        { { "h:a", ":", "dst" }, "sender=0 local=0 daemon=0 port=0 host=h remote=a,. local=dst" },
        // A single remote word lists; a last word with a colon is one more source.
        { { "h:src" }, "sender=0 local=0 daemon=0 port=0 host=h remote=src local=" },
        { { "h:a", ":b" }, "sender=0 local=0 daemon=0 port=0 host=h remote=a,b local=" },
        { { "h::mod/x", "dst" }, "sender=0 local=0 daemon=-1 port=873 host=h remote=mod/x local=dst" },
        { { "h::mod/x", "::mod/y", "dst" },
            "sender=0 local=0 daemon=-1 port=873 host=h remote=mod/x,mod/y local=dst" },
        { { "h::", "dst" }, "sender=0 local=0 daemon=-1 port=873 host=h remote= local=dst" },
        { { "-e", "ssh", "h::mod", "dst" },
            "sender=0 local=0 daemon=1 port=873 host=h remote=mod local=dst" },
        { { "--port=1234", "h::mod", "dst" },
            "sender=0 local=0 daemon=-1 port=1234 host=h remote=mod local=dst" },
        { { "zelbo://u@h:9000/mod/p", "dst" },
            "sender=0 local=0 daemon=-1 port=9000 host=u@h remote=mod/p local=dst" },
        { { "ZELBO://h", "dst" }, "sender=0 local=0 daemon=-1 port=873 host=h remote= local=dst" },
        { { "[::1]:src", "dst" }, "sender=0 local=0 daemon=0 port=0 host=::1 remote=src local=dst" },
        { { "a", "b", "h:dst" }, "sender=1 local=0 daemon=0 port=0 host=h remote=dst local=a,b" },
        { { "a", "h:" }, "sender=1 local=0 daemon=0 port=0 host=h remote=. local=a" },
        { { "a", "u@h::mod/d" }, "sender=1 local=0 daemon=-1 port=873 host=u@h remote=mod/d local=a" },
        { { "-e", "ssh", "a", "zelbo://h/mod" },
            "sender=1 local=0 daemon=1 port=873 host=h remote=mod local=a" },
        { { "a", "b", "dst" }, "sender=1 local=1 daemon=0 port=0 host=<none> remote=dst local=a,b" },
        { { "a/b:c", "dst" }, "sender=1 local=1 daemon=0 port=0 host=<none> remote=dst local=a/b:c" },
        { { "x[y]:c", "dst" }, "sender=1 local=1 daemon=0 port=0 host=<none> remote=dst local=x[y]:c" },
        // A single local word is a local copy into ".".
        { { "a" }, "sender=1 local=1 daemon=0 port=0 host=<none> remote=. local=a" },
    };
    for (auto& c : cases) {
        child_result r = classify(c.args);
        // The expected line and the child's error text go into the failure message, because the
        // exit status alone would not tell which row failed or why.
        EXPECT_EQ(r.exit_status, 0) << c.expected << r.err;
        EXPECT_EQ(r.out, std::string(c.expected) + "\n");
    }
}

TEST(ClientArgs, InconsistentWordsAreUsageErrors)
{
    // The rows pair a wrong mix of words with the one text it must give. The host is compared
    // together with its user, so "bob@h" and "h" count as different machines.
    struct {
        words args;
        const char* message;
    } cases[] = {
        { { "h:a", "h:b" }, "The source and destination cannot both be remote.\n" },
        { { "h:a", "x", "h::b" }, "The source and destination cannot both be remote.\n" },
        { { "a", "h:b", "h:c" }, "Unexpected remote arg: h:b\n" },
        { { "a", "b", "zelbo://h/m", "d" }, "Unexpected remote arg: zelbo://h/m\n" },
        { { "h:a", "b", "c" },
            "Unexpected local arg: b\nIf arg is a remote file/dir, prefix it with a colon (:).\n" },
        { { "h:a", "other:b", "dst" }, "All source args must come from the same machine.\n" },
        { { "bob@h:a", "h:b", "dst" }, "All source args must come from the same machine.\n" },
        { { "h::a", "h:b", "dst" }, "All source args must use the same hostspec format.\n" },
        { { "h:a", "h::b", "dst" }, "All source args must use the same hostspec format.\n" },
        { { "zelbo://h:1000/a", "zelbo://h:2000/b", "dst" },
            "All source args must use the same port number.\n" },
        { { "--files-from=other:list", "a", "h:d" },
            "--files-from hostname is not the same as the transfer hostname\n" },
        { { "--files-from=other:list", "h:a", "d" },
            "--files-from hostname is not the same as the transfer hostname\n" },
        { { "--files-from=h:list", "a", "d" }, "--files-from cannot be remote when the transfer is local\n" },
    };
    for (auto& c : cases) {
        child_result r = classify(c.args);
        EXPECT_EQ(r.exit_status, 1) << c.message;
        // The final line is compared just up to "(code 1)", and what follows it is left open.
        // rfind with position 0 can match at the start alone, so a result of 0 means that the
        // error text begins with the message and the final line directly after it.
        std::string expected = std::string(c.message) + "zelbo error: syntax or usage error (code 1)";
        EXPECT_EQ(r.err.rfind(expected, 0), 0u) << r.err;
        // An empty output shows that the child ended during the split, before it reached the
        // printf in classify.
        EXPECT_EQ(r.out, "");
    }
}

TEST(ClientArgs, ReadBatchTakesTheLastWordAsItsDestination)
{
    // The classifier is called directly with read_batch set by hand, so no option parsing is
    // involved. The child has no _exit of its own: the expected status 1 has to come from the
    // second call, which must not accept "h:d".
    child_result r = run_in_child([] {
        reset_all_globals();
        read_batch = 1;
        // The words are writable arrays and not literals, because the classifier takes them as
        // plain char pointers.
        char a[] = "d";
        char* argv[] = { a, nullptr };
        client_args ca;
        classify_client_args(1, argv, &ca);
        printf("%d %d %s %s\n", local_server, am_sender, ca.remote_argv[0], ca.local_argv[0]);
        fflush(stdout);
        char b[] = "h:d";
        argv[0] = b;
        classify_client_args(1, argv, &ca);
    });
    // With one word "d" the copy is local, this side is not the sender, and the word stands first
    // in both the remote and the local list.
    EXPECT_EQ(r.out, "1 0 d d\n");
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err.rfind("remote destination is not allowed with --read-batch\n", 0), 0u) << r.err;
}

TEST(ClientArgs, DaemonOnlyOptionsAreRefusedForOtherTransfers)
{
    // The last row shows that a daemon reached through a remote shell does not count for
    // --contimeout: "-e ssh" with "h::m" is refused just like the plain shell transfer "h:d".
    struct {
        words args;
        const char* message;
    } cases[] = {
        { { "--password-file=/p", "a", "h:d" },
            "The --password-file option may only be used when accessing an zelbo daemon.\n" },
        { { "--password-file=/p", "a", "d" },
            "The --password-file option may only be used when accessing an zelbo daemon.\n" },
        { { "--contimeout=5", "a", "h:d" },
            "The --contimeout option may only be used when connecting to an zelbo daemon.\n" },
        { { "--contimeout=5", "-e", "ssh", "a", "h::m" },
            "The --contimeout option may only be used when connecting to an zelbo daemon.\n" },
    };
    for (auto& c : cases) {
        // The words go through three steps in order: parse, classify, start the peer. classify
        // stops after the second, so this test builds the sequence itself to get as far as
        // start_client_peer.
        child_result r = run_in_child([&] {
            reset_all_globals();
            reset_option_parser();
            std::vector<const char*> v = { "zelbo" };
            for (auto& a : c.args)
                v.push_back(strdup(a.c_str()));
            v.push_back(nullptr);
            // The closing null is not counted: three words make five entries with "zelbo" and the
            // null, so argc is 4.
            int argc = (int)v.size() - 1;
            const char** argv = v.data();
            // Both are passed by address, so the classifier below works on what the parser leaves
            // in them. Status 50 keeps a failed parse apart from the expected status 1.
            if (!parse_arguments(&argc, &argv))
                _exit(50);
            client_args ca;
            classify_client_args(argc, (char**)argv, &ca);
            char* user;
            int f_in, f_out;
            // The call is expected to end the child with the refusal, so the three results are not
            // looked at.
            start_client_peer(&ca, &user, &f_in, &f_out);
        });
        EXPECT_EQ(r.exit_status, 1) << c.message << r.err;
        EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
    }
}

TEST(DuplicateArgs, CopiesEveryWord)
{
    char a[] = "one", b[] = "two";
    char* argv[] = { a, b, nullptr };
    // The pointers in argv are replaced in place, up to the closing null, and 0 reports success.
    EXPECT_EQ(duplicate_args(argv), 0);
    EXPECT_NE(argv[0], a);
    EXPECT_STREQ(argv[0], "one");
    EXPECT_STREQ(argv[1], "two");
    // Changing the old buffer proves that the new word has storage of its own and is not a second
    // pointer to the same bytes.
    a[0] = 'X';
    EXPECT_STREQ(argv[0], "one");
    // The copies belong to the caller, who releases them with free.
    free(argv[0]);
    free(argv[1]);
}

TEST(Signals, ReapedChildrenFillSevenSlots)
{
    // Nine children end with codes 1 to 9 while the table has room for seven. The checks run in
    // the child, and its exit code names the one that failed: 10 to 16 for a slot, 30 to 33 for a
    // later step.
    child_result r = run_in_child([] {
        install_startup_signals();
        pid_t pids[9];
        for (int i = 0; i < 9; i++) {
            pids[i] = fork();
            // The code is never 0, so an empty slot with status 0 cannot pass for a recorded
            // child.
            if (pids[i] == 0)
                _exit(i + 1);
            // One at a time, so the table order is the order of the children.
            for (int spin = 0; spin < 500; spin++) {
                bool seen = false;
                for (auto& slot : reaped_children)
                    seen = seen || slot.pid == pids[i];
                // Children 7 and 8 find the table full and will not appear in it, so there is
                // nothing to poll for. For the others the wait is bounded at 500 turns of 2 ms,
                // about one second.
                if (seen || i >= 7)
                    break;
                usleep(2000);
            }
        }
        // The last two end while the table is full: wait until the handler
        // has reaped them (a reaped pid no longer exists, not even as zombie).
        for (int spin = 0; spin < 5000 && (kill(pids[7], 0) == 0 || kill(pids[8], 0) == 0); spin++)
            usleep(1000);
        for (int i = 0; i < REAPED_CHILD_SLOTS; i++) {
            // Slot i must hold child i with code i + 1, which relies on the children having been
            // reaped one after another.
            if (reaped_children[i].pid != pids[i] || WEXITSTATUS(reaped_children[i].status) != i + 1)
                _exit(10 + i);
        }
        // A reaped child is found once, then its slot is free again.
        int status = 0;
        // Child 3 ended with 3 + 1 = 4. The handler has already reaped it, so the kernel no longer
        // knows it and the answer can come from the slot alone.
        if (wait_for_child(pids[3], &status, 0) != pids[3] || WEXITSTATUS(status) != 4)
            _exit(30);
        // A pid of 0 marks a free slot.
        if (reaped_children[3].pid != 0)
            _exit(31);
        // Now neither the table nor the kernel knows the pid, so the wait has to fail.
        if (wait_for_child(pids[3], &status, 0) != -1)
            _exit(32);
        // The statuses beyond the seventh slot were dropped.
        if (wait_for_child(pids[8], &status, 1) != -1)
            _exit(33);
        _exit(0);
    });
    EXPECT_EQ(r.exit_status, 0);
}

TEST(Signals, Usr1EndsThroughTheExitRoutine)
{
    child_result r = run_in_child([] {
        reset_all_globals();
        install_startup_signals();
        // raise returns after the handler has run, so reaching the _exit(70) would mean that the
        // handler came back instead of ending the process.
        raise(SIGUSR1);
        _exit(70);
    });
    EXPECT_EQ(r.exit_status, EXIT_SIGUSR1);
    // The final line with its code on standard error shows that the process went through the exit
    // routine, and not through a bare _exit with the same status.
    EXPECT_NE(r.err.find("(code 19)"), std::string::npos) << r.err;
}

TEST(Signals, Usr1InTheMiddleOfAnAllocationStillEndsTheProcess)
{
    // The parent of a failing run sends SIGUSR1 whenever it likes: often
    // while the child is inside the allocator. The child must still end
    // (with its code), not wait for ever on a lock the interrupted call holds.
    // An alarm ends a child that hangs all the same.
    for (int round = 0; round < 10; round++) {
        child_result r = run_in_child([round] {
            reset_all_globals();
            install_startup_signals();
            // The default action of SIGALRM kills the child, which gives a status other than
            // EXIT_SIGUSR1, so a hang becomes a failure after 20 seconds.
            alarm(20);
            timer_t timer;
            sigevent ev {};
            ev.sigev_notify = SIGEV_SIGNAL;
            ev.sigev_signo = SIGUSR1;
            if (timer_create(CLOCK_MONOTONIC, &ev, &timer) != 0)
                _exit(71);
            itimerspec when {};
            // The delay grows from 2 ms in round 0 to 11 ms in round 9, so the signal strikes at a
            // different point of the loop in each round. The interval stays zero, so the timer
            // fires once.
            when.it_value.tv_nsec = (2 + round) * 1000000L;
            timer_settime(timer, 0, &when, nullptr);
            std::vector<void*> held;
            // The loop has no exit: the child ends through a signal or not at all.
            for (size_t i = 0;; i++) {
                // The sizes jump between 16 and 40015 bytes (16, then 7935, then 15854), so the
                // allocator does not serve the same request again and again.
                held.push_back(malloc(16 + (i * 7919) % 40000));
                // Freeing everything after 4097 blocks bounds the memory and lets the signal also
                // land inside free.
                if (held.size() > 4096) {
                    for (void* p : held)
                        free(p);
                    held.clear();
                }
            }
        });
        // ASSERT stops at the first bad round, since each further hang would cost another 20
        // seconds.
        ASSERT_EQ(r.exit_status, EXIT_SIGUSR1) << "round " << round << "\n" << r.err;
    }
}

TEST(Signals, Usr2LeavesAtOnceWithTheTransferStatus)
{
    // The status depends on transfer_error_seen at the moment the signal arrives: 0 if it is
    // clear, 23 if it is set.
    for (int error_seen : { 0, 1 }) {
        child_result r = run_in_child([&] {
            reset_all_globals();
            install_startup_signals();
            transfer_error_seen = error_seen;
            raise(SIGUSR2);
            _exit(70);
        });
        EXPECT_EQ(r.exit_status, error_seen ? 23 : 0);
        EXPECT_EQ(r.err, "") << "no orderly exit stages, no final line";
    }
}

TEST(Signals, ExitSignalsAreUnblockedAndPipeIsIgnored)
{
    child_result r = run_in_child([] {
        reset_all_globals();
        sigset_t all;
        sigfillset(&all);
        // A process inherits its signal mask, so it may start with these signals blocked. Blocking
        // everything first proves that the install calls clear the mask themselves.
        sigprocmask(SIG_BLOCK, &all, nullptr);
        install_startup_signals();
        install_run_signals();
        sigset_t now;
        // With a null new set the call changes nothing and just reports the current mask.
        sigprocmask(SIG_BLOCK, nullptr, &now);
        // The exit code is the number of the first signal that is still blocked, for example 2 for
        // SIGINT.
        for (int sig : { SIGUSR1, SIGUSR2, SIGCHLD, SIGINT, SIGHUP, SIGTERM })
            if (sigismember(&now, sig))
                _exit(sig);
        // The null new action makes this a query as well. The codes 80 to 82 tell which of the
        // three dispositions is wrong.
        struct sigaction sa;
        sigaction(SIGPIPE, nullptr, &sa);
        if (sa.sa_handler != SIG_IGN)
            _exit(80);
        sigaction(SIGXFSZ, nullptr, &sa);
        if (sa.sa_handler != SIG_IGN)
            _exit(81);
        sigaction(SIGCHLD, nullptr, &sa);
        // With this flag SIGCHLD is not sent when a child merely stops, so the handler is called
        // for children that have ended.
        if (!(sa.sa_flags & SA_NOCLDSTOP))
            _exit(82);
        // This runs last because it ends the child; code 70 would mean that SIGTERM was survived.
        raise(SIGTERM);
        _exit(70);
    });
    // SIGTERM outside multiplexed output ends the process with code 20.
    EXPECT_EQ(r.exit_status, EXIT_SIGNAL) << r.err;
}

} // namespace
