// The steps of the real-mode setup's main sequence.
#pragma once

#include "types.h"

constexpr int CPU_REQUIRED_LEVEL = 64;
int cpu_level_and_flags(int *level, int *required_level, u32 **missing);
int cpu_requirements_check();
extern u32 missing_words[];

void memory_map_collect();
void disk_edd_collect();
void video_select();

u32 a20_wrap_test(u32 passes);
int kbc_drain();
int a20_gate_open();
BOOT_NORETURN void protected_mode_enter();
// 16-bit code that turns on protection and continues at entry in 32-bit
// mode with the zero page's linear address in ESI.
BOOT_C BOOT_NORETURN void pm_switch_jump(u32 entry, u32 zero_page);

BOOT_C BOOT_NORETURN void setup_main();
