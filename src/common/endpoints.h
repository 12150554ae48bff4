#pragma once
// Addresses of the community site, its CDN, its game server and the official services.
// They are fixed when the program is built (CMake cache variables VELKORAN_*), defined in one
// generated translation unit; test builds link a copy of that unit that points at loopback.
#include <string>

namespace vk::endpoints {

const std::string& site_domain();           // "velkoran.net"
const std::string& site_base_url();         // https origin of the site; default of authUrl
const std::string& cdn_base_url();          // https origin of the CDN, a host under the site domain
const std::string& game_server_host();      // default of serverAddress
const std::string& mojang_meta_origin();
const std::string& piston_meta_origin();
const std::string& piston_data_origin();
const std::string& mojang_libs_origin();
const std::string& asset_objects_origin();
const std::string& neoforge_maven_origin();
const std::string& adoptium_api_origin();
// A PEM file whose certificates the HTTP layer trusts besides the system's; empty for none.
const std::string& extra_ca_file();

}  // namespace vk::endpoints
