// Loading configuration texts into the parameter blocks and reading them back
// through the getters.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <syslog.h>

#include "daemon/config_params.h"
#include "daemon/daemon_test_util.h"
#include "runtime/containers.h"
#include "runtime/log.h"
#include "settings/params.h"

namespace {

// Fixture that writes a text to zelbo.conf and loads it. The load gives 1 on success, 0 on failure
// and 2 when globals_only stopped it at the first section. The name is kept relative because the
// expected log texts quote it.
class ConfigParamsTest : public daemon_log_test {
protected:
    int load(const std::string& text, int globals_only = 0)
    {
        write_file("zelbo.conf", text);
        return load_config_file("zelbo.conf", globals_only);
    }
};

// Every module as "name{comment|path|read only}", then the defaults.
std::string modules()
{
    std::string out;
    // Index -1 addresses the defaults, printed first under the name "*". An empty file therefore
    // gives "*{||1}": no comment, no path, read only.
    for (int i = -1; i < module_count(); i++) {
        out += (i < 0 ? std::string("*") : std::string(module_name(i))) + "{" + module_comment(i) + "|"
            + module_path(i) + "|" + std::to_string(module_read_only(i)) + "}";
    }
    return out;
}

// A module takes over the defaults in force when its section opens. A string still unset at that
// point reads the current default instead, so "later" also shows up in [a], which was opened
// before it. A boolean does not follow: with "read only = 0" set after [a], a stays at 1 and only
// b gets 0.
TEST_F(ConfigParamsTest, SectionsValuesAndDefaults)
{
    struct params_case {
        const char* text;
        const char* modules;
    };
    // Section names are trimmed and inner blanks shrink to one, while parameter names ignore case
    // and blanks. Trailing slashes go from a path, except that "/" stays. An unreadable boolean
    // leaves the old value. "[ mod ]" reopens "Mod" rather than adding a module. In the last row
    // the blank before the backslash and the two on the next line are all kept, giving "a   b".
    const params_case cases[] = {
        { "", "*{||1}" },
        { "comment = all\n[a]\n[b]\ncomment = mine\n", "*{all||1}a{all||1}b{mine||1}" },
        { "[ a   b ]\npath = /srv/x//\n[c]\npath = /\n", "*{||1}a b{|/srv/x|1}c{|/|1}" },
        { "[a]\nRead Only = FALSE\n[b]\nreadonly = no\n[c]\nread only = maybe\n",
            "*{||1}a{||0}b{||0}c{||1}" },
        { "[a]\n[ GLOBAL ]\ncomment = later\n[b]\n", "*{later||1}a{later||1}b{later||1}" },
        { "[a]\n[g l o b a l]\nread only = 0\n[b]\n", "*{||0}a{||1}b{||0}" },
        { "[Mod]\ncomment = one\n[ mod ]\npath = /p\n", "*{||1}Mod{one|/p|1}" },
        { "[m]\ncomment = a \\\n  b\r\npath = /q\r\n", "*{||1}m{a   b|/q|1}" },
    };
    for (const auto& c : cases) {
        // Both are reset, or the modules of the row before would still be listed.
        reset_daemon_params();
        reset_config_loading();
        EXPECT_EQ(load(c.text), 1) << c.text;
        EXPECT_EQ(modules(), c.modules) << c.text;
    }
}

// Integers are read as far as their digits go: "12abc" gives 12, and "x" gives 0 rather than the
// built-in 5 for the backlog. A syslog facility may be a name in any case or a number. Both 0 and
// an unknown name end up as LOG_DAEMON.
TEST_F(ConfigParamsTest, ValuesByType)
{
    ASSERT_EQ(load("port = 8873\nlisten backlog = x\nmotd file = /etc/motd\n"
                   "[m]\nMAX CONNECTIONS = 4\ntimeout = 12abc\nmaxverbosity = -3\n"
                   "syslog facility = LOCAL3\nuse chroot = True\nstrict modes = 0\n"
                   "[n]\nsyslog facility = 0\n[o]\nsyslog facility = 7\n[p]\nsyslog facility = frob\n"),
        1);
    EXPECT_EQ(daemon_port(), 8873);
    EXPECT_EQ(daemon_listen_backlog(), 0);
    EXPECT_STREQ(daemon_motd_file(), "/etc/motd");
    // An unset string reads as empty, not as a null pointer.
    EXPECT_STREQ(daemon_pid_file(), "");
    EXPECT_EQ(module_max_connections(0), 4);
    EXPECT_EQ(module_timeout(0), 12);
    EXPECT_EQ(module_max_verbosity(0), -3);
    EXPECT_EQ(module_syslog_facility(0), LOG_LOCAL3);
    EXPECT_EQ(module_use_chroot(0), 1);
    EXPECT_EQ(module_strict_modes(0), 0);
    EXPECT_EQ(module_syslog_facility(1), LOG_DAEMON);
    EXPECT_EQ(module_syslog_facility(2), 7);
    EXPECT_EQ(module_syslog_facility(3), LOG_DAEMON);
}

TEST_F(ConfigParamsTest, BuiltInDefaults)
{
    ASSERT_EQ(load("[m]\n"), 1);
    // The defaults, the one real module and an index past the end must agree: an index out of
    // range falls back to the defaults.
    for (int i : { -1, 0, 5 }) {
        EXPECT_STREQ(module_lock_file(i), "/var/run/vavoza.lock");
        EXPECT_STREQ(module_log_format(i), "%o %h [%a] %m (%u) %f %l");
        EXPECT_EQ(module_max_verbosity(i), 1);
        EXPECT_EQ(module_list(i), 1);
        // -1 means not set, which can be told apart from both no and yes.
        EXPECT_EQ(module_munge_symlinks(i), -1);
        EXPECT_EQ(module_numeric_ids(i), -1);
        EXPECT_EQ(module_forward_lookup(i), 1);
        EXPECT_EQ(module_reverse_lookup(i), 1);
        EXPECT_EQ(module_write_only(i), 0);
        EXPECT_EQ(module_fake_super(i), 0);
        EXPECT_EQ(module_strict_modes(i), 1);
        EXPECT_NE(std::string(module_dont_compress(i)).find("*.t[gb]z"), std::string::npos);
    }
    EXPECT_EQ(daemon_listen_backlog(), 5);
    EXPECT_EQ(daemon_port(), 0);
    EXPECT_STREQ(module_name(-1), "");
}

// Opening a section ignores case, so [ALPHA] continues Alpha and the count stays 2, but the lookup
// compares names exactly. Its -1 for "not found" is also the index of the defaults, so a caller
// has to test it before passing it to a getter.
TEST_F(ConfigParamsTest, FindModuleByNameIsExact)
{
    ASSERT_EQ(load("[Alpha]\n[beta]\n[ALPHA]\ncomment = merged\n"), 1);
    EXPECT_EQ(module_count(), 2);
    EXPECT_EQ(find_module_by_name("Alpha"), 0);
    EXPECT_STREQ(module_comment(0), "merged");
    EXPECT_EQ(find_module_by_name("ALPHA"), -1);
    EXPECT_EQ(find_module_by_name("alpha"), -1);
    EXPECT_EQ(find_module_by_name("beta"), 1);
    EXPECT_EQ(find_module_by_name(""), -1);
}

// None of these mistakes fails the load. The value is dropped, the setting keeps its default, and
// the log adds the file and line after the message. A global parameter inside a module is not
// stored, which leaves the port at 0.
TEST_F(ConfigParamsTest, SkippedValuesAreLoggedWithTheirPlace)
{
    ASSERT_EQ(load("frobnicate = 1\n-x = 2\n[m]\nport = 9\nlist = perhaps\n"), 1);
    EXPECT_EQ(daemon_port(), 0);
    EXPECT_EQ(module_list(0), 1);
    EXPECT_EQ(log_text(),
        "Unknown Parameter encountered: \"frobnicate\"\n"
        "IGNORING unknown parameter \"frobnicate\"\n"
        "params: at line 1 of config file \"zelbo.conf\"\n"
        "IGNORING unknown parameter \"-x\"\n"
        "params: at line 2 of config file \"zelbo.conf\"\n"
        "Global parameter port found in module section!\n"
        "params: at line 4 of config file \"zelbo.conf\"\n"
        "Badly formed boolean in configuration file: \"perhaps\".\n"
        "params: at line 5 of config file \"zelbo.conf\"\n");
}

// Unlike a bad value, a bad section name ends the load. Modules opened before it remain and [c] is
// not reached, so the count is 1.
TEST_F(ConfigParamsTest, SectionErrorsStopTheFile)
{
    EXPECT_EQ(load("[ok]\n[a/b]\n[c]\n"), 0);
    EXPECT_EQ(module_count(), 1);
    EXPECT_EQ(log_text(),
        "Warning: invalid section name in configuration file: a/b\n"
        "params: at line 2 of config file \"zelbo.conf\"\n"
        "params:pm_process() - Failed.  Error returned from params:parse().\n");
    reset_logging_state();
    unlink(log_path.c_str());
    // "]pop" is the name the reader itself passes on to end an include. Written in a file, it must
    // fail rather than undo settings.
    EXPECT_EQ(load("[]pop]\n"), 0);
}

// Globals set in an included file reach only that file's modules: ma keeps "from a", while mb from
// the next file sees "main" again and port 99 is gone. The files are taken in name order, and
// c.txt is passed over for its ending.
TEST_F(ConfigParamsTest, DirectoryIncludeIsolatesGlobalsButKeepsModules)
{
    ASSERT_EQ(mkdir("conf.d", 0755), 0);
    write_file("conf.d/b.conf", "[mb]\n");
    write_file("conf.d/a.conf", "comment = from a\nport = 99\n[ma]\n");
    write_file("conf.d/c.txt", "[mc]\n");
    ASSERT_EQ(load("comment = main\n&include conf.d\n[mm]\n"), 1);
    EXPECT_EQ(modules(), "*{main||1}ma{from a||1}mb{main||1}mm{main||1}");
    EXPECT_EQ(daemon_port(), 0);
}

// In contrast to an include, merged globals stay in force after the file ends and reach the
// modules that follow.
TEST_F(ConfigParamsTest, MergeActsAsIfInPlace)
{
    write_file("extra.inc", "comment = merged\nport = 7\n");
    ASSERT_EQ(load("&merge extra.inc\n[m]\n"), 1);
    EXPECT_EQ(modules(), "*{merged||1}m{merged||1}");
    EXPECT_EQ(daemon_port(), 7);
}

TEST_F(ConfigParamsTest, GlobalsOnly)
{
    // The 2 tells the caller that reading stopped at a section on purpose. The module itself is
    // not created.
    EXPECT_EQ(load("port = 3\n[m]\npath = /x\n", 1), 2);
    EXPECT_EQ(daemon_port(), 3);
    EXPECT_EQ(module_count(), 0);
}

// Strings are stored unexpanded and expanded by the getter, so a change in the environment shows
// at the next call. A reference to an unset variable stays in the text as written, one set to an
// empty value vanishes, and %% gives a single %.
TEST_F(ConfigParamsTest, GettersExpandEnvironmentReferencesAtEveryCall)
{
    unsetenv("ZELBO_TEST_UNSET");
    setenv("ZELBO_MODULE_NAME", "first", 1);
    ASSERT_EQ(load("[m]\nlog file = /var/log/%ZELBO_MODULE_NAME%.log\ncomment = 100%% %ZELBO_TEST_UNSET% x\n"
                   "timeout = %ZELBO_TEST_TIMEOUT%\n"),
        1);
    EXPECT_STREQ(module_log_file(0), "/var/log/first.log");
    const char* held = module_log_file(0);
    // Compares pointers, not text: an unchanged expansion gives back the same string. The older
    // pointer must also stay readable after the value changes, as checked with held below.
    EXPECT_EQ(module_log_file(0), held);
    setenv("ZELBO_MODULE_NAME", "second", 1);
    EXPECT_STREQ(module_log_file(0), "/var/log/second.log");
    EXPECT_STREQ(held, "/var/log/first.log");
    EXPECT_STREQ(module_comment(0), "100% %ZELBO_TEST_UNSET% x");
    EXPECT_EQ(module_timeout(0), 0);
    setenv("ZELBO_MODULE_NAME", "", 1);
    EXPECT_STREQ(module_log_file(0), "/var/log/.log");
    unsetenv("ZELBO_MODULE_NAME");
}

// An integer is stored as a number, so its reference is resolved during the load. Removing the
// variable afterwards makes no difference.
TEST_F(ConfigParamsTest, ExpansionOfAnIntegerHappensWhenStored)
{
    setenv("ZELBO_TEST_TIMEOUT", "45", 1);
    ASSERT_EQ(load("[m]\ntimeout = %ZELBO_TEST_TIMEOUT%\n"), 1);
    unsetenv("ZELBO_TEST_TIMEOUT");
    EXPECT_EQ(module_timeout(0), 45);
}

TEST_F(ConfigParamsTest, ExpansionOverflowEndsWithCode22)
{
    std::string big(5000, 'x');
    setenv("ZELBO_TEST_BIG", big.c_str(), 1);
    // The overflow ends the process, hence the child. Its message is read from the log file, which
    // the parent can see as well.
    child_result r = run_in_child([] { (void)expand_vars("%ZELBO_TEST_BIG%"); });
    unsetenv("ZELBO_TEST_BIG");
    EXPECT_EQ(r.exit_status, 22);
    EXPECT_NE(log_text().find("Overflowed buf in expand_vars() trying to expand: %ZELBO_TEST_BIG%\n"),
        std::string::npos);
}

// Adds "name=value" overrides through the global list dparam_args. The list holds pointers into
// texts rather than copies, so texts has to outlive every use of the list.
class DparamTest : public ConfigParamsTest {
protected:
    char texts[3][40] = { "comment=over", "Read Only =  no", "bogus=1" };
    void use(int n)
    {
        dparam_args.count = 0;
        for (int i = 0; i < n; i++)
            *(char**)expand_item_list(&dparam_args, sizeof(char*), "dparam_args", 4) = texts[i];
    }
    void TearDown() override
    {
        // Only the array is freed, as the strings belong to the fixture. Clearing the struct keeps
        // a later test from using the freed array.
        free(dparam_args.items);
        dparam_args = {};
        ConfigParamsTest::TearDown();
    }
};

// Overrides go into the defaults when the first section opens, after the globals above it. They
// therefore beat "comment = file", while a value inside a module still beats them, as "own" does
// in b.
TEST_F(DparamTest, OverridesReachTheDefaultsAtTheFirstModule)
{
    use(2);
    EXPECT_EQ(apply_daemon_param_overrides(1), 1);
    ASSERT_EQ(load("comment = file\nread only = yes\n[a]\n[b]\ncomment = own\n"), 1);
    EXPECT_EQ(modules(), "*{over||0}a{over||0}b{own||0}");
    // The text must be intact after use, because the load reads the same strings again.
    EXPECT_STREQ(texts[0], "comment=over");
}

// An included file that holds the first module has its global values undone
// after it; the overrides stay in force for the modules that follow.
TEST_F(DparamTest, OverridesOutliveTheIncludedFileThatAppliedThem)
{
    use(2);
    ASSERT_EQ(mkdir("conf.d", 0755), 0);
    write_file("conf.d/a.conf", "[ma]\n");
    write_file("conf.d/b.conf", "[mb]\n");
    write_file("one.conf", "[mo]\n");
    // The first module is ma, so the overrides are applied inside conf.d/a.conf. Restoring the
    // globals after that file must not bring "file" and "yes" back for mb, mo and mm.
    ASSERT_EQ(load("comment = file\nread only = yes\n&include conf.d\n&include one.conf\n[mm]\n"), 1);
    EXPECT_EQ(modules(), "*{over||0}ma{over||0}mb{over||0}mo{over||0}mm{over||0}");
}

// With no section there is no moment at which the overrides are applied, so the file's own value
// remains.
TEST_F(DparamTest, FileWithoutModulesNeverAppliesThem)
{
    use(1);
    ASSERT_EQ(load("comment = file\n"), 1);
    EXPECT_STREQ(module_comment(-1), "file");
}

TEST_F(DparamTest, UnknownNameFailsTheCheck)
{
    use(3);
    // The child exits with the function's result, so status 0 here means that the check failed.
    child_result r = run_in_child([] { exit(apply_daemon_param_overrides(1)); });
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_NE(r.err.find("Unknown parameter \"bogus\"\n"), std::string::npos) << r.err;
    EXPECT_STREQ(texts[2], "bogus=1");
}

}
