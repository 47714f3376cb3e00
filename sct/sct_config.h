#ifndef SCT_SCT_CONFIG_H
#define SCT_SCT_CONFIG_H

// Build-time values of the transport that a deliverable may change without
// touching the code.

// Slots of a socket's loss FIFO (one slot stays free, so it holds one number
// less). The reduced deliverable builds with a smaller FIFO, which also makes
// every socket record smaller.
#ifndef SCT_LOSS_FIFO_SLOTS
#define SCT_LOSS_FIFO_SLOTS 7000
#endif

#endif
