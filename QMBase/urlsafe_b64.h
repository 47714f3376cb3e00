#ifndef QMBASE_URLSAFE_B64_H
#define QMBASE_URLSAFE_B64_H

// Base64 with the URL- and file-name-safe alphabet (RFC 4648, section 5):
// an encoder with optional line breaks and a decoder with selectable
// strictness. Both work on caller buffers with explicit lengths, never write
// a terminating NUL, and report a destination that is too small by an error
// code instead of overrunning it (a too small destination is never written).
// Only urlsafe_b64_encode is used inside the library; the plug-in exports the
// decoder and the encoder with flags for embedding applications.
//
// Error codes written to rc_out:
//   0 success
//   1 the destination is too small
//   2 an invalid argument (a null pointer that must not be null, a line
//     length that is not a multiple of 4, a line-length selector above 3);
//     the call then returns 0 and writes nothing
//   3 a character that the chosen flags forbid

#include <stddef.h>

#include "QMBase/qm_export.h"

QM_EXTERN_C_BEGIN

#define URLSAFE_B64_RC_OK 0
#define URLSAFE_B64_RC_INSUFFICIENT_BUFFER 1
#define URLSAFE_B64_RC_INVALID_ARGUMENT 2
#define URLSAFE_B64_RC_DATA_ERROR 3

// Encoder flags: flags & 0x0F selects the line length.
#define URLSAFE_B64_F_LINE_LEN_USE_PARAM 0x0000  // line_len (negative: 64)
#define URLSAFE_B64_F_NO_LINE_BREAKS 0x0001
#define URLSAFE_B64_F_LINE_LEN_64 0x0002
#define URLSAFE_B64_F_LINE_LEN_76 0x0003

// Decoder flags.
#define URLSAFE_B64_F_STOP_ON_UNKNOWN_CHAR 0x0100  // any character not skipped below
#define URLSAFE_B64_F_STOP_ON_WHITESPACE 0x0200    // backspace, tab, vertical tab, space

// "A"-"Z", "a"-"z", "0"-"9", "-", "_" (and a NUL after them).
extern const char b64_chars[65];

// Encoding. Each returns the number of characters the encoding takes when
// dest is null; 0 with code 1 when dest_len is smaller than that; otherwise
// that number, with the characters in dest. Lines break with "\r\n", only
// between groups of four.

// No line breaks; the error code is discarded.
size_t urlsafe_b64_encode(const void *src, size_t src_len, char *dest, size_t dest_len);
// flags & 0x0F chooses the line length (see above); line_len must then be a
// multiple of 4 (0: no breaks). rc_out may be null.
QM_EXPORT size_t urlsafe_b64_encode2(const void *src, size_t src_len, char *dest, size_t dest_len,
                                     unsigned flags, int line_len, int *rc_out);
// The core: line_len 0 means no breaks, otherwise a positive multiple of 4.
size_t urlsafe_b64_encode_(const void *src, size_t src_len, char *dest, size_t dest_len,
                           int line_len, int *rc_out);

// Decoding. Each returns 3 * ceil(src_len / 4) when dest is null; 0 with
// code 1 when dest_size is smaller than that; 0 with code 3 and
// *bad_char_out at the character that the flags forbid; otherwise the number
// of bytes written. "+" and "/" decode as "-" and "_" do; carriage return and
// line feed are always skipped; decoding ends after the first group that
// ends with "=".

// Nothing stops it; the error code is discarded.
QM_EXPORT size_t urlsafe_b64_decode(const char *src, size_t src_len, void *dest, size_t dest_size);
// bad_char_out and rc_out may be null.
QM_EXPORT size_t urlsafe_b64_decode2(const char *src, size_t src_len, void *dest, size_t dest_size,
                                     unsigned flags, const char **bad_char_out, int *rc_out);
// The core: bad_char_out and rc_out must not be null (code 2 otherwise).
QM_EXPORT size_t urlsafe_b64_decode_(const char *src, size_t src_len, void *dest, size_t dest_size,
                                     unsigned flags, const char **bad_char_out, int *rc_out);

QM_EXTERN_C_END

#endif
