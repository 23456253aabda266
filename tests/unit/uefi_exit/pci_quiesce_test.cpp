// PCI bus-master quiesce: which devices lose their drivers, which bridges
// stop mastering, and that it runs before the final map only when asked.

#include <memory>

#include "boot_params.h"
#include "efi_console.h"
#include "efi_exit_boot.h"
#include "efi_options.h"
#include "fw_hooks.h"
#include "unaccepted_memory.h"
#include "../uefi/uefi_fixture.h"

namespace {

// Runs the bus-master shutdown against fake PCI handles in both firmware layouts, which the bool
// parameter selects. A test adds devices, may script failures into the fakes, calls
// efi_pci_quiesce_dma() and then reads back the disconnect list, each device's config writes, the
// console text and the count of live pool blocks. The last test goes through exit_boot() instead
// and compares the order of the boot-service calls. efi has to be declared before hooks, which is
// constructed from it.
class PciQuiesce : public ::testing::TestWithParam<bool> {
protected:
    FakeEfi efi{GetParam()};
    FwHooks hooks{efi};
    void SetUp() override
    {
        stub_loglevel = 7;
        stub_opt_disable_pci_dma = false;
        unaccepted_table = nullptr;
    }
    // A failed ASSERT leaves a test early, so the option is cleared here rather than at the end of
    // the test that sets it.
    void TearDown() override { stub_opt_disable_pci_dma = false; }
};

TEST_P(PciQuiesce, DisconnectsDevicesOffBusZeroExceptVgaAndStopsBridges)
{
    PciDev &nic = hooks.add_pci(2, 0x0200);
    PciDev &vga = hooks.add_pci(1, 0x0300);
    // Class 0x0380 shares the base class of the VGA device yet is disconnected, so the exception
    // is for the full class 0x0300.
    PciDev &display = hooks.add_pci(1, 0x0380);
    PciDev &bridge0 = hooks.add_pci(0, 0x0604, 0x0107);
    PciDev &bridge_idle = hooks.add_pci(0, 0x0604, 0x0003);
    PciDev &host = hooks.add_pci(0, 0x0600, 0x0007);
    // Bus mastering is on here too, but class 0x0607 does not count as a bridge to stop: it is
    // disconnected and gets no config write.
    PciDev &cardbus = hooks.add_pci(3, 0x0607, 0x0007);
    PciDev &nic0 = hooks.add_pci(0, 0x0200, 0x0007);
    PciDev &bad_loc = hooks.add_pci(4, 0x0200);
    bad_loc.location_status = EFI_DEVICE_ERROR;
    PciDev &bad_class = hooks.add_pci(4, 0x0200);
    bad_class.read_status[0x0a] = EFI_DEVICE_ERROR;
    // A handle whose protocol interface is null is passed over in both passes.
    efi.add_protocol(efi.new_handle(), EFI_PCI_IO_PROTOCOL_GUID, 0);

    efi_pci_quiesce_dma();

    const std::vector<u64> want = {nic.handle, display.handle, cardbus.handle};
    EXPECT_EQ(hooks.disconnects, want);
    ASSERT_EQ(bridge0.writes.size(), 1u);
    // Offset 4 is the command register and bit 2 is bus master enable, so 0x0107 becomes 0x0103
    // and the other bits survive. bridge_idle holds 0x0003, where that bit is already clear, and
    // is not written.
    EXPECT_EQ(bridge0.writes[0], std::make_pair(4u, (u16)0x0103));
    for (PciDev *d : {&nic, &vga, &display, &bridge_idle, &host, &cardbus, &nic0, &bad_loc, &bad_class})
        EXPECT_TRUE(d->writes.empty());
    EXPECT_TRUE(efi.output.empty());
    EXPECT_EQ(efi.live_pool_blocks(), 0u);
    (void)vga;
}

TEST_P(PciQuiesce, FailedWriteIsReportedAndTheNextBridgeStillHandled)
{
    PciDev &a = hooks.add_pci(0, 0x0604, 0x0004);
    a.write_status = EFI_DEVICE_ERROR;
    PciDev &b = hooks.add_pci(1, 0x0604, 0x0006);
    efi_pci_quiesce_dma();
    EXPECT_EQ(efi.console_text(), "EFI stub: ERROR: Failed to disable PCI busmastering\r\n");
    ASSERT_EQ(b.writes.size(), 1u);
    EXPECT_EQ(b.writes[0].second, 0x0002u);
}

TEST_P(PciQuiesce, HandleLookupOutcomes)
{
    struct {
        std::deque<efi_status_t> script;
        std::deque<efi_status_t> pool;
        const char *message;
    } cases[] = {
        {{EFI_NOT_FOUND}, {}, ""},
        {{EFI_DEVICE_ERROR}, {}, "EFI stub: ERROR: Failed to locate PCI I/O handles'\r\n"},
        {{}, {EFI_OUT_OF_RESOURCES}, "EFI stub: ERROR: Failed to allocate memory for 'pci_handle'\r\n"},
    };
    hooks.add_pci(2, 0x0200);
    for (auto &c : cases) {
        efi.output.clear();
        efi.locate_handle_script = c.script;
        efi.pool_script = c.pool;
        efi_pci_quiesce_dma();
        EXPECT_EQ(efi.console_text(), c.message);
        EXPECT_TRUE(hooks.disconnects.empty());
        EXPECT_EQ(efi.live_pool_blocks(), 0u);
    }
    // Without any PCI I/O handle the fake answers EFI_NOT_FOUND by itself.
}

TEST_P(PciQuiesce, SecondLookupFailureFreesTheBuffer)
{
    hooks.add_pci(2, 0x0200);
    // The second lookup comes after the buffer was allocated, so this error path has something to
    // free.
    efi.locate_handle_script = {EFI_SUCCESS, EFI_DEVICE_ERROR};
    efi_pci_quiesce_dma();
    EXPECT_EQ(efi.console_text(), "EFI stub: ERROR: Failed to locate PCI I/O handles'\r\n");
    EXPECT_EQ(efi.live_pool_blocks(), 0u);
    EXPECT_TRUE(hooks.disconnects.empty());
}

TEST_P(PciQuiesce, RunsBeforeTheFinalMapOnlyWhenAsked)
{
    PciDev &nic = hooks.add_pci(2, 0x0200);
    efi.add_desc(EFI_CONVENTIONAL_MEMORY, 0x100000, 0x100);
    std::unique_ptr<boot_params> bp(new boot_params());

    ASSERT_EQ(exit_boot(bp.get(), 1), EFI_SUCCESS);
    EXPECT_TRUE(hooks.disconnects.empty());

    hooks.trace.clear();
    stub_opt_disable_pci_dma = true;
    ASSERT_EQ(exit_boot(bp.get(), 1), EFI_SUCCESS);
    // The map is read again after the disconnect, because ExitBootServices needs the key of the
    // current map and stopping drivers can change it.
    const std::vector<std::string> want = {"GetMemoryMap", "GetMemoryMap", "LocateHandle", "LocateHandle",
                                           "DisconnectController:" + std::to_string(nic.handle),
                                           "GetMemoryMap", "GetMemoryMap", "ExitBootServices"};
    EXPECT_EQ(hooks.trace, want);
}

INSTANTIATE_BOTH_LAYOUTS(PciQuiesce);

} // namespace
