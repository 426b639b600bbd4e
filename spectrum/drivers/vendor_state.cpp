/*
 * Defines the process-wide vendor searches and the mutex guarding them.
 */
#include "spectrum/drivers/vendor_state.h"

namespace tess::spectrum {

Mutex VENDOR_MUTEX;
VendorSearch HAROGIC_LIB;
VendorSearch BB_LIB;
VendorSearch SM_LIB;

}  // namespace tess::spectrum
