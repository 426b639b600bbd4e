// The unit side of the SLPv2 discovery exchange: recognising the probe and building the answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tess::sim::shure {

inline constexpr const char* SLP_GROUP = "239.255.254.253";
inline constexpr int SLP_PORT = 8427;

// The transaction ID of a well-formed SLPv2 Service Request for "service:shure", or nullopt
// for anything else (other service types, short or inconsistent datagrams).
std::optional<uint16_t> shure_request_xid(const std::string& datagram);

// A Service Reply with the URL "service:shure://<ip>" and the unit's attributes in an
// attribute-list extension; without attributes, the URL alone (as a standard agent answers).
std::string slp_reply(uint16_t xid, const std::string& ip, const std::string& attributes);

// The transaction ID of an SLPv2 Attribute Request for url, or nullopt.
std::optional<uint16_t> attr_request_xid(const std::string& datagram, const std::string& url);
// The Attribute Reply with that attribute list.
std::string slp_attr_reply(uint16_t xid, const std::string& attributes);

// The short answer some units give: their IPv4 address in four bytes, then four zero bytes.
std::string slp_addr8(const std::string& ip);

}  // namespace tess::sim::shure
