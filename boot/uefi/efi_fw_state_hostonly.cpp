// Host-test definitions of the firmware-call state that the image defines in
// fw32_thunk.S next to the thunk.

#include "efi_call.h"

struct fw32_state fw32_saved_state;
u8 fw_native64 = 1;
