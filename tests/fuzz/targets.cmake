# The fuzz targets: each is fuzz_<name>.cpp in this directory, seeded from
# corpus/<name> (and, for some, from files the main build makes).
set(VMK_FUZZ_TARGETS
  cmdline
  placement
  acpi
  efi_load_options
  efi_options
  tpm_log
  stub_format
  efi_memmap
  module
  ns5937_rx
  env
)
