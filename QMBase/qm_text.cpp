// Text, HTTP-body and JSON extractors. See qm_text.h for the contracts.
#include "QMBase/qm_text.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

namespace {

// True when a text of len characters and its NUL fit into size bytes.
bool fits(size_t len, int size) { return size > 0 && len < static_cast<size_t>(size); }

// Finds key in json and the three quotes after it. On success sets key_at to
// the key's first character and open/close to the value's quotes.
bool find_member(const char *json, const char *key, const char **key_at, const char **open,
                 const char **close) {
  const char *k = strstr(json, key);
  if (!k) return false;
  const char *q1 = strchr(k + strlen(key), '"');
  if (!q1) return false;
  const char *q2 = strchr(q1 + 1, '"');
  if (!q2) return false;
  const char *q3 = strchr(q2 + 1, '"');
  if (!q3) return false;
  *key_at = k;
  *open = q2;
  *close = q3;
  return true;
}

}  // namespace

int TRGetHTTPContent(const char *response, char *out, int out_size, int *len_out) {
  if (!response || !out) return -1;
  const char *header_end = strstr(response, "\r\n\r\n");
  if (!header_end) return -1;
  const char *size_line_end = strstr(header_end + 4, "\r\n");
  if (!size_line_end) return -1;
  const char *body = size_line_end + 2;
  const char *body_end = strstr(body, "\r\n");
  if (!body_end) return -1;
  size_t len = static_cast<size_t>(body_end - body);
  if (!fits(len, out_size)) return -1;
  // out may be the response buffer itself, so the copy may overlap.
  memmove(out, body, len);
  out[len] = '\0';
  if (len_out) *len_out = static_cast<int>(len);
  return 1;
}

int TRGetJasonValue(const char *json, const char *key, char *out, int size) {
  if (!json || !key || !out) return -1;
  const char *key_at, *open, *close;
  if (!find_member(json, key, &key_at, &open, &close)) return -1;
  size_t len = static_cast<size_t>(close - open - 1);
  if (!fits(len, size)) return -1;
  memmove(out, open + 1, len);
  out[len] = '\0';
  return 1;
}

int TRRemoveJasonValue(char *json, char *out, const char *key, int size) {
  if (!json || !out || !key) return -1;
  const char *key_at, *open, *close;
  if (!find_member(json, key, &key_at, &open, &close)) return -1;
  (void)open;

  // The removed span is [from, to] inclusive.
  const char *from = nullptr;
  const char *to = close;
  if (key_at - json >= 2) {
    for (const char *p = key_at - 1; p >= json; --p) {
      if (*p == ',') {
        from = p;  // a member after the first: it takes its leading comma
        break;
      }
      if (*p == '{') break;
      if (p == json) break;
    }
  }
  if (!from) {
    // The first member of an object: it takes its trailing comma. The span
    // starts at the key's opening quote; a key at the very start of the text
    // has none, and nothing before the text is touched.
    const char *comma = strchr(close + 1, ',');
    if (!comma) return -1;
    from = key_at > json ? key_at - 1 : key_at;
    to = comma;
  }

  size_t total = strlen(json);
  size_t head = static_cast<size_t>(from - json);
  size_t tail = total - static_cast<size_t>(to + 1 - json);
  if (!fits(head + tail, size)) return -1;
  if (out != json) memcpy(out, json, head);
  memmove(out + head, to + 1, tail + 1);
  return 1;
}

int TRGetXmlValue(const char *xml, const char *tag, char *out, int size) {
  if (!xml || !tag || !out || size <= 0) return -1;
  // "</" + 124 characters + ">" + NUL fills the 128 bytes exactly.
  if (strlen(tag) > 124) return -1;
  char open_tag[128];
  char close_tag[128];
  snprintf(open_tag, sizeof open_tag, "<%s>", tag);
  snprintf(close_tag, sizeof close_tag, "</%s>", tag);
  const char *open = strstr(xml, open_tag);
  if (!open) return -1;
  const char *close = strstr(xml, close_tag);
  if (!close) return -1;
  const char *value = open + strlen(open_tag);
  if (close <= value) return -1;
  size_t len = static_cast<size_t>(close - value);
  if (!fits(len, size)) return -1;
  memmove(out, value, len);
  out[len] = '\0';
  return 1;
}

int TRLinkURLToDomainAndReq(const char *url, char *host_out, char *path_out) {
  if (!url || !host_out || !path_out) return -1;
  const char *scheme = strstr(url, "http://");
  if (!scheme) return -1;
  const char *host = scheme + 7;
  const char *slash = strchr(host, '/');
  if (!slash) return -1;
  size_t host_len = static_cast<size_t>(slash - host);
  const char *path = slash + 1;
  size_t path_len = strlen(path);
  if (!fits(host_len, TR_URL_PART_SIZE) || !fits(path_len, TR_URL_PART_SIZE)) return -1;
  memcpy(host_out, host, host_len);
  host_out[host_len] = '\0';
  strncpy(path_out, path, TR_URL_PART_SIZE);
  return 1;
}

const char *TRStrFindChar(int c, const char *begin, const char *end) {
  if (!begin || !end || begin >= end) return nullptr;
  const unsigned char want = static_cast<unsigned char>(c);
  for (const char *p = begin; p < end; ++p) {
    if (static_cast<unsigned char>(*p) == want) return p;
  }
  return nullptr;
}

int TRAscToInt(const char *text) {
  if (!text) return 0;
  const char *p = text;
  while (*p == ' ') ++p;
  bool negative = false;
  if (*p == '-' || *p == '+') {
    negative = *p == '-';
    ++p;
  }
  // Unsigned arithmetic: a value beyond 32 bits wraps instead of overflowing.
  uint32_t value = 0;
  while (*p >= '0' && *p <= '9') {
    value = value * 10u + static_cast<uint32_t>(*p - '0');
    ++p;
  }
  if (negative) value = 0u - value;
  return static_cast<int>(value);
}

int TRIPv4StrToInt(const char *text) {
  if (!text) return -1;
  unsigned char parts[4] = {0, 0, 0, 0};
  int part = 0;    // index of the part being read
  int digits = 0;  // digits of that part so far
  unsigned value = 0;
  for (const char *p = text;; ++p) {
    char ch = *p;
    if (ch >= '0' && ch <= '9') {
      if (++digits > 4) return -1;
      value = value * 10u + static_cast<unsigned>(ch - '0');
      if (value > 255) return -1;
    } else if (ch == '.') {
      if (digits == 0 || part == 3) return -1;
      parts[part++] = static_cast<unsigned char>(value);
      digits = 0;
      value = 0;
    } else if (ch == '\0') {
      if (part != 3 || digits == 0) return -1;
      parts[3] = static_cast<unsigned char>(value);
      break;
    } else {
      return -1;
    }
  }
  uint32_t word;
  memcpy(&word, parts, sizeof word);
  return static_cast<int>(word);
}
