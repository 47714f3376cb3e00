#ifndef CORE_KSTN_INTERNAL_H
#define CORE_KSTN_INTERNAL_H

// Core-internal entries of the kstn module: the UPnP manager's report callback
// and read-only views of the core's state for the components built on top of
// it and for the tests. Nothing here is exported from the plug-in.

#include <stdint.h>

#include "QMBase/qm_export.h"
#include "core/kstn.h"

struct upnpentry;

QM_EXTERN_C_BEGIN

// Called by the UPnP thread with the wanted mapping, the gateway's external
// address and the check result (0..9: the mapping stands; otherwise not).
void upnp_callback_func(const struct upnpentry *entry, const char *external_ip, int result);

// The UPnP bookkeeping behind upnp_callback_func: takes one report and
// returns what the relay link is to be told about UPnP: 1 usable, 0 not
// usable, -1 nothing.
int kstn_upnp_report(int result);

// The core's copy of the KstnInitParam record (clamped, texts terminated).
// It stays valid for the process's life; its contents are those of the last
// kstn_init that got past its running-core check.
const KstnInitParam *kstn_param_copy(void);

// The ports that the running core bound (0 when none).
uint16_t kstn_bound_tcp_port(void);
uint16_t kstn_bound_udp_port(int which);  // which: 1 or 2

QM_EXTERN_C_END

#endif
