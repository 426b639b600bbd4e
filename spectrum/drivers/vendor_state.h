// The process-wide vendor library searches (internal to the drivers).
#pragma once

#include "core/thread_annotations.h"
#include "spectrum/drivers/vendor_lib.h"

namespace tess::spectrum {

extern Mutex VENDOR_MUTEX;
extern VendorSearch HAROGIC_LIB GUARDED_BY(VENDOR_MUTEX);
extern VendorSearch BB_LIB GUARDED_BY(VENDOR_MUTEX);
extern VendorSearch SM_LIB GUARDED_BY(VENDOR_MUTEX);

}  // namespace tess::spectrum
