// Text, HTTP-body and JSON extractors.
#include <gtest/gtest.h>
#include <limits.h>
#include <string.h>

#include <string>
#include <vector>

#include "QMBase/qm_text.h"

namespace {

// A buffer pre-filled with a marker so that "untouched" can be checked.
struct Buf {
  explicit Buf(size_t n) : bytes(n, '#') {}
  char *data() { return bytes.data(); }
  int size() const { return static_cast<int>(bytes.size()); }
  bool untouched() const {
    for (char c : bytes)
      if (c != '#') return false;
    return true;
  }
  std::vector<char> bytes;
};

const char kChunked[] =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"
    "a\r\n{\"re\":\"1\"}\r\n0\r\n\r\n";

// ---------------------------------------------------------------- HTTP body

TEST(TRGetHTTPContent, BodyLineOfChunkedResponse) {
  char out[64];
  int len = -7;
  ASSERT_EQ(TRGetHTTPContent(kChunked, out, sizeof out, &len), 1);
  EXPECT_STREQ(out, "{\"re\":\"1\"}");
  EXPECT_EQ(len, 10);
}

TEST(TRGetHTTPContent, Cases) {
  struct Case {
    const char *response;
    int rc;
    const char *body;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nA: b\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 1, "hello"},
      // An empty line after the size line is an empty body line.
      {"H\r\n\r\n0\r\n\r\n", 1, ""},
      // The body line ends at the first "\r\n", whatever the chunk size says.
      {"H\r\n\r\nff\r\nab\r\ncd\r\n", 1, "ab"},
      {"HTTP/1.1 200 OK\r\nA: b\r\n", -1, nullptr},  // no end of header
      {"H\r\n\r\n5", -1, nullptr},                   // no end of size line
      {"H\r\n\r\n5\r\nhello", -1, nullptr},          // no end of body line
      {"", -1, nullptr},
      {"\r\n\r\n\r\n\r\n", 1, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.response);
    Buf out(64);
    int len = -7;
    ASSERT_EQ(TRGetHTTPContent(c.response, out.data(), out.size(), &len), c.rc);
    if (c.rc == 1) {
      EXPECT_STREQ(out.data(), c.body);
      EXPECT_EQ(len, static_cast<int>(strlen(c.body)));
    } else {
      EXPECT_TRUE(out.untouched());
      EXPECT_EQ(len, -7);
    }
  }
}

TEST(TRGetHTTPContent, OutputSizeBounds) {
  // The body line and its NUL need 11 bytes.
  struct Case {
    int size;
    int rc;
  } cases[] = {{11, 1}, {12, 1}, {10, -1}, {1, -1}, {0, -1}, {-5, -1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.size);
    Buf out(c.size > 0 ? c.size : 1);
    int len = -7;
    EXPECT_EQ(TRGetHTTPContent(kChunked, out.data(), c.size, &len), c.rc);
    if (c.rc == 1) {
      EXPECT_STREQ(out.data(), "{\"re\":\"1\"}");
    } else {
      EXPECT_TRUE(out.untouched());
      EXPECT_EQ(len, -7);
    }
  }
}

TEST(TRGetHTTPContent, InPlaceMovesTextToTheStart) {
  std::string text = kChunked;
  std::vector<char> buf(text.begin(), text.end());
  buf.push_back('\0');
  int len = 0;
  ASSERT_EQ(TRGetHTTPContent(buf.data(), buf.data(), static_cast<int>(buf.size()), &len), 1);
  EXPECT_STREQ(buf.data(), "{\"re\":\"1\"}");
  EXPECT_EQ(len, 10);
}

TEST(TRGetHTTPContent, NullArgumentsAreRefused) {
  char out[8];
  int len;
  EXPECT_EQ(TRGetHTTPContent(nullptr, out, sizeof out, &len), -1);
  EXPECT_EQ(TRGetHTTPContent(kChunked, nullptr, 8, &len), -1);
  // The length output is optional.
  char big[64];
  EXPECT_EQ(TRGetHTTPContent(kChunked, big, sizeof big, nullptr), 1);
  EXPECT_STREQ(big, "{\"re\":\"1\"}");
}

