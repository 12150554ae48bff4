// The endpoint unit for test builds: the same functions as the shipped program's, answering
// values a test can point at its loopback servers.
#include "common/endpoints.h"
#include "test_endpoints.h"

namespace vk::test {
EndpointValues& endpoint_values() {
    static EndpointValues v;
    return v;
}
}  // namespace vk::test

namespace vk::endpoints {
using vk::test::endpoint_values;
const std::string& site_domain() { return endpoint_values().site_domain; }
const std::string& site_base_url() { return endpoint_values().site_base_url; }
const std::string& cdn_base_url() { return endpoint_values().cdn_base_url; }
const std::string& game_server_host() { return endpoint_values().game_server_host; }
const std::string& mojang_meta_origin() { return endpoint_values().mojang_meta_origin; }
const std::string& piston_meta_origin() { return endpoint_values().piston_meta_origin; }
const std::string& piston_data_origin() { return endpoint_values().piston_data_origin; }
const std::string& mojang_libs_origin() { return endpoint_values().mojang_libs_origin; }
const std::string& asset_objects_origin() { return endpoint_values().asset_objects_origin; }
const std::string& neoforge_maven_origin() { return endpoint_values().neoforge_maven_origin; }
const std::string& adoptium_api_origin() { return endpoint_values().adoptium_api_origin; }
const std::string& extra_ca_file() { return endpoint_values().extra_ca_file; }
}  // namespace vk::endpoints
