#include "protocol/batch_bits.h"

#include "protocol/numbers.h"
#include "runtime/exit.h"
#include "runtime/log.h"
#include "settings/option_settings.h"
#include "settings/output_words.h"
#include "settings/protocol_state.h"

int32_t batch_option_bits = 0;

namespace {

// This build converts no character sets: the bit is always written as 0 and a
// batch that has it is refused.
int batch_iconv_flag = 0;
int batch_append_flag = 0;
int batch_append_verify_flag = 0;

struct batch_option_entry {
    int* setting;
    const char* name;
};

// In bit order; the writer and the reader share it.
const batch_option_entry batch_options[BATCH_BIT_COUNT + 1] = {
    { &recursive, "--recurse (-r)" },
    { &preserve_owner, "--owner (-o)" },
    { &preserve_group, "--group (-g)" },
    { &preserve_links, "--links (-l)" },
    { &preserve_devices, "--devices (-D)" },
    { &preserve_hard_links, "--hard-links (-H)" },
    { &compare_by_checksum, "--checksum (-c)" },
    { &transfer_dirs, "--dirs (-d)" },
    { &compress_mode, "--compress (-z)" },
    { &batch_iconv_flag, "--iconv" },
    { &preserve_acls, "--acls (-A)" },
    { &preserve_xattrs, "--xattrs (-X)" },
    { &inplace, "--inplace" },
    { &batch_append_flag, "--append" },
    { &batch_append_verify_flag, "--append-verify" },
    { nullptr, nullptr },
};

void split_append_mode()
{
    batch_append_flag = append_mode == 1;
    batch_append_verify_flag = append_mode == 2;
}

// How many bits of the word a batch of this protocol holds.
int compared_bits()
{
    if (protocol_version < 29)
        return BATCH_BIT_CHECKSUM + 1;
    if (protocol_version == 29)
        return BATCH_BIT_COMPRESS + 1;
    return BATCH_BIT_COUNT;
}

} // namespace

int32_t batch_option_word()
{
    split_append_mode();
    uint32_t word = 0;
    for (int i = 0; batch_options[i].setting; i++)
        if (*batch_options[i].setting)
            word |= uint32_t(1) << i;
    return int32_t(word);
}

void write_batch_option_bits(int fd)
{
    write_int32(fd, batch_option_word());
}

void read_batch_option_bits(int fd)
{
    batch_option_bits = read_int32(fd);
}

void apply_batch_option_bits()
{
    split_append_mode();
    const int n = compared_bits();
    for (int i = 0; i < n; i++) {
        int* setting = batch_options[i].setting;
        int bit = (uint32_t(batch_option_bits) >> i) & 1;
        // On and off are compared, not the values: a setting of 2 (-r given,
        // -zz, -d) with its bit set already reads the stream that was
        // recorded, and turning it into 1 would pick another form (compression
        // with a shared history instead of without).
        if ((*setting != 0) == (bit != 0))
            continue;
        if (i == BATCH_BIT_ICONV) {
            log_printf(LOGCODE_ERROR, "%s specify the --iconv option to use this batch file.\n",
                bit ? "Please" : "Do not");
            exit_cleanup(EXIT_USAGE);
        }
        if (INFO_GTE(MISC, 1))
            log_printf(LOGCODE_INFO, "%sing the %s option to match the batchfile.\n", bit ? "Sett" : "Clear",
                batch_options[i].name);
        *setting = bit;
    }
    if (protocol_version < 29) {
        if (recursive)
            transfer_dirs |= 1;
        else if (transfer_dirs < 2)
            transfer_dirs = 0;
    }
    if (batch_append_flag)
        append_mode = 1;
    else if (batch_append_verify_flag)
        append_mode = 2;
    else
        append_mode = 0;
}
