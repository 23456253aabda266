// The boot command line and the number parsers every boot subsystem uses to
// read its own options.
#pragma once

#include "types.h"

u64 cmdline_address();
int cmdline_option_value_at(u64 cmdline, const char *name, char *buf, int size);
// Callers must compare the result with size before using buf: srat_rsdp passes 19 and parses only
// lengths 1 to 18, since 19 or more means the value was cut short.
int cmdline_option_value(const char *name, char *buf, int size);
int cmdline_flag_position_at(u64 cmdline, const char *name);
int cmdline_flag_position(const char *name);

int parse_u64_strict(const char *s, unsigned base, u64 *out);
// Returns 0 on success; srat_rsdp tests that before it reads *out, which it leaves uninitialised
// beforehand.
int parse_u64_strict_plus(const char *s, unsigned base, u64 *out);
u64 parse_u64_lenient(const char *s, char **end, unsigned base);
s64 parse_s64_lenient(const char *s, char **end, unsigned base);
u64 parse_size(const char *s, char **end);
int parse_decimal_int(const char *s);

char *skip_blanks(const char *s);
bool option_list_has(const char *list, const char *option);
char *next_param(char *args, char **param, char **value);
int take_int_option(char **s, int *out);
char *take_int_list(char *s, int n, int *ints);
