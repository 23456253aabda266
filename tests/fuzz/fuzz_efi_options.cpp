// The UEFI stub's option words on the command line ("efi=", "nokaslr",
// "quiet", "loglevel=", "mem_encrypt=", "video=efifb:..." and the rest), as
// efi_parse_cmdline_options reads them from a pool copy of at most 2047
// characters.
//
// Input: the command line (NUL-terminated by the target).
#include <cstring>

#include "efi_console.h"
#include "efi_graphics.h"
#include "efi_options.h"
#include "fake_efi.h"
#include "fuzz_support.h"

FUZZ_TARGET(0, 4096, nullptr)
{
    std::vector<char> line(data, data + size);
    line.push_back(0);
    FakeEfi efi(true);
    stub_opt_nokaslr = stub_opt_noinitrd = stub_opt_nochunk = false;
    stub_opt_nosoftreserve = stub_opt_disable_pci_dma = false;
    stub_opt_mem_encrypt = 0;
    stub_loglevel = 7;
    std::memset(&video_request, 0, sizeof(video_request));
    efi_status_t s = efi_parse_cmdline_options(line.data());
    FUZZ_CHECK(s == EFI_SUCCESS, "status 0x%llx", (unsigned long long)s);
    FUZZ_CHECK(stub_opt_mem_encrypt >= -1 && stub_opt_mem_encrypt <= 1, "mem_encrypt %d", stub_opt_mem_encrypt);
    FUZZ_CHECK(efi.live_pool_blocks() == 0, "the pool copy was not freed");
    return 0;
}
