# Loadable modules: vmk_module() builds one module file (<name>.ko) from C++
# sources.
#
#   vmk_module(NAME <name>
#              SOURCES <file>...
#              [MODINFO "<key>=<value>"...]
#              [EXPORTS <symbol>...]
#              [DEPENDS "<module>,<module>"]
#              [INCLUDE_DIRECTORIES <dir>...])
#
# NAME      the module's name: the `name` key of .modinfo, the name in the
#           module record and the file name <name>.ko (in the calling
#           directory's build directory).
# SOURCES   the module's C++ sources. They are compiled freestanding for the
#           kernel code model (-mcmodel=kernel, no PIC), with the entry hook
#           (call __fentry__, recorded in __mcount_loc), 16-byte NOP pads
#           before every function (__patchable_function_entries), ENDBR64
#           landing pads, return and indirect-call thunks, and the stack
#           guard at %gs:40 (-fstack-protector-strong). KOVRA_MODULE=1 is
#           defined and host/include is on the include path: include
#           "kovra_host_records.h" for the host's records, the imported
#           services and the module-side helpers (KOVRA_MODULE_INIT,
#           KOVRA_MODULE_EXIT, KOVRA_MODULE_PARAM_INT, __init, __exit,
#           this_cpu_ptr, set_bit/clear_bit with .smp_locks entries,
#           netif_tx_stop_queue/netif_tx_start_queue,
#           kovra_dyndbg_site_enabled for __jump_table sites). Write
#           `static inline` for helpers in headers (no COMDAT groups).
#           Every undefined symbol must be a host export listed in
#           host/include/kovra_exports.def or another module's export listed
#           in host/include/kovra_module_exports.def; the build fails
#           otherwise.
# MODINFO   strings placed first in .modinfo, in the order given: alias,
#           description, author, parm, parmtype, ... The build appends
#           srcversion, depends, retpoline=Y, intree=Y, name and vermagic.
# EXPORTS   symbols of this module to export through __ksymtab/__kcrctab
#           (each must be listed for this module in kovra_module_exports.def).
# DEPENDS   the `depends` value; optional. The build computes the set of
#           modules whose exports this module imports and fails when a given
#           value names a different set; without DEPENDS the computed list is
#           used (in the order of first import).
# INCLUDE_DIRECTORIES  more include directories for the sources.
#
# Results:
#   target module_<name>    builds the file; part of ALL.
#   property MODULE_FILE    on that target: the file's full path, e.g.
#       $<TARGET_PROPERTY:module_dummy,MODULE_FILE> in a test's compile
#       definitions (add_dependencies(<test> module_dummy) as well).
#   global property VMK_MODULE_FILES   every module file of the build;
#       tests/modules runs the module checker and the kmod cross-check on each.
# Every file is checked by the module checker (vmk_modcheck) right after it
# is made; a failed check fails the build.

set(VMK_MODULE_COMPILE_FLAGS
  -ffreestanding -fno-builtin -nostdinc++
  -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit
  -fno-asynchronous-unwind-tables -fno-unwind-tables
  -mcmodel=kernel -fno-pic -fno-pie
  -mno-red-zone -mgeneral-regs-only -mno-sse -mno-mmx -mno-80387
  -pg -mfentry -mrecord-mcount
  -fpatchable-function-entry=16,16 -falign-functions=16
  -fcf-protection=branch
  -mindirect-branch=thunk-extern -mindirect-branch-register
  -mfunction-return=thunk-extern -fno-jump-tables
  -fstack-protector-strong -mstack-protector-guard=tls
  -mstack-protector-guard-reg=gs -mstack-protector-guard-offset=40
  -fno-common -fno-strict-aliasing -fno-delete-null-pointer-checks
  -ffunction-sections -fdata-sections -fno-tree-loop-distribute-patterns
  -fno-reorder-blocks-and-partition
  -O2 -g0
  -Wall -Wextra -Wno-unused-parameter)

find_program(VMK_MODULE_LD NAMES ld ld.bfd REQUIRED)
set(VMK_MODULE_LDS ${CMAKE_SOURCE_DIR}/tools/modules/module.lds)
set_property(GLOBAL PROPERTY VMK_MODULE_FILES "")

function(vmk_module)
  cmake_parse_arguments(M "" "NAME;DEPENDS" "SOURCES;MODINFO;EXPORTS;INCLUDE_DIRECTORIES" ${ARGN})
  if(NOT M_NAME OR NOT M_SOURCES)
    message(FATAL_ERROR "vmk_module: NAME and SOURCES are required")
  endif()
  set(objs module_${M_NAME}_objs)
  add_library(${objs} OBJECT ${M_SOURCES})
  target_compile_options(${objs} PRIVATE ${VMK_MODULE_COMPILE_FLAGS})
  target_compile_definitions(${objs} PRIVATE KOVRA_MODULE=1)
  target_include_directories(${objs} PRIVATE ${CMAKE_SOURCE_DIR}/host/include ${M_INCLUDE_DIRECTORIES})
  set_target_properties(${objs} PROPERTIES POSITION_INDEPENDENT_CODE OFF)

  set(merged ${CMAKE_CURRENT_BINARY_DIR}/${M_NAME}.merged.o)
  set(ko ${CMAKE_CURRENT_BINARY_DIR}/${M_NAME}.ko)
  set(args --name ${M_NAME} --input ${merged} --output ${ko})
  foreach(mi IN LISTS M_MODINFO)
    list(APPEND args --modinfo "${mi}")
  endforeach()
  foreach(e IN LISTS M_EXPORTS)
    list(APPEND args --export ${e})
  endforeach()
  if(DEFINED M_DEPENDS)
    list(APPEND args --depends "${M_DEPENDS}")
  endif()
  foreach(src IN LISTS M_SOURCES)
    get_filename_component(abs ${src} ABSOLUTE)
    list(APPEND args --source ${abs})
  endforeach()
  add_custom_command(OUTPUT ${ko}
    COMMAND ${VMK_MODULE_LD} -r -T ${VMK_MODULE_LDS} -o ${merged} $<TARGET_OBJECTS:${objs}>
    COMMAND $<TARGET_FILE:vmk_modbuild> ${args}
    COMMAND $<TARGET_FILE:vmk_modcheck> ${ko}
    DEPENDS ${objs} $<TARGET_OBJECTS:${objs}> vmk_modbuild vmk_modcheck ${VMK_MODULE_LDS}
    COMMENT "Module ${M_NAME}.ko"
    COMMAND_EXPAND_LISTS VERBATIM)
  add_custom_target(module_${M_NAME} ALL DEPENDS ${ko})
  set_target_properties(module_${M_NAME} PROPERTIES MODULE_FILE ${ko} MODULE_NAME ${M_NAME})
  set_property(GLOBAL APPEND PROPERTY VMK_MODULE_FILES ${ko})
  set_property(GLOBAL APPEND PROPERTY VMK_MODULE_TARGETS module_${M_NAME})
endfunction()
