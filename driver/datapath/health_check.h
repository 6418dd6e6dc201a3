// The health check of the variants that do not restart by themselves: before every send and
// after every interrupt, CSR0 tells whether the transmitter or the receiver has stopped.
// Both tests run on every send call and every deferred interrupt, so they are compiled into
// the send path and the deferred handler instead of being called.
#ifndef VRNIC_DRIVER_DATAPATH_HEALTH_CHECK_H
#define VRNIC_DRIVER_DATAPATH_HEALTH_CHECK_H

#include <ndis.h>

#include "tarvo.h"
#include "tarvo_hw.h"

// TarvoIsHealthChecked: whether the controller variant is checked for a stopped
// transmitter or receiver, before every send and after every interrupt (the variants that
// do not restart by themselves).
// Runs at any level.
static inline BOOLEAN TarvoIsHealthChecked(UCHAR Variant) {
  return Variant == TARVO_VARIANT_NONE || Variant == TARVO_VARIANT_1 ||
                 Variant == TARVO_VARIANT_2 || Variant == TARVO_VARIANT_4 ||
                 Variant == TARVO_VARIANT_7
             ? TRUE
             : FALSE;
}

// TarvoNeedsRestart: whether a controller of a health-checked variant whose CSR0 reads
// Csr0 has stopped and must be restarted: its transmitter or receiver is off. A controller
// that was told to initialize and start (INIT and STRT set, not stopped) with both still off
// is loading its initialization block, as it does for a while after every start, and runs as
// soon as it has; restarting it then would only throw away the frames queued meanwhile.
// Runs at any level.
static inline BOOLEAN TarvoNeedsRestart(USHORT Csr0) {
  if ((Csr0 & CSR0_HEALTHY) == CSR0_HEALTHY) {
    return FALSE;
  }
  USHORT running = static_cast<USHORT>(CSR0_TXON | CSR0_RXON);
  USHORT started = static_cast<USHORT>(CSR0_INIT | CSR0_STRT);
  BOOLEAN starting = (Csr0 & (started | running | CSR0_STOP)) == started ? TRUE : FALSE;
  return starting ? FALSE : TRUE;
}

#endif  // VRNIC_DRIVER_DATAPATH_HEALTH_CHECK_H
