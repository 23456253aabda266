// TEMPORARY: stands in for the command-line helpers until they land on
// main; delete then. Only what the ACPI code uses, simplified.
#include <cstring>
#include <string>

#include "boot_params.h"
#include "cmdline.h"
#include "phys.h"

// Finds name=value options on the boot command line and parses numbers strictly. The caller
// fetches the text with cmdline_option_value and may hand it to parse_u64_strict_plus. The last
// occurrence wins, and an absent option gives -1 and an empty buffer.
int cmdline_option_value(const char *name, char *buf, int size)
{
    u64 addr = boot_cmdline_phys(current_boot_params);
    if (!addr)
        return -1;
    std::string line(static_cast<const char *>(phys_to_ptr(addr, 1)));
    std::string want = std::string(name) + "=";
    int found = -1;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (unsigned char)line[i] <= 0x20)
            i++;
        size_t j = i;
        while (j < line.size() && (unsigned char)line[j] > 0x20)
            j++;
        std::string word = line.substr(i, j - i);
        if (word.compare(0, want.size(), want) == 0) {
            std::string v = word.substr(want.size());
            // The full length is returned even when the copy below is cut, so a result of size or
            // more tells the caller that the value did not fit.
            found = (int)v.size();
            if (size > 0) {
                size_t n = std::min(v.size(), (size_t)size - 1);
                memcpy(buf, v.data(), n);
                buf[n] = 0;
            }
        }
        i = j;
    }
    if (found < 0 && size > 0)
        buf[0] = 0;
    return found;
}

int parse_u64_strict_plus(const char *s, unsigned base, u64 *out)
{
    if (*s == '+')
        s++;
    if (base == 16 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
        s += 2;
    u64 v = 0;
    int digits = 0;
    for (;; s++, digits++) {
        int d;
        if (*s >= '0' && *s <= '9')
            d = *s - '0';
        else if (*s >= 'a' && *s <= 'f')
            d = *s - 'a' + 10;
        else if (*s >= 'A' && *s <= 'F')
            d = *s - 'A' + 10;
        else
            break;
        if (d >= (int)base)
            break;
        // Tests before multiplying, since v * base + d would wrap silently. In base 16 a
        // seventeenth significant digit is refused here.
        if (v > (~0ull - d) / base)
            return -34;
        v = v * base + d;
    }
    // At least one digit is required, and one newline at the very end is tolerated.
    if (!digits || !(*s == 0 || (*s == '\n' && s[1] == 0)))
        return -22;
    *out = v;
    return 0;
}
