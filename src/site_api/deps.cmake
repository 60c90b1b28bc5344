set(LH_site_api_DEPS lh_framework lh_platform lh_net lh_context lh_util nlohmann_json::nlohmann_json)
