set(LH_shell_DEPS lh_site_host lh_site_api lh_context lh_framework)
