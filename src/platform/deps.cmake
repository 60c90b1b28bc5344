set(LH_platform_DEPS lh_util)
