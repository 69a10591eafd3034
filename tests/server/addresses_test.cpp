// The addresses to open from another device, from a list of interfaces.
#include "server/addresses.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>

#include <deque>
#include <string>
#include <vector>

namespace dropquay {
namespace {

struct Iface {
  const char* name;
  unsigned flags;
  int family;  // AF_INET, AF_INET6, or 0 for no address at all
  const char* addr;
};

// Builds the linked list getifaddrs would give for `ifaces`.
class IfList {
 public:
  explicit IfList(const std::vector<Iface>& ifaces) {
    for (const Iface& f : ifaces) {
      ifaddrs& e = nodes_.emplace_back();
      e.ifa_name = const_cast<char*>(f.name);
      e.ifa_flags = f.flags;
      if (f.family == AF_INET) {
        sockaddr_in& a = v4_.emplace_back();
        a.sin_family = AF_INET;
        inet_pton(AF_INET, f.addr, &a.sin_addr);
        e.ifa_addr = reinterpret_cast<sockaddr*>(&a);
      } else if (f.family == AF_INET6) {
        sockaddr_in6& a = v6_.emplace_back();
        a.sin6_family = AF_INET6;
        inet_pton(AF_INET6, f.addr, &a.sin6_addr);
        e.ifa_addr = reinterpret_cast<sockaddr*>(&a);
      }
    }
    for (std::size_t i = 0; i + 1 < nodes_.size(); i++) nodes_[i].ifa_next = &nodes_[i + 1];
  }
  const ifaddrs* head() const { return nodes_.empty() ? nullptr : &nodes_.front(); }

 private:
  std::deque<ifaddrs> nodes_;
  std::deque<sockaddr_in> v4_;
  std::deque<sockaddr_in6> v6_;
};

TEST(Addresses, IPv4OfInterfacesThatAreUpAndNotLoopback) {
  constexpr unsigned up = IFF_UP | IFF_RUNNING;
  IfList list({
      {"lo", up | IFF_LOOPBACK, AF_INET, "127.0.0.1"},
      {"lo", up | IFF_LOOPBACK, AF_INET6, "::1"},
      {"wlan0", up, AF_INET, "192.168.1.23"},
      {"wlan0", up, AF_INET6, "fe80::1"},
      {"wlan0", up, 0, nullptr},  // a link-layer entry: no IP address
      {"eth0", 0, AF_INET, "10.0.0.5"},  // down
      {"dummy", up, AF_INET, "127.0.1.1"},  // loopback range on another interface
      {"usb0", up, AF_INET, "172.16.0.9"},
      {"wlan0:1", up, AF_INET, "192.168.1.23"},  // an alias of one already shown
  });
  EXPECT_EQ(addressUrls(list.head(), 8080),
            (std::vector<std::string>{"http://192.168.1.23:8080/", "http://172.16.0.9:8080/"}));
  EXPECT_EQ(addressUrls(list.head(), 80).front(), "http://192.168.1.23:80/");
  EXPECT_TRUE(addressUrls(IfList({{"lo", up | IFF_LOOPBACK, AF_INET, "127.0.0.1"}}).head(), 80).empty());
  EXPECT_TRUE(addressUrls(nullptr, 80).empty());
}

}  // namespace
}  // namespace dropquay
