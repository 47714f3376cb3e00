#ifndef ADAPTER_G711_H
#define ADAPTER_G711_H

// G.711 codec of the host adapter: a codec state that names the law,
// conversion between A-law and mu-law codes by table, and encoding and
// decoding between G.711 codes and signed 16-bit linear samples.
//
// Codes are the bytes as G.711 transmits them (A-law with its even bits
// inverted, mu-law with all bits inverted). The functions keep no global
// state and take no lock; any thread may call them. The plug-in exports
// all of them.

#include <stdint.h>

#include "QMBase/qm_export.h"

QM_EXTERN_C_BEGIN

// Stores `law` in `state` and returns it; with a null `state` allocates a new
// 4-byte state with malloc first (null when that fails). A non-zero law
// selects mu-law, 0 selects A-law; the adapter uses 2.
QM_EXPORT int32_t *qx_g711_init(int32_t *state, int32_t law);

// Frees a state with free (so a state passed to qx_g711_init must come from
// malloc). Returns 0.
QM_EXPORT int qx_g711_release(int32_t *state);

// Converts len codes from `in` to `out`: mu-law to A-law when the state is
// non-zero, A-law to mu-law when it is 0. `in` and `out` may be the same
// buffer. Returns the number of bytes written: len, or 0 when len is 0 or
// less or a pointer is null (then nothing is written).
QM_EXPORT int qx_g711_transcode(const int32_t *state, unsigned char *out, const unsigned char *in,
                                int len);

// Expands len codes (mu-law when the state is non-zero, else A-law) into len
// samples. Returns len, or 0 when len is 0 or less or a pointer is null.
QM_EXPORT int qx_g711_decode(const int32_t *state, int16_t *samples_out, const unsigned char *in,
                             int len);

// Compresses len samples into len codes (mu-law when the state is non-zero,
// else A-law). Returns len, or 0 when len is 0 or less or a pointer is null.
QM_EXPORT int qx_g711_encode(const int32_t *state, unsigned char *out, const int16_t *samples,
                             int len);

// The mu-law code for an A-law code, and the A-law code for a mu-law code.
QM_EXPORT unsigned char qx_alaw_to_ulaw(unsigned char code);
QM_EXPORT unsigned char qx_ulaw_to_alaw(unsigned char code);

QM_EXTERN_C_END

#endif
