// The option-bit word of a batch file: the bits a recording writes, and how a
// replay sets the stream-shaping options from them at each protocol.
#include <unistd.h>

#include "fake_peer.h"
#include "protocol/batch_bits.h"
#include "protocol/numbers.h"
#include "protocol_test_util.h"
#include "settings/option_settings.h"
#include "settings/output_words.h"
#include "settings/protocol_state.h"

namespace {

// Starts from the settings the option checks leave (--dirs resolved to 0).
class BatchBits : public ProtocolTest {
protected:
    void SetUp() override { fresh(); }
    static void fresh()
    {
        reset_all_protocol_state();
        transfer_dirs = 0;
    }
};

constexpr int32_t bit(int n)
{
    return int32_t(1) << n;
}

TEST_F(BatchBits, WordHasOneBitPerOptionThatIsOn)
{
    struct {
        const char* what;
        void (*set)();
        int32_t word;
    } cases[] = {
        { "nothing", [] {}, 0 },
        { "-r given (2) and -a's 1 alike", [] { recursive = 2; }, bit(BATCH_BIT_RECURSE) },
        { "-o -g -l -D", [] { preserve_owner = preserve_group = preserve_links = preserve_devices = 1; },
            bit(1) | bit(2) | bit(3) | bit(4) },
        { "-H -c -d", [] { preserve_hard_links = compare_by_checksum = 1, transfer_dirs = 2; },
            bit(5) | bit(6) | bit(7) },
        { "-zz", [] { compress_mode = 2; }, bit(BATCH_BIT_COMPRESS) },
        { "--inplace", [] { inplace = 1; }, bit(BATCH_BIT_INPLACE) },
        { "--append", [] { append_mode = 1; }, bit(BATCH_BIT_APPEND) },
        { "--append-verify", [] { append_mode = 2; }, bit(BATCH_BIT_APPEND_VERIFY) },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        c.set();
        capture_pipe out;
        write_batch_option_bits(out.wfd);
        EXPECT_EQ(out.drain(), le32_bytes(c.word));
    }
}

TEST_F(BatchBits, ReplaySetsTheComparedOptionsFromTheWord)
{
    struct {
        const char* what;
        int proto;
        int32_t word;
        void (*given)();
        void (*check)();
    } cases[] = {
        { "bits turn options on", 31, bit(1) | bit(3) | bit(6) | bit(12), [] {},
            [] {
                EXPECT_EQ(preserve_owner, 1);
                EXPECT_EQ(preserve_links, 1);
                EXPECT_EQ(compare_by_checksum, 1);
                EXPECT_EQ(inplace, 1);
                EXPECT_EQ(preserve_group, 0);
            } },
        { "missing bits turn given options off", 31, 0,
            [] { preserve_owner = preserve_devices = compress_mode = 1; },
            [] {
                EXPECT_EQ(preserve_owner, 0);
                EXPECT_EQ(preserve_devices, 0);
                EXPECT_EQ(compress_mode, 0);
            } },
        // A setting of 2 with its bit set is left alone: -zz stays the
        // compression without a shared history the stream was written in.
        { "-zz with the bit keeps its form", 31, bit(BATCH_BIT_COMPRESS) | bit(BATCH_BIT_RECURSE),
            [] { compress_mode = 2, recursive = 2; },
            [] {
                EXPECT_EQ(compress_mode, 2);
                EXPECT_EQ(recursive, 2);
            } },
        { "a batch made with -z sets 1", 31, bit(BATCH_BIT_COMPRESS), [] {},
            [] { EXPECT_EQ(compress_mode, 1); } },
        { "--append batch sets append mode", 31, bit(BATCH_BIT_APPEND), [] {},
            [] { EXPECT_EQ(append_mode, 1); } },
        { "--append-verify batch", 31, bit(BATCH_BIT_APPEND_VERIFY), [] { append_mode = 1; },
            [] { EXPECT_EQ(append_mode, 2); } },
        { "batch without --append clears it", 31, 0, [] { append_mode = 1; },
            [] { EXPECT_EQ(append_mode, 0); } },
        // Protocol 29 holds bits 0-8 only; the inplace bit is not looked at.
        { "protocol 29 ignores bit 12", 29, bit(BATCH_BIT_INPLACE) | bit(BATCH_BIT_COMPRESS), [] {},
            [] {
                EXPECT_EQ(inplace, 0);
                EXPECT_EQ(compress_mode, 1);
            } },
        // Protocol 28 holds bits 0-6: --dirs and --compress keep their values.
        { "protocol 28 keeps -d and -z", 28, bit(BATCH_BIT_DIRS),
            [] { compress_mode = 1, transfer_dirs = 0; },
            [] {
                EXPECT_EQ(compress_mode, 1);
                EXPECT_EQ(transfer_dirs, 0);
            } },
        { "protocol 28 recursion implies dirs", 28, bit(BATCH_BIT_RECURSE), [] { transfer_dirs = 0; },
            [] {
                EXPECT_EQ(recursive, 1);
                EXPECT_EQ(transfer_dirs, 1);
            } },
        { "protocol 28 without recursion drops -d below 2", 28, 0, [] { transfer_dirs = 1; },
            [] { EXPECT_EQ(transfer_dirs, 0); } },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        protocol_version = c.proto;
        c.given();
        int in = pipe_with(le32_bytes(c.word));
        read_batch_option_bits(in);
        close(in);
        EXPECT_EQ(batch_option_bits, c.word);
        apply_batch_option_bits();
        c.check();
    }
}

TEST_F(BatchBits, ChangesAreLoggedAtInfoMisc)
{
    protocol_version = 31;
    info_levels[INFO_MISC] = 1;
    compress_mode = 1;
    batch_option_bits = bit(BATCH_BIT_OWNER);
    testing::internal::CaptureStdout();
    apply_batch_option_bits();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
        "Setting the --owner (-o) option to match the batchfile.\n"
        "Clearing the --compress (-z) option to match the batchfile.\n");
}

TEST_F(BatchBits, CharacterSetConversionIsRefused)
{
    protocol_version = 30;
    batch_option_bits = bit(BATCH_BIT_ICONV);
    EXPECT_EXIT(apply_batch_option_bits(), ::testing::ExitedWithCode(1),
        "Please specify the --iconv option to use this batch file.");
    // Below protocol 30 the bit is not part of the word.
    protocol_version = 29;
    apply_batch_option_bits();
}

} // namespace
