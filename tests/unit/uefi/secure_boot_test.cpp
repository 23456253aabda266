// The Secure Boot state from the three variables.

#include "efi_console.h"
#include "efi_secure_boot.h"
#include "uefi_fixture.h"

namespace {

// Loads Secure Boot variables into a fake firmware store and checks both the state number and the
// console text that efi_secure_boot_state() produces. Rows describe variables as VarSpec values,
// and put() stores those marked present. The outcomes are 1 with the error text, 2 with no output
// and 3 with the enabled text.
const char ERROR_MSG[] = "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\r\n";
const char ENABLED_MSG[] = "EFI stub: UEFI Secure Boot is enabled.\r\n";

struct VarSpec {
    bool present = false;
    std::vector<u8> data;
    u32 attributes = 0x6; // boot-service and runtime access, volatile
    efi_status_t get_status = EFI_SUCCESS;
};

VarSpec var(std::vector<u8> data, u32 attributes = 0x6)
{
    VarSpec v;
    v.present = true;
    v.data = std::move(data);
    v.attributes = attributes;
    return v;
}
// The variable exists and holds a 1, so a result other than "on" can come only from the read
// status.
VarSpec failing(efi_status_t s)
{
    VarSpec v = var({1});
    v.get_status = s;
    return v;
}

class SecureBoot : public ::testing::TestWithParam<bool> {
protected:
    FakeEfi efi{GetParam()};
    void SetUp() override { stub_loglevel = 7; }
    void put(const char16_t *name, const u8 *guid, const VarSpec &v)
    {
        if (!v.present)
            return;
        efi.set_var(name, guid, v.attributes, v.data);
        // The status is attached to the stored entry, so set_var() has to come first.
        efi.find_var(name, guid)->get_status = v.get_status;
    }
};

TEST_P(SecureBoot, StateFromTheVariables)
{
    // Zero is off, but SecureBoot 2 still counts as on. SetupMode must be 1 to give state 2, and
    // MokSBStateRT does so only as a single byte 1 without the extra attribute bit in 0x7.
    const struct {
        const char *what;
        VarSpec secure_boot, setup_mode, moksb;
        u8 state;
        const char *output;
    } cases[] = {
        {"no SecureBoot", {}, var({0}), {}, 2, ""},
        {"SecureBoot two bytes", var({1, 0}), var({0}), {}, 1, ERROR_MSG},
        {"SecureBoot unreadable", failing(EFI_DEVICE_ERROR), var({0}), {}, 1, ERROR_MSG},
        {"off", var({0}), var({0}), {}, 2, ""},
        {"on, setup mode", var({1}), var({1}), {}, 2, ""},
        {"on, user mode, no MokSBStateRT", var({1}), var({0}), {}, 3, ENABLED_MSG},
        {"on, no SetupMode", var({1}), {}, {}, 3, ENABLED_MSG},
        {"on, SetupMode unreadable, MokSBStateRT 1 volatile", var({1}), failing(EFI_DEVICE_ERROR), var({1}), 2, ""},
        {"MokSBStateRT 1 non-volatile", var({1}), var({0}), var({1}, 0x7), 3, ENABLED_MSG},
        {"MokSBStateRT 0 volatile", var({1}), var({0}), var({0}), 3, ENABLED_MSG},
        {"MokSBStateRT two bytes", var({1}), var({0}), var({1, 0}), 3, ENABLED_MSG},
        {"SecureBoot 2", var({2}), var({0}), {}, 3, ENABLED_MSG},
        {"SetupMode 2", var({1}), var({2}), {}, 3, ENABLED_MSG},
    };
    for (auto &c : cases) {
        // One fixture serves all rows, so a variable left from the previous row would change the
        // next result.
        efi.vars.clear();
        efi.output.clear();
        put(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID, c.secure_boot);
        put(u"SetupMode", EFI_GLOBAL_VARIABLE_GUID, c.setup_mode);
        put(u"MokSBStateRT", MOK_VARIABLE_GUID, c.moksb);
        EXPECT_EQ(efi_secure_boot_state(), c.state) << c.what;
        EXPECT_EQ(efi.console_text(), c.output) << c.what;
    }
}

TEST_P(SecureBoot, VariablesUnderTheWrongVendorDoNotCount)
{
    efi.set_var(u"SecureBoot", MOK_VARIABLE_GUID, 6, {1});
    EXPECT_EQ(efi_secure_boot_state(), 2);
    efi.set_var(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID, 6, {1});
    efi.set_var(u"MokSBStateRT", EFI_GLOBAL_VARIABLE_GUID, 6, {1});
    EXPECT_EQ(efi_secure_boot_state(), 3);
    // The log spans both calls: the first stops after SecureBoot, the second goes on to the other
    // two.
    EXPECT_EQ(efi.get_var_log, std::vector<std::u16string>({u"SecureBoot", u"SecureBoot", u"SetupMode",
                                                             u"MokSBStateRT"}));
}

INSTANTIATE_BOTH_LAYOUTS(SecureBoot);

} // namespace
