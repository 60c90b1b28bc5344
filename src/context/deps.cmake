set(LH_context_DEPS lh_framework)
