#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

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
  EXPECT_EQ(qmsettings_set("dns.resolver1", nullptr), 1);
  EXPECT_EQ(get("dns.resolver1"), "8.8.8.8");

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

}  // namespace
