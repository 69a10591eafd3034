/*
 * Builds the URLs by walking the interface list; the overload that takes only a port fetches that
 * list from the system and frees it, while the other just reads the list it is given.
 */
#include "server/addresses.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>

#include "internal/base/oserror.h"

namespace dropquay {

std::vector<std::string> addressUrls(const ifaddrs* list, std::uint16_t port) {
  std::vector<std::string> urls;
  for (const ifaddrs* i = list; i; i = i->ifa_next) {
    // An entry may carry no address, so null is tested before the family; the cast below relies on
    // both tests.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    // 127.0.0.0/8 is loopback whichever interface carries it.
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN];
    if (!::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) continue;
    std::string url = "http://" + std::string(text) + ":" + std::to_string(port) + "/";
    if (std::find(urls.begin(), urls.end(), url) == urls.end()) urls.push_back(std::move(url));
  }
  return urls;
}

dq::Result<std::vector<std::string>> addressUrls(std::uint16_t port) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return dq::Error("getifaddrs: " + dq::errnoText(errno));
  // The URLs are strings of their own, so they outlive the list.
  std::vector<std::string> urls = addressUrls(list, port);
  ::freeifaddrs(list);
  return urls;
}

}  // namespace dropquay
