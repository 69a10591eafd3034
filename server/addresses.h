// The addresses a person on the same network opens: "http://ADDRESS:PORT/"
// for every IPv4 address of this machine that is not a loopback one.
#pragma once

#include <ifaddrs.h>

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace dropquay {

// From the machine's interfaces.
dq::Result<std::vector<std::string>> addressUrls(std::uint16_t port);

// From a list as getifaddrs gives it: interfaces that are down or loopback,
// and addresses other than IPv4, are left out; each address once, in order.
std::vector<std::string> addressUrls(const ifaddrs* list, std::uint16_t port);

}  // namespace dropquay
