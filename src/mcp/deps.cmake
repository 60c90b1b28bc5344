set(LH_mcp_DEPS lh_site_api lh_net lh_platform lh_util)
