// The configuration reader on its own: each text becomes a trace of the
// callbacks it called, "[name]" for a section and "name=value;" for a line.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>

#include "daemon/config_reader.h"
#include "daemon/daemon_test_util.h"
#include "runtime/log.h"

namespace {

// The reader's callbacks get no context argument, so what they record is kept in variables shared
// with the tests. The fixture clears them before each test, and a test that reads several texts
// clears the trace itself.
std::string trace;
int stop_at_section = 0; // refuse this section name's call number (1-based)
int section_calls = 0;

int record_section(const char* name)
{
    trace += "[" + std::string(name) + "]";
    // Counts before comparing, so the first call is number 1 and a stop value of 0 refuses
    // nothing. The name is already in the trace when a section is refused.
    return ++section_calls != stop_at_section;
}

int record_param(const char* name, const char* value)
{
    trace += std::string(name) + "=" + value + ";";
    // Accepts each value, so a failed read in these tests does not come from this callback.
    return 1;
}

class ConfigReaderTest : public daemon_log_test {
protected:
    void SetUp() override
    {
        daemon_log_test::SetUp();
        trace.clear();
        stop_at_section = section_calls = 0;
    }
    int read_text(const std::string& text, bool with_sections = true)
    {
        write_file("main.conf", text);
        // A null section callback asks for the globals only: reading then stops at the first
        // section with result 2.
        return pm_process("main.conf", with_sections ? record_section : nullptr, record_param);
    }
};

using namespace std::string_literals;

struct reader_case {
    // A std::string rather than a char pointer, because one row has a NUL byte in the middle.
    std::string text;
    int result;
    const char* trace;
};

// Blanks inside a name shrink to one, while those inside a value are kept. A line without '=' is
// skipped and still counts as success, but an unfinished or empty section name, or an empty
// parameter name, gives 0.
TEST_F(ConfigReaderTest, TextsBecomeCallbacks)
{
    // A backslash joins lines even with blanks after it: "one \" and "   two" give four blanks,
    // one from the first line and three from the second. Elsewhere, as in "\v", it is dropped. A
    // CR vanishes wherever it stands. Only the first '=' divides name from value, and a NUL byte
    // ends the text, so "b = 2" after it is not seen.
    const reader_case cases[] = {
        { "", 1, "" },
        { "# comment\n; another\n\n   \n", 1, "" },
        { "[ a  \t b ]\n", 1, "[a b]" },
        { "[a]  trailing words\nx=1\n", 1, "[a]x=1;" },
        { "  path   name  =  some value  \n", 1, "path name=some value;" },
        { "v = one \\  \n   two\n", 1, "v=one    two;" },
        { "v = one\\\nTwo\n", 1, "v=oneTwo;" },
        { "long \\\n name = x\n", 1, "long name=x;" },
        { "[sec \\\n tion]\n", 1, "[sec tion]" },
        { "[m]\r\nv = a b \r\nw = c\r\n", 1, "[m]v=a b;w=c;" },
        { "v = a\rb\n", 1, "v=ab;" },
        { "v =\n", 1, "v=;" },
        { "\\v = 1\n", 1, "v=1;" },
        { "a = 1\0b = 2\n"s, 1, "a=1;" },
        { "a = x = y\n", 1, "a=x = y;" },
        { "no equals here\nb = 2\n", 1, "b=2;" },
        { "tail", 1, "" },
        { "[]\n", 0, "" },
        { "[a\nb]\n", 0, "" },
        { "[abc", 0, "" },
        { "= x\n", 0, "" },
    };
    for (const auto& c : cases) {
        trace.clear();
        EXPECT_EQ(read_text(c.text), c.result) << c.text;
        EXPECT_EQ(trace, c.trace) << c.text;
    }
}

TEST_F(ConfigReaderTest, ErrorTextsNameFileAndLine)
{
    struct error_case {
        const char* text;
        int result;
        const char* log;
    };
    const error_case cases[] = {
        { "\n[]\n", 0,
            "params:Section() - Empty section name in config file.\n"
            "params: at line 2 of config file \"main.conf\"\n"
            "params:pm_process() - Failed.  Error returned from params:parse().\n" },
        { "[abc \n", 0,
            "params:Section() - Badly formed line in config file: abc\n"
            "params: at line 1 of config file \"main.conf\"\n"
            "params:pm_process() - Failed.  Error returned from params:parse().\n" },
        { "x=1\n[abc", 0,
            "params:Section() - Unexpected EOF in the config file: abc\n"
            "params: at line 2 of config file \"main.conf\"\n"
            "params:pm_process() - Failed.  Error returned from params:parse().\n" },
        { "a=1\n\n = x\n", 0,
            "params:Parameter() - Invalid parameter name in config file.\n"
            "params: at line 3 of config file \"main.conf\"\n"
            "params:pm_process() - Failed.  Error returned from params:parse().\n" },
        { "some  words \nb=2\n", 1,
            "params:Parameter() - Ignoring badly formed line in config file: some words\n"
            "params: at line 1 of config file \"main.conf\"\n" },
        { "b=2\nlast", 1,
            "params:Parameter() - Unexpected end-of-file at: last\n"
            "params: at line 2 of config file \"main.conf\"\n" },
        { "&Frob x\n", 0,
            "Unknown directive: &Frob.\n"
            "params: at line 1 of config file \"main.conf\"\n"
            "params:pm_process() - Failed.  Error returned from params:parse().\n" },
    };
    for (const auto& c : cases) {
        // The whole log is compared, so the messages of the row before have to go first.
        reset_logging_state();
        unlink(log_path.c_str());
        EXPECT_EQ(read_text(c.text), c.result) << c.text;
        EXPECT_EQ(log_text(), c.log) << c.text;
    }
}

// A missing file named directly fails when it is opened. One named by an include fails earlier, at
// the stat that tells a file from a directory, so the two messages differ. An include that cannot
// be read fails the including file too.
TEST_F(ConfigReaderTest, OpeningErrors)
{
    EXPECT_EQ(pm_process("", record_section, record_param), 0);
    EXPECT_EQ(pm_process("missing.conf", record_section, record_param), 0);
    write_file("main.conf", "&include missing.conf\n");
    EXPECT_EQ(pm_process("main.conf", record_section, record_param), 0);
    std::string log = log_text();
    EXPECT_NE(log.find("params:OpenConfFile() - No config filename specified.\n"), std::string::npos) << log;
    EXPECT_NE(log.find("unable to open config file \"missing.conf\": No such file or directory (2)\n"),
        std::string::npos)
        << log;
    EXPECT_NE(log.find("unable to stat config file \"missing.conf\": No such file or directory (2)\n"),
        std::string::npos)
        << log;
}

TEST_F(ConfigReaderTest, LinesOfAnyLengthAreReadWhole)
{
    std::string value(100000, 'v');
    // A blank far into the line shows that the value arrives in one piece with its inner spacing,
    // not cut or joined at some buffer's edge.
    value[5000] = ' ';
    EXPECT_EQ(read_text("[m]\nlong = " + value + "\n"), 1);
    EXPECT_EQ(trace, "[m]long=" + value + ";");
}

// An include is enclosed in section calls named "]push" and "]pop", which let the receiver save
// and restore its globals. A merge makes no such calls, so its lines look like part of the main
// file. The directive's case does not matter, and '=' may stand between it and the file name.
TEST_F(ConfigReaderTest, IncludeWrapsFilesAndMergeReadsInPlace)
{
    write_file("one.inc", "m = 1\n");
    write_file("part.conf", "i = 2\n");
    EXPECT_EQ(read_text("&merge one.inc\n&include part.conf\n&INCLUDE = part.conf\n&merge=one.inc\n"), 1);
    EXPECT_EQ(trace, "m=1;[]push]i=2;[]pop][]push]i=2;[]pop]m=1;");
}

// From a directory, &include takes the .conf files and &merge the .inc files. Byte order puts "B"
// (66) before "a" (97). One push and one pop surround the whole directory, with "]reset" between
// files so that the globals of one do not reach the next.
TEST_F(ConfigReaderTest, DirectoryIncludeReadsMatchingFilesInByteOrder)
{
    ASSERT_EQ(mkdir("d", 0755), 0);
    write_file("d/b.conf", "b = 1\n");
    write_file("d/a.conf", "a = 1\n");
    write_file("d/c.txt", "c = 1\n");
    write_file("d/z.inc", "z = 1\n");
    write_file("d/B.conf", "B = 1\n");
    EXPECT_EQ(read_text("&include d\n&merge d\n"), 1);
    EXPECT_EQ(trace, "[]push]B=1;[]reset]a=1;[]reset]b=1;[]pop]z=1;");

    ASSERT_EQ(mkdir("empty", 0755), 0);
    trace.clear();
    // A directory without matching files is no error and makes no section calls, not even push and
    // pop.
    EXPECT_EQ(read_text("&include empty\nx = 1\n"), 1);
    EXPECT_EQ(trace, "x=1;");
}

// The stop inside an include also ends the file that included it: "after" is not read and the
// result is again 2. With no section callback there are no push or pop calls in the trace either.
TEST_F(ConfigReaderTest, GlobalsOnlyStopsAtTheFirstSectionEvenInsideAnInclude)
{
    EXPECT_EQ(read_text("a = 1\n[m]\nb = 2\n", false), 2);
    EXPECT_EQ(trace, "a=1;");
    write_file("inner.conf", "i = 1\n[m]\n");
    trace.clear();
    EXPECT_EQ(read_text("&include inner.conf\nafter = 1\n", false), 2);
    EXPECT_EQ(trace, "i=1;");
}

TEST_F(ConfigReaderTest, RefusedSectionFailsTheFile)
{
    // Refuses [b]. Its name is still recorded, but "y=2" must not arrive, and the refusal turns
    // the result into 0.
    stop_at_section = 2;
    EXPECT_EQ(read_text("[a]\nx=1\n[b]\ny=2\n"), 0);
    EXPECT_EQ(trace, "[a]x=1;[b]");
}

// A file that includes itself is stopped by the limit on depth, so the read ends with 0 and a
// message naming the file and line instead of running out of descriptors or stack.
TEST_F(ConfigReaderTest, SelfIncludeEndsWithAClearError)
{
    write_file("self.conf", "&include self.conf\n");
    EXPECT_EQ(pm_process("self.conf", record_section, record_param), 0);
    std::string log = log_text();
    EXPECT_NE(
        log.find("config file \"self.conf\" is included more than 16 levels deep (does it include itself?)\n"
                 "params: at line 1 of config file \"self.conf\"\n"),
        std::string::npos)
        << log;
}

}
