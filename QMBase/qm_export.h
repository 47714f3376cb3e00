#ifndef QMBASE_QM_EXPORT_H
#define QMBASE_QM_EXPORT_H

// Entries that a host, an embedding application or a peer looks up by name
// are marked QM_EXPORT; everything else is hidden by the build.
#define QM_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
#define QM_EXTERN_C_BEGIN extern "C" {
#define QM_EXTERN_C_END }
#else
#define QM_EXTERN_C_BEGIN
#define QM_EXTERN_C_END
#endif

#endif
