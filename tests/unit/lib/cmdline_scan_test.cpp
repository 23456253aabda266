// The command-line scanners: option values, flag positions, the 64 KiB
// window, and the zero page's command-line address.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "boot_params.h"
#include "cmdline.h"
#include "fake_cpu.h"
#include "fake_phys.h"
#include "guard_page.h"

namespace {

// Physical base of the test command lines; the scanners' window starts at
// the address rounded down to 16 bytes.
constexpr u64 kLineBase = 0x90000;

class CmdlineScan : public ::testing::Test {
protected:
    void SetUp() override { fake_phys_reset(); }
    void TearDown() override { fake_phys_reset(); }

    // Maps the line (with its NUL) at kLineBase + offset and nothing else, so
    // any read before the line or after its NUL fails the test.
    u64 place(const std::string &line, unsigned offset)
    {
        fake_phys_reset();
        storage_.assign(line.begin(), line.end());
        storage_.push_back(0);
        u64 addr = kLineBase + offset;
        fake_phys_map(addr, storage_.data(), storage_.size());
        return addr;
    }

    std::vector<char> storage_;
};

struct OptionCase {
    const char *line;
    const char *name;
    int size;
    int result;
    const char *value; // buffer contents afterwards (when size > 0)
};

const OptionCase kOptionCases[] = {
    {"a=1 b=2 a=3", "a", 16, 1, "3"},                  // last occurrence wins
    {"console=ttyS0,115200", "console", 8, 12, "ttyS0,1"}, // cut to size - 1, full length returned
    {"a=longvalue a=s", "a", 16, 1, "s"},               // each occurrence restarts the copy
    {"a=1 a=", "a", 16, 0, ""},
    {"quiet", "quiet", 16, -1, ""},                     // bare name is not name=
    {"quiet", "quiet=", 16, -1, ""},
    {"xa=1", "a", 16, -1, ""},                          // only at a word start
    {"ab=1", "a", 16, -1, ""},                          // further characters before '='
    {"A=1", "a", 16, -1, ""},                           // case-sensitive
    {"a==b", "a", 16, 2, "=b"},
    {"x=y=z", "x=y", 16, 1, "z"},                       // a name may contain '='
    {"   \t\na=x", "a", 16, 1, "x"},
    {"a=1\x01" "b", "a", 16, 1, "1"},                   // control bytes separate words
    {"a=x\xa0y", "a", 16, 3, "x\xa0y"},                 // only bytes <= 0x20 separate
    {"a=12345", "a", 4, 5, "123"},
    {"a=12345", "a", 1, 5, ""},
    {"", "a", 16, -1, ""},
    {"b=1 a", "a", 16, -1, ""},                         // word ends at the NUL without '='
    {"=v", "", 16, 1, "v"},                             // empty name: a word starting with '='
};

TEST_F(CmdlineScan, OptionValueTable)
{
    for (unsigned offset : {0u, 13u}) {
        for (const OptionCase &c : kOptionCases) {
            SCOPED_TRACE(std::string("line \"") + c.line + "\" name \"" + c.name + "\" size " +
                         std::to_string(c.size) + " offset " + std::to_string(offset));
            u64 addr = place(c.line, offset);
            char buf[32];
            memset(buf, 0x5a, sizeof buf);
            EXPECT_EQ(cmdline_option_value_at(addr, c.name, buf, c.size), c.result);
            EXPECT_STREQ(buf, c.value);
            for (int i = c.size; i < (int)sizeof buf; i++)
                ASSERT_EQ(buf[i], 0x5a) << "byte " << i << " written beyond size";
        }
    }
}

TEST_F(CmdlineScan, OptionValueWithSizeZeroWritesNothing)
{
    u64 addr = place("a=12345", 3);
    char buf[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(cmdline_option_value_at(addr, "a", buf, 0), 5);
    EXPECT_EQ(cmdline_option_value_at(addr, "a", nullptr, 0), 5);
    EXPECT_EQ(memcmp(buf, "xxxx", 4), 0);
}

TEST_F(CmdlineScan, NoCommandLine)
{
    char buf[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(cmdline_option_value_at(0, "a", buf, 4), -1);
    EXPECT_EQ(memcmp(buf, "xxxx", 4), 0) << "buffer touched without a command line";
    EXPECT_EQ(cmdline_flag_position_at(0, "a"), -1);
}

struct FlagCase {
    const char *line;
    const char *name;
    int position;
};

const FlagCase kFlagCases[] = {
    {"x mem_encrypt=on", "mem_encrypt=on", 3},
    {"quiet=1 quietly", "quiet", 0},
    {"quiet", "quiet", 1},
    {"a quiet", "quiet", 3},
    {"  \tquiet\n", "quiet", 4},
    {"quiet quiet", "quiet", 1},       // the first match counts
    {"xquiet quiet", "quiet", 8},
    {"quie", "quiet", 0},
    {"quie quiet", "quiet", 6},        // a word that is a prefix of name ends at its separator
    {"mem mem_encrypt=on", "mem_encrypt=on", 5},
    {"no\tnokaslr", "nokaslr", 4},
    {"quiet\x01" "x", "quiet", 1},     // a control byte ends the word
    {"quiet\xa0", "quiet", 0},         // 0xa0 is not a separator
    {"", "quiet", 0},
    {"a b", "", 0},
    {"Quiet", "quiet", 0},
};

TEST_F(CmdlineScan, FlagPositionTable)
{
    for (unsigned offset : {0u, 7u}) {
        for (const FlagCase &c : kFlagCases) {
            SCOPED_TRACE(std::string("line \"") + c.line + "\" name \"" + c.name + "\" offset " +
                         std::to_string(offset));
            EXPECT_EQ(cmdline_flag_position_at(place(c.line, offset), c.name), c.position);
        }
    }
}

// A command line with no NUL inside the window: the scan reads up to the
// window's end, 0x10000 bytes past the 16-byte-aligned base, and not one
// byte further (the guard page behind the window would fault) or before the
// line (the fake maps nothing there).
TEST_F(CmdlineScan, UnterminatedLineStopsAtWindowEnd)
{
    GuardedBuffer window(0x10000);
    constexpr u64 kWindowBase = 0x7f0000;
    for (unsigned offset : {0u, 1u, 15u}) {
        SCOPED_TRACE("offset " + std::to_string(offset));
        u8 *line = window.data() + offset;
        unsigned len = 0x10000 - offset;
        fake_phys_reset();
        fake_phys_map(kWindowBase + offset, line, len);
        u64 addr = kWindowBase + offset;

        // "v=" followed by a value that runs to the window's end.
        memset(line, 'a', len);
        line[0] = 'v';
        line[1] = '=';
        char buf[16];
        EXPECT_EQ(cmdline_option_value_at(addr, "v", buf, sizeof buf), (int)len - 2);
        EXPECT_EQ(std::string(buf), std::string(15, 'a'));

        // A flag that would match if the window went on: the last byte of
        // the window is the end of "flag", but no separator or NUL follows.
        memset(line, ' ', len);
        memcpy(line + len - 4, "flag", 4);
        EXPECT_EQ(cmdline_flag_position_at(addr, "flag"), 0);
        // The same flag one byte earlier ends at a separator.
        memset(line, ' ', len);
        memcpy(line + len - 5, "flag", 4);
        EXPECT_EQ(cmdline_flag_position_at(addr, "flag"), (int)len - 4);

        // Separators only, and a word that never ends.
        memset(line, '\t', len);
        EXPECT_EQ(cmdline_option_value_at(addr, "v", buf, sizeof buf), -1);
        EXPECT_EQ(cmdline_flag_position_at(addr, "v"), 0);
        memset(line, 'v', len);
        EXPECT_EQ(cmdline_option_value_at(addr, "v", buf, sizeof buf), -1);
        EXPECT_EQ(cmdline_flag_position_at(addr, "v"), 0);
    }
}

TEST_F(CmdlineScan, ZeroPageCommandLine)
{
    boot_params bp{};
    boot_params *saved = current_boot_params;
    current_boot_params = &bp;

    bp.hdr.cmd_line_ptr = 0x1234;
    bp.ext_cmd_line_ptr = 0x5;
    EXPECT_EQ(cmdline_address(), 0x500001234ull);

    bp.ext_cmd_line_ptr = 0;
    bp.hdr.cmd_line_ptr = (u32)place("nokaslr mem_encrypt=on", 2);
    char buf[8];
    EXPECT_EQ(cmdline_option_value("mem_encrypt", buf, sizeof buf), 2);
    EXPECT_STREQ(buf, "on");
    EXPECT_EQ(cmdline_flag_position("nokaslr"), 1);

    bp.hdr.cmd_line_ptr = 0;
    EXPECT_EQ(cmdline_option_value("mem_encrypt", buf, sizeof buf), -1);
    EXPECT_EQ(cmdline_flag_position("nokaslr"), -1);

    current_boot_params = saved;
}

TEST_F(CmdlineScan, LineTheProcessorCannotReachIsNone)
{
    boot_params bp{};
    boot_params *saved = current_boot_params;
    current_boot_params = &bp;
    fake_cpu_reset();
    fake_cpu().set_cpuid(0x80000000, 0, 0x80000008, 0, 0, 0);
    fake_cpu().set_cpuid(0x80000008, 0, 40, 0, 0, 0); // 40 physical-address bits

    // The whole scan window, from the address rounded down to 16 bytes,
    // must lie below 2^40. Only the 16 bytes below 2^40 are mapped (a line
    // with no NUL): any other read fails the test.
    char top[16];
    memset(top, 'a', sizeof top);
    fake_phys_map(0xfffffffff0ull, top, sizeof top);
    const struct {
        u32 high, low;
        u64 want;
    } cases[] = {
        {0x000000ff, 0xffff0000, 0xffffff0000ull}, // the last window below 2^40
        {0x000000ff, 0xffff000f, 0xffffff000full}, // the same window
        {0x000000ff, 0xffff0010, 0},               // a window 16 bytes past 2^40
        {0x000000ff, 0xfffffff0, 0},               // 16 bytes below 2^40, no NUL
        {0x00000100, 0x00000000, 0},               // 2^40
        {0x00010000, 0x07700000, 0},               // above 48 bits
        {0x41414141, 0x41414141, 0},               // non-canonical
    };
    for (const auto &c : cases) {
        bp.ext_cmd_line_ptr = c.high;
        bp.hdr.cmd_line_ptr = c.low;
        EXPECT_EQ(cmdline_address(), c.want) << std::hex << c.high << ':' << c.low;
        if (!c.want) {
            char buf[8];
            EXPECT_EQ(cmdline_option_value("mem", buf, sizeof buf), -1);
            EXPECT_EQ(cmdline_flag_position("nokaslr"), -1);
        }
    }

    fake_cpu_reset();
    current_boot_params = saved;
}

} // namespace
