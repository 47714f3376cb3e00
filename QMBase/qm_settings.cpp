#include "QMBase/qm_settings.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <type_traits>

namespace {

struct Setting {
  const char *key;
  const char *def;
};

// The one table of built-in defaults. Later components add their service
// addresses and keys here, never as literals in their own code.
const Setting kSettings[] = {
    {"dns.resolver1", "8.8.8.8"},
    {"dns.resolver2", "114.114.114.114"},
    // Service token: 15 characters shared with the clients and the service,
    // sent in the login replies. Placeholder until the service's value is set.
    {"service.token", "P2PSERVICETOKEN"},
    // Pages of the client application in two mobile application stores,
    // which the host asks the plug-in for (GetConfig types 2 and 3).
    // Placeholders until the product's own pages are set.
    {"client.store_link1", "https://apps.example.com/store1/p2p-viewer/app/id0000000000"},
    {"client.store_link2", "https://apps.example.com/store2/details?id=com.p2p.viewer"},
    // The two balancing servers that name the relay server to use: entry 0 a
    // dotted address, entry 1 a host name (at most 31 characters each), and
    // the RC4 key of their messages. Placeholder addresses until the
    // service's own are set.
    {"lbs.server0", "203.0.113.10"},
    {"lbs.server1", "lbs.p2p.example.com"},
    {"lbs.key", "torvane-5c3b1d2e8a9f04"},
    // The device-ID registration server (HTTP, port 80) and the RC4 key of
    // its request. Placeholder host until the service's own is set.
    {"devreg.host", "reg.p2p.example.com"},
    {"devreg.key", "TRMevrast73"},
};
constexpr int kCount = sizeof(kSettings) / sizeof(kSettings[0]);

// Settings are read by threads that may still run while the process exits
// (a host may call exit() without stopping the plug-in), so nothing here has
// a destructor that exit() could run under them: the values live in fixed,
// constant-initialised slots, and the mutex is trivially destructible.
static_assert(std::is_trivially_destructible<std::mutex>::value,
              "the settings lock is never destroyed");
struct Value {
  char text[QMSETTINGS_VALUE_MAX + 1];
};
std::mutex g_mu;
Value g_values[kCount];
bool g_loaded = false;

int index_of(const char *key) {
  if (!key) return -1;
  for (int i = 0; i < kCount; ++i)
    if (std::strcmp(kSettings[i].key, key) == 0) return i;
  return -1;
}

std::string env_name(const char *key) {
  std::string n = "P2P_";
  for (const char *p = key; *p; ++p)
    n += (*p == '.' || *p == '-') ? '_' : (char)std::toupper((unsigned char)*p);
  return n;
}

// Stores text as value i when it fits; false (value unchanged) when not.
bool store_locked(int i, const char *text) {
  size_t n = std::strlen(text);
  if (n > QMSETTINGS_VALUE_MAX) return false;
  std::memcpy(g_values[i].text, text, n + 1);
  return true;
}

void load_locked() {
  if (g_loaded) return;
  for (int i = 0; i < kCount; ++i) {
    const char *env = std::getenv(env_name(kSettings[i].key).c_str());
    // A value from the environment that does not fit leaves the default.
    if (!env || !store_locked(i, env)) store_locked(i, kSettings[i].def);
  }
  g_loaded = true;
}

}  // namespace

int qmsettings_get(const char *key, char *out, int size) {
  if (!out || size <= 0) return -1;
  out[0] = '\0';
  int i = index_of(key);
  if (i < 0) return -1;
  std::lock_guard<std::mutex> lk(g_mu);
  load_locked();
  const char *v = g_values[i].text;
  size_t n = std::strlen(v);
  if (n >= (size_t)size) return -1;
  std::memcpy(out, v, n + 1);
  return (int)n;
}

long qmsettings_get_int(const char *key, long fallback) {
  char buf[64];
  if (qmsettings_get(key, buf, sizeof buf) <= 0) return fallback;
  char *end = nullptr;
  long v = std::strtol(buf, &end, 10);
  return (end && *end == '\0') ? v : fallback;
}

int qmsettings_set(const char *key, const char *value) {
  int i = index_of(key);
  if (i < 0) return 0;
  std::lock_guard<std::mutex> lk(g_mu);
  load_locked();
  return store_locked(i, value ? value : kSettings[i].def) ? 1 : 0;
}

void qmsettings_reset(void) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_loaded = false;
  load_locked();
}
