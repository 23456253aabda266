/*
 * Keeps one FakeServices object that the tests and the replaced functions share. A test sets
 * results and hooks on it beforehand; each function then logs its own name before anything else,
 * so the call stays on record even if a hook or callback throws. A reset assigns a fresh object,
 * which empties the log and restores the header's defaults, so hooks must be set after it.
 */
#include "fake_services.h"

#include "acpi.h"
#include "boot_idt.h"
#include "efi_facts.h"
#include "kaslr.h"
#include "payload.h"
#include "unaccepted_memory.h"

static FakeServices g_services;

FakeServices &fake_services() { return g_services; }
void fake_services_reset() { g_services = FakeServices{}; }

void kaslr_place(u64 input, u64 input_size, u64 *output, u64 output_size, u64 *virtual_base)
{
    g_services.calls.push_back("kaslr_place");
    g_services.place_input = input;
    g_services.place_input_size = input_size;
    g_services.place_output_in = *output;
    g_services.place_size = output_size;
    g_services.place_virt_in = *virtual_base;
    if (g_services.on_place)
        g_services.on_place(output, virtual_base);
}

u64 rsdp_locate()
{
    g_services.calls.push_back("rsdp_locate");
    return g_services.rsdp;
}

bool unaccepted_table_find()
{
    g_services.calls.push_back("unaccepted_table_find");
    return g_services.unaccepted_table;
}

void unaccepted_accept_range(u64 start, u64 end)
{
    g_services.calls.push_back("unaccepted_accept_range");
    g_services.accept_start = start;
    g_services.accept_end = end;
}

u64 decompress_and_load(u8 *output, u64 virt, decompress_error_fn error)
{
    g_services.calls.push_back("decompress_and_load");
    g_services.load_output = reinterpret_cast<uptr>(output);
    g_services.load_virt = virt;
    g_services.load_error_fn = error;
    // ~0 is returned only if the callback comes back; a callback that throws leaves from here.
    if (g_services.load_error) {
        error(g_services.load_error);
        return ~u64(0);
    }
    return g_services.load_offset;
}

void idt_drop()
{
    g_services.calls.push_back("idt_drop");
}
