/*
 * The head of the small boot image that checks the early environment on a
 * real processor (QEMU): the shared check-image head, calling
 * env_check_main with the zero page and null data selectors.
 */
#define CHECK_MAIN env_check_main
#define CHECK_DATA_SELECTOR 0
#include "../../check_image/head.S"
