#pragma once
// Endpoint values of the test build. They start as the production defaults; a test that runs
// loopback servers points them there (and restores them when it ends).
#include <string>

namespace vk::test {

struct EndpointValues {
    std::string site_domain = "velkoran.net";
    std::string site_base_url = "https://velkoran.net";
    std::string cdn_base_url = "https://cdn.velkoran.net";
    std::string game_server_host = "play.velkoran.net";
    std::string mojang_meta_origin = "https://launchermeta.mojang.com";
    std::string piston_meta_origin = "https://piston-meta.mojang.com";
    std::string piston_data_origin = "https://piston-data.mojang.com";
    std::string mojang_libs_origin = "https://libraries.minecraft.net";
    std::string asset_objects_origin = "https://resources.download.minecraft.net";
    std::string neoforge_maven_origin = "https://maven.neoforged.net";
    std::string adoptium_api_origin = "https://api.adoptium.net";
    std::string extra_ca_file;
};

EndpointValues& endpoint_values();

}  // namespace vk::test
