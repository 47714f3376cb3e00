#ifndef QMBASE_QM_CODEC_H
#define QMBASE_QM_CODEC_H

// Standard base64 (RFC 4648, section 4), RC4 with a caller-held state, two
// one-call combinations of RC4 and base64, and MD5 (RFC 1321).
//
// The cloud services carry their RC4-protected text messages as base64; the
// SCT handshake cookie and the firmware-image check use MD5. Nothing here
// allocates, locks or prints; every state lives with the caller.

#include <stdint.h>

#include "QMBase/qm_export.h"

QM_EXTERN_C_BEGIN

// The standard base64 alphabet "A"-"Z", "a"-"z", "0"-"9", "+", "/"; 64 bytes,
// no terminating NUL. Exported by the plug-in as a data symbol.
QM_EXPORT extern const char base64_code[64];

// Standard base64 of len bytes: 4 * ceil(len / 3) characters and a NUL go to
// out; "=" pads, no line breaks. len of 0 or less gives the empty text.
// Returns 0.
int base64_enc(const unsigned char *in, char *out, int len);

// Decodes the whole groups of four of NUL-terminated base64 text (characters
// after the last whole group are ignored) and writes a NUL after the bytes.
// The last group gives one byte when its third character is "=", two when
// its fourth is, three otherwise. Characters outside the alphabet are not
// rejected; the bytes of a group that holds one are meaningless.
// Returns the number of bytes; -1 when the text holds no whole group or the
// bytes and their NUL do not fit into out_size bytes (out then untouched).
int base64_dec(const char *text, unsigned char *out, int out_size);

// 6-bit value of a base64 character, -1 for any other character.
int base64_index(char c);

typedef struct rc4_state {
  unsigned char S[256];  // the permutation
  unsigned char i;
  unsigned char j;
} rc4_state;

// RC4 (ARCFOUR) key schedule. Returns 0; -1 for a null key or a keylen below
// 1, after which the state holds the identity permutation and i = j = 0.
int rc4_init(rc4_state *state, const unsigned char *key, int keylen);

// XORs len bytes of in with the keystream into out (in and out may be the
// same buffer); nothing for len 0 or less. i and j start from 0 on every
// call while S goes on from where the last call left it: after rc4_init one
// call is standard RC4, a second call does not continue that keystream.
void rc4_crypt(rc4_state *state, const unsigned char *in, unsigned char *out, int len);

// One-shot RC4 over len bytes with a state of its own, keyed by the
// NUL-terminated key text. Returns 0; -1 for a null or empty key (out is
// then untouched).
int rc4_transfer(const char *key, const unsigned char *in, unsigned char *out, int len);

// Size of the work buffers of the two combinations below: the longest text
// they take.
#define QM_RC4B64_MAX 4096

// base64 of the RC4 of the NUL-terminated text under the NUL-terminated key.
// Returns 0; -1 (out untouched) for a text longer than QM_RC4B64_MAX, an
// empty key, or an out_size below 4 * ceil(strlen(text) / 3) + 1.
int rc4base64_encode(const char *text, char *out, int out_size, const char *key);

// Decodes base64 text and removes the RC4 with the NUL-terminated key: the n
// decoded bytes and a NUL go to out. b64 and out may be the same buffer.
// Returns n; -1 (out untouched) when base64_dec refuses the text, it decodes
// to more than QM_RC4B64_MAX bytes, the key is empty or n + 1 bytes do not
// fit into out_size.
int base64rc4_decode(const char *b64, char *out, int out_size, const char *key);

typedef struct md5_state {
  uint32_t count[2];  // message length in bits, low word first
  uint32_t abcd[4];   // chaining words
  uint8_t buf[64];    // partial block
} md5_state;

void Torvane_md5_init(md5_state *state);
// Feeds len bytes (nothing for len 0 or less).
void Torvane_md5_append(md5_state *state, const uint8_t *data, int len);
// Pads, appends the bit length and writes the 16-byte digest.
void Torvane_md5_finish(md5_state *state, uint8_t digest[16]);
// Compresses one 64-byte block into the chaining words.
void Torvane_md5_process(md5_state *state, const uint8_t *block);

// Exchanges the bytes at a and b; returns a.
char *swap_bytes(char *a, char *b);

QM_EXTERN_C_END

#endif
