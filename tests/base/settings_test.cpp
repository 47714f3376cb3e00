/*
 * Checks a process-wide table of named settings, where a value comes from a built-in default, an
 * environment variable or an explicit set. Each test begins with qmsettings_reset, which drops
 * earlier sets and takes the environment in again, so setenv and unsetenv count only after the
 * next reset. Tests that touch the environment remove the variable and reset once more, since the
 * table outlives the test.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "QMBase/qm_settings.h"

namespace {

std::string get(const char *key) {
  char buf[128];
  return qmsettings_get(key, buf, sizeof buf) >= 0 ? std::string(buf) : std::string("<none>");
}

TEST(Settings, DefaultsOverridesAndEnvironment) {
  qmsettings_reset();
  EXPECT_EQ(get("dns.resolver1"), "8.8.8.8");
  EXPECT_EQ(qmsettings_set("dns.resolver1", "127.0.0.9"), 1);
  EXPECT_EQ(get("dns.resolver1"), "127.0.0.9");
  // Setting null removes the override and brings the default back.
  EXPECT_EQ(qmsettings_set("dns.resolver1", nullptr), 1);
  EXPECT_EQ(get("dns.resolver1"), "8.8.8.8");

  // The variable's name is the key in upper case with P2P_ in front and the dot as an underscore.
  setenv("P2P_DNS_RESOLVER2", "127.0.0.7", 1);
  qmsettings_reset();
  EXPECT_EQ(get("dns.resolver2"), "127.0.0.7");
  unsetenv("P2P_DNS_RESOLVER2");
  qmsettings_reset();
  EXPECT_EQ(get("dns.resolver2"), "114.114.114.114");
}

TEST(Settings, UnknownKeysAndSmallBuffers) {
  qmsettings_reset();
  char buf[4] = "xyz";
  EXPECT_EQ(qmsettings_get("no.such.key", buf, sizeof buf), -1);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(qmsettings_set("no.such.key", "1"), 0);
  strcpy(buf, "xyz");
  EXPECT_EQ(qmsettings_get("dns.resolver1", buf, sizeof buf), -1) << "value does not fit";
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(qmsettings_get("dns.resolver1", nullptr, 10), -1);
  EXPECT_EQ(qmsettings_get_int("no.such.key", 42), 42);
  EXPECT_EQ(qmsettings_get_int("dns.resolver1", 7), 7) << "not a number";
}

// A value is kept up to its room; a longer one is refused and leaves the
// value as it was, whether it comes through a set or from the environment.
TEST(Settings, ValuesUpToTheirRoom) {
  const std::string longest(QMSETTINGS_VALUE_MAX, 'a');
  const std::string too_long(QMSETTINGS_VALUE_MAX + 1, 'b');
  // One byte more than the too long value needs, so a value wrongly kept in full would be seen in
  // full.
  std::vector<char> buf(QMSETTINGS_VALUE_MAX + 2);
  auto value = [&] {
    return qmsettings_get("client.store_link1", buf.data(), (int)buf.size()) >= 0
               ? std::string(buf.data())
               : std::string("<none>");
  };
  qmsettings_reset();
  const std::string def = value();
  const struct Case {
    const char *what;
    const std::string *text;
    int result;
    const std::string *after;
  } cases[] = {
      {"the longest value", &longest, 1, &longest},
      {"one character more", &too_long, 0, &longest},
      {"null restores the default", nullptr, 1, &def},
  };
  // The rows build on each other: the refused value must leave the one set by the row before.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(qmsettings_set("client.store_link1", c.text ? c.text->c_str() : nullptr), c.result);
    EXPECT_EQ(value(), *c.after);
  }
  setenv("P2P_CLIENT_STORE_LINK1", too_long.c_str(), 1);
  qmsettings_reset();
  EXPECT_EQ(value(), def) << "an environment value that does not fit";
  setenv("P2P_CLIENT_STORE_LINK1", longest.c_str(), 1);
  qmsettings_reset();
  EXPECT_EQ(value(), longest);
  unsetenv("P2P_CLIENT_STORE_LINK1");
  qmsettings_reset();
}

}  // namespace