// ---------------------------------------------------------------- JSON value

TEST(TRGetJasonValue, Cases) {
  struct Case {
    const char *json;
    const char *key;
    int size;
    int rc;
    const char *value;
  } cases[] = {
      {"{\"re\":\"5\",\"x\":\"y\"}", "re", 16, 1, "5"},
      {"{\"re\":\"5\",\"x\":\"y\"}", "re", 2, 1, "5"},       // value and NUL fit exactly
      {"{\"re\":\"5\",\"x\":\"y\"}", "re", 1, -1, nullptr},  // one short
      {"{\"re\":\"5\",\"x\":\"y\"}", "re", 0, -1, nullptr},
      {"{\"re\":\"5\",\"x\":\"y\"}", "x", 16, 1, "y"},
      // Not a quoted string: the next quoted text is found.
      {"{\"re\":5,\"x\":\"y\"}", "re", 16, 1, "x"},
      // Plain search: the first occurrence of the key text wins, even inside a value.
      {"{\"x\":\"re\",\"re\":\"7\"}", "re", 16, 1, "re"},
      {"{\"a\":\"\"}", "a", 1, 1, ""},
      {"{\"a\":\"hello world\"}", "a", 12, 1, "hello world"},
      {"{\"a\":\"hello world\"}", "a", 11, -1, nullptr},
      {"{\"re\":\"5\"}", "zz", 16, -1, nullptr},  // no key
      {"{\"re\":\"5", "re", 16, -1, nullptr},     // no closing quote of the value
      {"{\"re\":", "re", 16, -1, nullptr},        // no opening quote
      {"{\"re", "re", 16, -1, nullptr},           // no quote at all
      {"", "re", 16, -1, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.json) + " key " + c.key + " size " + std::to_string(c.size));
    Buf out(c.size > 0 ? c.size : 1);
    ASSERT_EQ(TRGetJasonValue(c.json, c.key, out.data(), c.size), c.rc);
    if (c.rc == 1)
      EXPECT_STREQ(out.data(), c.value);
    else
      EXPECT_TRUE(out.untouched());
  }
}

TEST(TRGetJasonValue, NullArgumentsAreRefused) {
  char out[8];
  EXPECT_EQ(TRGetJasonValue(nullptr, "a", out, 8), -1);
  EXPECT_EQ(TRGetJasonValue("{\"a\":\"1\"}", nullptr, out, 8), -1);
  EXPECT_EQ(TRGetJasonValue("{\"a\":\"1\"}", "a", nullptr, 8), -1);
}

// ---------------------------------------------------------------- JSON removal

TEST(TRRemoveJasonValue, InPlaceCases) {
  struct Case {
    const char *json;
    const char *key;
    int rc;
    const char *result;  // the text afterwards (unchanged on -1)
  } cases[] = {
      {"{\"a\":\"1\",\"b\":\"2\"}", "b", 1, "{\"a\":\"1\"}"},  // last: leading comma
      {"{\"a\":\"1\",\"b\":\"2\"}", "a", 1, "{\"b\":\"2\"}"},  // first: trailing comma
      {"{\"a\":\"1\",\"b\":\"2\",\"c\":\"3\"}", "b", 1, "{\"a\":\"1\",\"c\":\"3\"}"},
      {"{\"a\":\"1\"}", "a", -1, "{\"a\":\"1\"}"},                          // only member
      {"{\"a\":\"1\",\"b\":\"2\"}", "z", -1, "{\"a\":\"1\",\"b\":\"2\"}"},  // no key
      {"{\"a\":\"1\",\"b\":5}", "b", -1, "{\"a\":\"1\",\"b\":5}"},          // no value quotes
      // The scan back stops at the brace of the inner object.
      {"{\"o\":{\"a\":\"1\",\"b\":\"2\"}}", "a", 1, "{\"o\":{\"b\":\"2\"}}"},
      {"{\"o\":{\"a\":\"1\",\"b\":\"2\"}}", "b", 1, "{\"o\":{\"a\":\"1\"}}"},
      // Key at the second character: the trailing comma goes with it.
      {"\"a\":\"1\",\"b\":\"2\"", "a", 1, "\"b\":\"2\""},
      // Key at the very start: the span starts at the key, nothing before
      // the text is touched.
      {"a\":\"1\",\"b\":\"2\"", "a", 1, "\"b\":\"2\""},
      // No "{" or "," before the key: the trailing comma.
      {"  \"a\":\"1\", \"b\":\"2\"", "a", 1, "   \"b\":\"2\""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.json) + " key " + c.key);
    std::vector<char> buf(c.json, c.json + strlen(c.json) + 1);
    ASSERT_EQ(TRRemoveJasonValue(buf.data(), buf.data(), c.key, static_cast<int>(buf.size())),
              c.rc);
    EXPECT_STREQ(buf.data(), c.result);
  }
}

