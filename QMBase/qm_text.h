#ifndef QMBASE_QM_TEXT_H
#define QMBASE_QM_TEXT_H

// Small extractors that pull values out of server replies without a parser,
// plus three character and number helpers. The five that nothing in the
// library calls are exported by the plug-in for embedding applications.
//
// They work on NUL-terminated text in the caller's buffers, allocate nothing,
// keep no state and print nothing. The JSON and XML calls are shallow on
// purpose: keys, tags and quotes are found by plain text search, with no idea
// of nesting, escapes or unquoted values; the replies we read fit that shape.
//
// Every output buffer comes with its size in bytes (the terminating NUL
// included). A result that does not fit is refused with -1, and on -1 no
// output is written at all; what is written on success is always
// NUL-terminated. Null pointers and sizes of 0 or less are refused the same
// way.

#include <stdint.h>

#include "QMBase/qm_export.h"

QM_EXTERN_C_BEGIN

// Body line of a chunked HTTP response: the line after the chunk-size line
// that follows the first "\r\n\r\n". Copies it to out (out_size bytes) with a
// NUL and stores its length in *len_out (when len_out is not null).
// out may be the response buffer itself: the text moves towards the start.
// 1 on success; -1 when a marker is missing or the line and its NUL do not fit.
int TRGetHTTPContent(const char *response, char *out, int out_size, int *len_out);

// Quoted value after the first occurrence of key (given without quotes):
// the three double quotes that follow the key are its closing quote, the
// value's opening and closing quotes. A value that is not a quoted string is
// not recognised (the next quoted text is found instead).
// 1 with the value and a NUL in out (size bytes); -1 when the key or a quote
// is missing or the value and its NUL do not fit.
int TRGetJasonValue(const char *json, const char *key, char *out, int size);

// Removes the member "key":"value" found as TRGetJasonValue finds it, with its
// leading comma, or its trailing comma when it is the first member of an
// object; the only member of an object cannot be removed. The result goes to
// out (size bytes): normally out is json itself and the removal happens in
// place; a distinct out must not overlap json, which is then left unchanged.
// 1 when a member was removed; -1 otherwise (out untouched).
int TRRemoveJasonValue(char *json, char *out, const char *key, int size);

// Text between the first "<tag>" and the first "</tag>" of the whole text.
// tag has at most 124 characters. 1 with the text and a NUL in out (size
// bytes); -1 for an empty value, a closing tag before the opening one, a
// missing tag, a too long tag or a value that does not fit.
QM_EXPORT int TRGetXmlValue(const char *xml, const char *tag, char *out, int size);

// Size of each output buffer of TRLinkURLToDomainAndReq.
enum { TR_URL_PART_SIZE = 256 };

// Splits "...http://host/path" into host (up to the first "/" after
// "http://") and path (the rest, without the slash). host_out and path_out
// each hold TR_URL_PART_SIZE bytes: the host is NUL-terminated, the path
// NUL-padded to TR_URL_PART_SIZE bytes. 1 on success; -1 (both untouched)
// when there is no "http://", no "/" after it, or host or path is
// TR_URL_PART_SIZE characters or longer, so that neither is ever written
// past its buffer or left unterminated.
QM_EXPORT int TRLinkURLToDomainAndReq(const char *url, char *host_out, char *path_out);

// First byte of [begin, end) equal to c, both taken as unsigned char (as
// memchr does); null when there is none or begin is not below end.
QM_EXPORT const char *TRStrFindChar(int c, const char *begin, const char *end);

// Decimal value: leading spaces, one optional sign, then digits up to the
// first other character, in 32-bit wrap-around arithmetic. No digits give 0.
QM_EXPORT int TRAscToInt(const char *text);

// Dotted IPv4 text (four parts of one to four decimal digits, each at most
// 255) as a 32-bit word in network byte order (first part in the lowest
// addressed byte); -1 for anything else. 255.255.255.255 also reads as -1.
QM_EXPORT int TRIPv4StrToInt(const char *text);

QM_EXTERN_C_END

#endif
