// The image's load options as the firmware hands them over: the
// EFI_LOAD_OPTION unwrap, the UTF-16 to UTF-8 conversion into the boot
// command line (at most 2047 bytes), and the "initrd=" items of the options
// as the initrd loader finds them (here with no file system, so no file
// loads).
//
// Input: layout byte (bit 0: 32-bit firmware), then the options bytes
// exactly as the LOADED_IMAGE protocol holds them (LoadOptionsSize is their
// length).
#include <cstring>

#include "efi_initrd.h"
#include "efi_load_options.h"
#include "fake_efi.h"
#include "fuzz_support.h"

FUZZ_TARGET(1, 8192, nullptr)
{
    const bool native = !(data[0] & 1);
    std::vector<u8> options(data + 1, data + size);

    FakeEfi efi(native);
    load_option_warned_descriptor = load_option_warned_workaround = false;

    // The unwrap on its own, over a firmware copy of exactly the options.
    if (!options.empty()) {
        const u64 opt = efi.alloc_fw(options.size());
        std::memcpy(efi.bytes(opt, options.size()), options.data(), options.size());
        u64 a = opt;
        u32 n = (u32)options.size();
        efi_load_option_unwrap(&a, &n);
        FUZZ_CHECK((a == opt && n == options.size()) ||
                       (a == 0 && n == 0) ||
                       (a > opt && a - opt <= options.size() && n <= options.size() - (a - opt)),
                   "unwrapped to +0x%llx, %u bytes of %zu", (unsigned long long)(a - opt), n, options.size());
    }

    const u64 li = efi.add_loaded_image(options);
    int len = -1;
    const u64 cmd = efi_load_options_to_cmdline(li, &len);
    FUZZ_CHECK(cmd != 0, "no command line");
    FUZZ_CHECK(len >= 1 && len <= 2048, "command-line size %d", len);
    const FakeEfi::PoolBlock *b = efi.pool_block(cmd);
    FUZZ_CHECK(b && b->size >= (u64)len, "command line outside its pool block");
    const char *text = reinterpret_cast<const char *>(efi.bytes(cmd, len));
    // A lone high surrogate at the end is counted as a replacement
    // character but not written, so the text may end before len - 1.
    FUZZ_CHECK(strnlen(text, len) < (size_t)len, "command line not terminated");

    // The "initrd=" items: with no file system on the image's device every
    // named file fails to open and nothing is loaded.
    u64 addr = 0, got = 0;
    efi_load_option_files(li, u"initrd=", 14, ~0ull, ~0ull, &addr, &got);
    FUZZ_CHECK(got == 0, "loaded %llu bytes with no file system", (unsigned long long)got);
    return 0;
}