TEST(TRRemoveJasonValue, SizeBoundsTheResultAndItsNul) {
  const char json[] = "{\"a\":\"1\",\"b\":\"2\"}";
  const char result[] = "{\"a\":\"1\"}";  // 9 characters, 10 bytes with the NUL
  struct Case {
    int size;
    int rc;
  } cases[] = {{10, 1}, {11, 1}, {9, -1}, {0, -1}, {-1, -1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.size);
    // In place.
    std::vector<char> buf(json, json + sizeof json);
    EXPECT_EQ(TRRemoveJasonValue(buf.data(), buf.data(), "b", c.size), c.rc);
    EXPECT_STREQ(buf.data(), c.rc == 1 ? result : json);
    // Into a separate buffer of exactly that size: json stays as it was.
    std::vector<char> src(json, json + sizeof json);
    Buf out(c.size > 0 ? c.size : 1);
    EXPECT_EQ(TRRemoveJasonValue(src.data(), out.data(), "b", c.size), c.rc);
    EXPECT_STREQ(src.data(), json);
    if (c.rc == 1)
      EXPECT_STREQ(out.data(), result);
    else
      EXPECT_TRUE(out.untouched());
  }
}

TEST(TRRemoveJasonValue, SeparateOutputOfFirstMember) {
  char json[] = "{\"a\":\"1\",\"b\":\"2\"}";
  char out[32];
  ASSERT_EQ(TRRemoveJasonValue(json, out, "a", sizeof out), 1);
  EXPECT_STREQ(out, "{\"b\":\"2\"}");
  EXPECT_STREQ(json, "{\"a\":\"1\",\"b\":\"2\"}");
}

TEST(TRRemoveJasonValue, NullArgumentsAreRefused) {
  char json[] = "{\"a\":\"1\",\"b\":\"2\"}";
  EXPECT_EQ(TRRemoveJasonValue(nullptr, json, "a", 32), -1);
  EXPECT_EQ(TRRemoveJasonValue(json, nullptr, "a", 32), -1);
  EXPECT_EQ(TRRemoveJasonValue(json, json, nullptr, 32), -1);
  EXPECT_STREQ(json, "{\"a\":\"1\",\"b\":\"2\"}");
}

// ---------------------------------------------------------------- XML value

TEST(TRGetXmlValue, Cases) {
  struct Case {
    const char *xml;
    const char *tag;
    int size;
    int rc;
    const char *value;
  } cases[] = {
      {"<r><t>value</t></r>", "t", 16, 1, "value"},
      {"<t>value</t>", "t", 6, 1, "value"},   // exact fit
      {"<t>value</t>", "t", 5, -1, nullptr},  // one short
      {"<t>value</t>", "t", 0, -1, nullptr},
      {"<t>value</t>", "t", -3, -1, nullptr},
      {"<t></t>", "t", 16, -1, nullptr},       // empty value
      {"</t>x<t>y", "t", 16, -1, nullptr},     // closing tag first
      {"</t><t>y</t>", "t", 16, -1, nullptr},  // first closing tag counts, even before
      {"<t>value", "t", 16, -1, nullptr},      // no closing tag
      {"value</t>", "t", 16, -1, nullptr},     // no opening tag
      {"<tt>a</tt><t>b</t>", "t", 16, 1, "b"},
      {"<t>a</t><t>b</t>", "t", 16, 1, "a"},
      {"<t>a<t>b</t>", "t", 16, 1, "a<t>b"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.xml) + " size " + std::to_string(c.size));
    Buf out(c.size > 0 ? c.size : 1);
    ASSERT_EQ(TRGetXmlValue(c.xml, c.tag, out.data(), c.size), c.rc);
    if (c.rc == 1)
      EXPECT_STREQ(out.data(), c.value);
    else
      EXPECT_TRUE(out.untouched());
  }
}

TEST(TRGetXmlValue, TagLengthLimit) {
  for (size_t n : {size_t{1}, size_t{123}, size_t{124}, size_t{125}, size_t{400}}) {
    SCOPED_TRACE(n);
    std::string tag(n, 'g');
    std::string xml = "<" + tag + ">v</" + tag + ">";
    char out[8];
    EXPECT_EQ(TRGetXmlValue(xml.c_str(), tag.c_str(), out, sizeof out), n <= 124 ? 1 : -1);
  }
}

TEST(TRGetXmlValue, NullArgumentsAreRefused) {
  char out[8];
  EXPECT_EQ(TRGetXmlValue(nullptr, "t", out, 8), -1);
  EXPECT_EQ(TRGetXmlValue("<t>v</t>", nullptr, out, 8), -1);
  EXPECT_EQ(TRGetXmlValue("<t>v</t>", "t", nullptr, 8), -1);
}

// ---------------------------------------------------------------- address split

TEST(TRLinkURLToDomainAndReq, Cases) {
  const std::string host255(255, 'h'), path255(255, 'p');
  struct Case {
    std::string url;
    int rc;
    std::string host, path;
  } cases[] = {
      {"http://example.com/a/b.php?x=1", 1, "example.com", "a/b.php?x=1"},
      {"http://h:8080/", 1, "h:8080", ""},
      {"GET http://h/p", 1, "h", "p"},
      {"http:///p", 1, "", "p"},
      {"http://" + host255 + "/" + path255, 1, host255, path255},  // both at their limit
      {"http://" + host255 + "h/p", -1, "", ""},                    // host one too long
      {"http://h/" + path255 + "p", -1, "", ""},                    // path one too long
      {"http://example.com", -1, "", ""},                           // no slash
      {"https://example.com/x", -1, "", ""},                        // no "http://"
      {"example.com/x", -1, "", ""},
      {"", -1, "", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.url.substr(0, 40));
    // One byte beyond each buffer shows a write past TR_URL_PART_SIZE.
    Buf host(TR_URL_PART_SIZE + 1), path(TR_URL_PART_SIZE + 1);
    ASSERT_EQ(TRLinkURLToDomainAndReq(c.url.c_str(), host.data(), path.data()), c.rc);
    EXPECT_EQ(host.bytes[TR_URL_PART_SIZE], '#') << "host written past its buffer";
    EXPECT_EQ(path.bytes[TR_URL_PART_SIZE], '#') << "path written past its buffer";
    if (c.rc == 1) {
      EXPECT_EQ(std::string(host.data()), c.host);
      EXPECT_EQ(std::string(path.data()), c.path);
      for (size_t k = c.path.size(); k < TR_URL_PART_SIZE; ++k)
        ASSERT_EQ(path.bytes[k], '\0') << "path padded, at " << k;
    } else {
      EXPECT_TRUE(host.untouched());
      EXPECT_TRUE(path.untouched());
    }
  }
}

TEST(TRLinkURLToDomainAndReq, NullArgumentsAreRefused) {
  char h[TR_URL_PART_SIZE], p[TR_URL_PART_SIZE];
  EXPECT_EQ(TRLinkURLToDomainAndReq(nullptr, h, p), -1);
  EXPECT_EQ(TRLinkURLToDomainAndReq("http://h/p", nullptr, p), -1);
  EXPECT_EQ(TRLinkURLToDomainAndReq("http://h/p", h, nullptr), -1);
}

// ---------------------------------------------------------------- characters and numbers

TEST(TRStrFindChar, Cases) {
  const char text[] =
      "a\xE9"
      "b\xFF"
      "c\0d";  // 7 bytes and the NUL
  const char *end = text + 7;
  struct Case {
    int c;
    int from, to;  // range within text
    int found;     // index, or -1 for null
  } cases[] = {
      {'a', 0, 7, 0},
      {0xE9, 0, 7, 1},
      {static_cast<char>(0xE9), 0, 7, 1},  // a char >= 0x80, whatever char's sign
      {0xFF, 0, 7, 3},
      {-1, 0, 7, 3},    // EOF-like -1 is the byte 0xFF
      {'c', 0, 4, -1},  // end is excluded
      {'c', 0, 5, 4},
      {0, 0, 7, 5},  // a NUL inside the range is a byte like others
      {'d', 0, 7, 6},
      {'z', 0, 7, -1},
      {'a', 1, 7, -1},
      {'a', 3, 3, -1},  // empty range
      {'a', 4, 0, -1},  // begin above end
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "c=" << c.c << " [" << c.from << "," << c.to << ")");
    const char *r = TRStrFindChar(c.c, text + c.from, text + c.to);
    if (c.found < 0)
      EXPECT_EQ(r, nullptr);
    else
      EXPECT_EQ(r, text + c.found);
  }
  EXPECT_EQ(TRStrFindChar('a', nullptr, end), nullptr);
  EXPECT_EQ(TRStrFindChar('a', text, nullptr), nullptr);
}

TEST(TRAscToInt, Cases) {
  struct Case {
    const char *text;
    int value;
  } cases[] = {
      {"  -42abc", -42},
      {"abc", 0},
      {"", 0},
      {"0", 0},
      {"007", 7},
      {"+7", 7},
      {"-0", 0},
      {"12 34", 12},
      {"\t5", 0},   // only the space character is skipped
      {" - 5", 0},  // no space after the sign
      {"--5", 0},
      {"+-5", 0},
      {"-", 0},
      {"2147483647", INT_MAX},
      {"-2147483648", INT_MIN},
      {"4294967295", -1},  // 32-bit wrap-around
      {"4294967296", 0},
      {"99999999999", static_cast<int>(99999999999LL & 0xFFFFFFFF)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(TRAscToInt(c.text), c.value);
  }
  EXPECT_EQ(TRAscToInt(nullptr), 0);
}

TEST(TRIPv4StrToInt, Cases) {
  struct Case {
    const char *text;
    bool ok;
    unsigned char bytes[4];
  } cases[] = {
      {"192.168.1.255", true, {192, 168, 1, 255}},
      {"1.2.3.4", true, {1, 2, 3, 4}},
      {"0.0.0.0", true, {0, 0, 0, 0}},
      {"10.0.0.1", true, {10, 0, 0, 1}},
      {"01.2.3.4", true, {1, 2, 3, 4}},     // leading zeros are decimal
      {"0010.2.3.4", true, {10, 2, 3, 4}},  // four digits
      {"0255.0.0.1", true, {255, 0, 0, 1}},
      {"255.255.255.254", true, {255, 255, 255, 254}},
      {"255.255.255.255", false, {}},  // reads as -1, like a failure
      {"00001.2.3.4", false, {}},      // five digits
      {"1.2.3.00000", false, {}},
      {"256.1.1.1", false, {}},
      {"1.2.3.256", false, {}},
      {"999.1.1.1", false, {}},
      {"1.2.3", false, {}},
      {"1.2.3.4.5", false, {}},
      {"1.2.3.4.", false, {}},  // a fourth "."
      {"1..2.3", false, {}},
      {".1.2.3", false, {}},
      {"1.2.3.", false, {}},  // last part empty
      {"", false, {}},
      {"1.2.3.4 ", false, {}},
      {" 1.2.3.4", false, {}},
      {"1.2.3.-4", false, {}},
      {"a.b.c.d", false, {}},
      {"1.2.3.4\n", false, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    int r = TRIPv4StrToInt(c.text);
    if (!c.ok) {
      EXPECT_EQ(r, -1);
      continue;
    }
    unsigned char got[4];
    memcpy(got, &r, sizeof got);
    EXPECT_EQ(0, memcmp(got, c.bytes, 4))
        << int(got[0]) << "." << int(got[1]) << "." << int(got[2]) << "." << int(got[3]);
  }
  EXPECT_EQ(TRIPv4StrToInt(nullptr), -1);
}

}  // namespace
